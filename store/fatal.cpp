// The store's fatal exit (store/fatal.h).
#include "store/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "base/exit_codes.h"

void (*store_fatal_hook)(int32_t position, int kind) = nullptr;
const char* store_refusal = nullptr;

const char* store_fatal_message(int kind) {
    switch (kind) {
        case kFatalOpenClose:
            return "ERROR - CANNOT OPEN/CLOSE FILE";
        case kFatalRead:
            return "ERROR WHILE READING FILE";
        default:
            return "ERROR WHILE WRITING FILE";
    }
}

void store_fatal_print(int32_t position, int kind) {
    printf("\n  %s - Record Number %ld\n", store_fatal_message(kind), (long)position);
    fflush(stdout);
}

void store_fatal(int32_t position, int kind) {
    store_fatal_print(position, kind);
    if (store_fatal_hook) store_fatal_hook(position, kind);
    exit(kExitFault);
}

void store_refuse(const char* sentence) {
    printf("\n  %s\n", sentence);
    fflush(stdout);
    store_refusal = sentence;
    if (store_fatal_hook) store_fatal_hook(0, kFatalOpenClose);
    exit(kExitFault);
}

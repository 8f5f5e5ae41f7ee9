// The fixed lines of a kDamaged status (store/fatal.h).
#include "store/fatal.h"

#include <cstdio>

// Turns a damaged status into its printed line: the status's own sentence if it has one, else a
// message chosen by kind with the record position. Unlisted kinds get the writing message.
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

void store_fault_line(const StoreStatus& status, const char* newline, char* out, size_t size) {
    // With size 0 not even the NUL fits, so out is untouched.
    if (size == 0) return;
    if (status.sentence != nullptr) {
        snprintf(out, size, "%s  %s%s", newline, status.sentence, newline);
        return;
    }
    snprintf(out, size, "%s  %s - Record Number %ld%s", newline, store_fatal_message(status.kind),
             (long)status.position, newline);
}

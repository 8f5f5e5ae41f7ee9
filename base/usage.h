// The fatal-error exit every program of the suite defines for itself: it shows that
// program's usage screen with the formatted message on standard output (never on a
// caller's line) and ends the process with exit code 255.  Shared code such as the
// control-file reader calls it without knowing which program it is linked into.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_codes.h"

constexpr char kSuiteVersion[] = "0.05a";

// What an argument asks for before any option counts: --help or -h the usage screen (without
// an error line), --version the version.  Answered by every program before it reads any file.
enum class UsageRequest { kNone, kHelp, kVersion };

inline UsageRequest usage_request(const char* arg) {
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return UsageRequest::kHelp;
    if (strcmp(arg, "--version") == 0) return UsageRequest::kVersion;
    return UsageRequest::kNone;
}

// Answers the first --help, -h or --version among the arguments and ends the process with 0;
// returns when there is none.  print_usage prints the program's usage screen.
inline void answer_usage_request(int argc, char** argv, const char* program,
                                 void (*print_usage)()) {
    for (int i = 1; i < argc; i++) {
        UsageRequest request = usage_request(argv[i]);
        if (request == UsageRequest::kNone) continue;
        if (request == UsageRequest::kHelp) {
            print_usage();
        } else {
            printf("%s %s\n", program, kSuiteVersion);
        }
        fflush(stdout);
        exit(kExitOk);
    }
}

[[noreturn]] void usage_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

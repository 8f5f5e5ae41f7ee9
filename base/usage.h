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

// What a program's usage screen is made of.  Every program names its own before it reads its
// command line; usage_exit and the answers to --help and --version print from it.
struct UsageScreen {
    const char* program = "";  // its name, for --version
    const char* version = kSuiteVersion;
    void (*print_banner)() = nullptr;      // the banner and the blank line after it
    void (*print_usage)() = nullptr;       // the usage text
    const char* error_prefix = "Error: ";  // what stands before usage_exit's message
};

void set_usage_screen(const UsageScreen& screen);
const UsageScreen& usage_screen();

// A program that holds text back for its screen (the door gathers the local copy of the
// caller's output) names here how to write it out: usage_exit calls it before the usage
// screen, so that the screen ends with the usage screen and nothing after it.  Null: nothing
// is held back.
void set_usage_flush(void (*flush)());
void usage_flush();

// What an argument asks for before any option counts: --help, -h or -H the usage screen
// (without an error line), --version the version.
enum class UsageRequest { kNone, kHelp, kVersion };

inline UsageRequest usage_request(const char* arg) {
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-H") == 0) {
        return UsageRequest::kHelp;
    }
    if (strcmp(arg, "--version") == 0) return UsageRequest::kVersion;
    return UsageRequest::kNone;
}

// Answers the first --help, -h or --version among the arguments from the usage screen and ends
// the process with 0; returns when there is none.  Every program does so before it reads any
// file.
void answer_usage_request(int argc, char** argv);

// The usage exit of every program (base/usage_exit.cpp): the banner, the screen's error
// prefix ("Error: ") and the formatted message (bounded; never a caller's text as a format), a
// blank line and the usage text on standard output, never on a caller's line; exit code 255. Shared
// code such as the control-file reader calls it without knowing which program it is linked into.
[[noreturn]] void usage_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

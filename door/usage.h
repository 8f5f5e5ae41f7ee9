// The fatal-error exit every program of the suite defines for itself: it shows that
// program's usage screen with the formatted message on standard output (never on a
// caller's line) and ends the process with exit code 255.  Shared code such as the
// control-file reader calls it without knowing which program it is linked into.
#pragma once

constexpr int kUsageExitCode = 255;

[[noreturn]] void usage_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

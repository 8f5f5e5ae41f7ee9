// The suite's usage exit (base/usage.h).  In a file of its own, so that a fuzz target with a
// usage exit of its own still links the usage screen.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/exit_codes.h"
#include "base/usage.h"

namespace {

constexpr size_t kMessageCapacity = 512;

}  // namespace

void usage_exit(const char* format, ...) {
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    usage_flush();
    const UsageScreen& screen = usage_screen();
    if (screen.print_banner) screen.print_banner();
    printf("%s%s\n\n", screen.error_prefix, message);
    if (screen.print_usage) screen.print_usage();
    fflush(stdout);
    exit(kExitUsage);
}

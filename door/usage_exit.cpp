// The door's usage screen: every start-up error ends here, on the local screen only.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/usage.h"
#include "door/last_read_setting.h"
#include "door/settings.h"

namespace {

constexpr size_t kMessageCapacity = 512;

}  // namespace

void usage_exit(const char* format, ...) {
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    printf("%s\n\n", kPlainBanner);
    printf("Error: %s\n\n", message);
    print_door_usage_text();
    exit(kExitUsage);
}

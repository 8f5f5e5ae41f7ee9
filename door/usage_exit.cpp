// The door's usage screen: every start-up error ends here, on the local screen only.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "door/last_read_setting.h"
#include "door/settings.h"
#include "door/usage.h"

namespace {

constexpr size_t kMessageCapacity = 512;

const char kUsageText[] =
    "Usage: KOVP -Dfilename -X[+|-][{|}] -Pn -B -K -Tn\n\n"
    "      -d ,where filename is the prefix for the bulletin\n"
    "          database, if not given it defaults to 'KOV'\n"
    "      -p ,specifies which comm port handle. Please consult\n"
    "          the documentation for more info.\n"
    "      -b ,caller's baud rate. Ignored in the OS/2 version.\n"
    "      -k ,forces local mode.\n"
    "      -t ,where n is the task number for this node.\n"
    "          Defaults to 0.\n"
    "      -x ,express 'read-only' mode. Eg:\n"
    "          -X- The '-' disables the 'Stop' option while reading.\n"
    "          -X+ The '+' leaves the 'Stop' option in place.\n"
    "          The optional '}' and '{' indicates the direction of\n"
    "          listing. '{' is reverse(ie. Latest first) and vice versa.\n"
    "          Default to the reverse listing '{'.\n\n";

}  // namespace

void usage_exit(const char* format, ...) {
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    printf("%s\n\n", kPlainBanner);
    printf("Error: %s\n\n", message);
    // The last line end of the text closes the screen; lines of a feature go before it.
    printf("%.*s%s\n", (int)(sizeof kUsageText - 2), kUsageText, last_read_usage_lines());
    exit(kUsageExitCode);
}

// The door's usage screen: the text every start-up error shows under its message, and the
// whole screen --help shows.  Apart from usage_exit, so that a program with its own
// usage_exit (a fuzz target) can link the settings that refer to this screen.
#include <cstdio>

#include "door/command_line.h"

namespace {

// The usage text of the door as every start-up error has always shown it, byte for byte.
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

// The options that came later, below it.
const char kLaterOptions[] =
    "      -f ,where filename is the host's dropfile (DOOR32.SYS, DOOR.SYS\n"
    "          or DORINFO1.DEF) naming the caller and, for DOOR32.SYS, the line\n"
    "          and, without -T, the node.\n"
    "      -# ,opens the serial port /dev/ttyS<n> for -Pn instead of a handle.\n"
    "      -n ,the host has negotiated telnet with the caller: on a TCP line\n"
    "          the door offers no options of its own.\n"
    "      -h ,--help shows this screen; --version the version.\n";

}  // namespace

// A blank line closes the screen; the lines of a feature go before it.
void print_door_usage_text() {
    printf("%s%s%s\n", kUsageText, kLaterOptions, last_read_usage_lines());
}

void print_door_banner() {
    printf("%s\n\n", kPlainBanner);
}

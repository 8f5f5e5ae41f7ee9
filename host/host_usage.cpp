// kovhost's usage text.  Its usage exit is the suite's (base/usage.h), with the
// prefix "kovhost: " and this text, also reached from the door's control-file
// reader when the door's kov.ctl would stop the door too.
#include "host/host.h"

// Supplies the help screen of kovhost as one constant string, which the compiler joins from the
// adjacent literals. The defaults and ranges in it are plain words, not taken from the option
// parser or the host settings, so a change to an option there must be made here by hand. With -p 0
// the port the caller needs is known only once the socket is bound; announce() prints it before
// the first call is taken. The header included above has to declare the array extern, since a
// namespace-scope const is otherwise private to its file.
const char kHostUsage[] =
    "Usage: kovhost -p PORT [options] [-- door options]\n"
    "\n"
    "Listens on 127.0.0.1:PORT and runs the door for each caller that connects\n"
    "(telnet 127.0.0.1 PORT), one call at a time, as node -t.\n"
    "\n"
    "  -p, --port N          port to listen on; 0 picks a free one (printed)\n"
    "  -n, --name TEXT       caller's name (default \"Guest Caller\", at most 41)\n"
    "  -c, --colour          caller wants ANSI colour (the default)\n"
    "  -C, --no-colour       caller wants plain text\n"
    "  -l, --lines N         caller's screen length, 0..255 (default 24)\n"
    "  -m, --minutes N       minutes the caller has left, 0..65535 (default 60)\n"
    "  -t, --node N          node number, 0..32767 (default 1)\n"
    "  -k, --door PATH       the door program, or a board directory holding it\n"
    "                        with kov.ctl (default: kovp beside kovhost)\n"
    "  -r, --record-dir DIR  where to write the last-caller record (default: the\n"
    "                        lastuser_path of the door's kov.ctl)\n"
    "  -f, --fd N            descriptor the door gets the socket on (default 3);\n"
    "                        0 puts it on the door's stdin and stdout\n"
    "  -1, --once            serve one call, then end with the door's exit code\n"
    "  -q, --quiet           do not show the door's local screen\n"
    "  -s, --sysop-keys      let the door read this terminal as its local keyboard\n"
    "  -h, --help            show this text\n"
    "      --version         show the version\n"
    "\n"
    "Options after -- go to the door after -P and -T, e.g. -- -X+ or -- -Dnews.\n";

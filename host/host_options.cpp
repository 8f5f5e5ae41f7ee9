// kovhost's command line. Every number is checked whole and against the
// range its record field or the door can hold, so a typo never reaches a
// caller as a silently different setting.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/usage.h"
#include "host/host.h"

// Turns argv into the one global settings object that the call-handling code reads. Each option,
// long or short, comes out of getopt as a letter, and a numeric value is stored only after passing
// a range check that otherwise ends the process. Whatever follows the options is kept for the
// door. The port and door path are settled last, once the whole line has been read.
HostSettings host;

namespace {

// host_listen narrows the port to 16 bits, so 65536 would wrap to 0, which picks a free port.
constexpr long kPortMax = 65535;
constexpr long kMinutesMax = 65535;
// The record holds this in one byte, so 256 would be written as 0.
constexpr long kScreenLinesMax = 255;
constexpr long kLineFdMax = 1023;

[[noreturn]] void usage_error(const char* what, const char* value) {
    usage_exit("%s '%s'", what, value);
}

// Returns a value in 0..max or does not return at all, so callers can narrow the result without
// checking it.
long parse_number(const char* text, long max, const char* what) {
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // end == text catches an empty or non-numeric argument, *end a tail as in "24x", and errno a
    // number too big for a long.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max)
        usage_error(what, text);
    return value;
}

// Each row yields its short option's letter, so both spellings share one case in apply_option. A
// new option needs a row here, a letter in the getopt_long string and a case there.
const option kLongOptions[] = {{"port", required_argument, nullptr, 'p'},
                               {"name", required_argument, nullptr, 'n'},
                               {"colour", no_argument, nullptr, 'c'},
                               {"no-colour", no_argument, nullptr, 'C'},
                               {"lines", required_argument, nullptr, 'l'},
                               {"minutes", required_argument, nullptr, 'm'},
                               {"node", required_argument, nullptr, 't'},
                               {"door", required_argument, nullptr, 'k'},
                               {"record-dir", required_argument, nullptr, 'r'},
                               {"fd", required_argument, nullptr, 'f'},
                               {"once", no_argument, nullptr, '1'},
                               {"quiet", no_argument, nullptr, 'q'},
                               {"sysop-keys", no_argument, nullptr, 's'},
                               {"help", no_argument, nullptr, 'h'},
                               {nullptr, 0, nullptr, 0}};

// The argument getopt stopped at, for the message about it.
const char* unparsed_argument = "";

void apply_option(int letter, const char* value) {
    switch (letter) {
        case 'p':
            host.port = static_cast<int>(parse_number(value, kPortMax, "bad port"));
            break;
        case 'n':
            // encode_caller_record would cut a longer name without a word. The length counts
            // bytes.
            if (std::string(value).size() > static_cast<size_t>(kLastuserNameMax))
                usage_error("caller name longer than 41 characters", value);
            host.caller.name = value;
            break;
        case 'c':
            host.caller.colour = true;
            break;
        case 'C':
            host.caller.colour = false;
            break;
        case 'l':
            host.caller.screen_lines =
                static_cast<unsigned>(parse_number(value, kScreenLinesMax, "bad screen length"));
            break;
        case 'm':
            host.caller.minutes =
                static_cast<unsigned>(parse_number(value, kMinutesMax, "bad minutes"));
            break;
        case 't':
            host.node = static_cast<int>(parse_number(value, kNodeMax, "bad node"));
            break;
        case 'k':
            host.door_path = value;
            break;
        case 'r':
            host.record_dir = value;
            // A separate flag, because an empty directory is a valid choice: join_record_dir takes
            // it as the current directory.
            host.record_dir_given = true;
            break;
        case 'f':
            host.line_fd = static_cast<int>(parse_number(value, kLineFdMax, "bad descriptor"));
            // Descriptors 1 and 2 carry the door's screen and error messages; 0 is allowed because
            // the socket then takes over both stdin and stdout.
            if (host.line_fd == STDOUT_FILENO || host.line_fd == STDERR_FILENO)
                usage_error("descriptor must be 0 or 3 and above, not", value);
            break;
        case '1':
            host.once = true;
            break;
        case 'q':
            host.quiet = true;
            break;
        case 's':
            host.sysop_keys = true;
            break;
        case 'h':
            fputs(kHostUsage, stdout);
            exit(kExitOk);
        default:
            usage_error("unknown option or missing value in", unparsed_argument);
    }
}

// The door beside kovhost's own file, found as the door itself finds its
// directory: from argv[0] when it names a path, else from the executable.
std::string door_beside_host(const char* argv0) {
    std::string self = argv0 ? argv0 : "";
    if (self.find('/') == std::string::npos) {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        // readlink adds no terminating zero, so the length comes from n. The fallback keeps a
        // slash for the cut below.
        self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./kovhost");
    }
    return self.substr(0, self.rfind('/') + 1) + kDoorProgramName;
}

}  // namespace

void host_parse_options(int argc, char** argv) {
    // Only kovhost's own arguments: those after "--" are the door's.
    int own = 1;
    while (own < argc && strcmp(argv[own], "--") != 0) own++;
    set_usage_screen(
        {"kovhost", kSuiteVersion, nullptr, [] { fputs(kHostUsage, stdout); }, "kovhost: "});
    // Passing own instead of argc leaves a help request after "--" to the door.
    answer_usage_request(own, argv);
    opterr = 0;
    int letter;
    // The leading "+" stops parsing at the first non-option, so the door's arguments are neither
    // reordered nor read as kovhost's.
    while ((letter = getopt_long(argc, argv, "+p:n:cCl:m:t:k:r:f:1qsh", kLongOptions, nullptr)) !=
           -1) {
        unparsed_argument = argv[optind - 1];
        apply_option(letter, optarg);
    }
    for (int i = optind; i < argc; ++i) host.door_args.push_back(argv[i]);
    // Still -1 when no port was given; 0 is a real choice.
    if (host.port < 0) usage_error("a port is needed:", "-p");
    if (host.door_path.empty()) host.door_path = door_beside_host(argv[0]);
    struct stat st;
    // A directory such as /bbs/kov becomes /bbs/kov/kovp. A path that cannot be examined is kept
    // as given.
    if (stat(host.door_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (host.door_path.back() != '/') host.door_path += '/';
        host.door_path += kDoorProgramName;
    }
    // The door takes its directory from argv[0] only when it holds a '/'.
    if (host.door_path.find('/') == std::string::npos) host.door_path = "./" + host.door_path;
}

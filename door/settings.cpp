// The door's settings and its command line: options, database prefix and the file names
// built beside the program's own executable.
// Invariants: after parse_command_line every file name is complete except the display
// file's extension; the prefix is a base name (no '/' or '\').
#include "settings/settings.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/database_names.h"
#include "base/file_places.h"
#include "base/usage.h"
#include "door/command_line.h"
#include "settings/last_read_setting.h"

// Without its colour sequences this reads the same as kPlainBanner, so a change of the text
// belongs in both.
const char kColourBanner[] =
    "\033[0;1;32;40mKOV \033[1;35mv0.05a.OS/2 \033[1;33m- \033[0;36mKovaline";
const char kPlainBanner[] = "KOV v0.05a.OS/2 - Kovaline";

namespace {

constexpr char kControlFileBase[] = "kov.ctl";
constexpr char kNoNewFileBase[] = "kov_no";
constexpr char kColourDisplayExtension[] = ".gbs";
constexpr char kPlainDisplayExtension[] = ".bbs";
// A decimal number read like the standard integer conversion (blanks and tabs, a sign,
// digits up to the first other character; none give 0), held within 32 bits.
int32_t parse_number(const char* text) {
    while (*text == ' ' || *text == '\t') text++;
    int sign = 1;
    if (*text == '+' || *text == '-') sign = (*text++ == '-') ? -1 : 1;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        // Growth stops once the value passes INT32_MAX, so it cannot overflow, while the loop
        // still consumes the remaining digits. 99999999999 stops at 9999999999 and is then held to
        // INT32_MAX; with a minus sign it gives INT32_MIN.
        if (value <= INT32_MAX) value = value * 10 + (*text - '0');
    }
    value *= sign;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void copy_text(char* dest, size_t capacity, const char* text) {
    snprintf(dest, capacity, "%s", text);
}

void set_prefix(const char* text) {
    // A bare -D brings back the default prefix, even after an earlier -D with a name.
    if (*text == '\0') text = kDefaultPrefix;
    // Checked before the copy, because copy_text cuts silently and a cut prefix would name other
    // files.
    if (strlen(text) >= sizeof door_settings.database_prefix) {
        usage_exit("The database prefix is too long.");
    }
    copy_text(door_settings.database_prefix, sizeof door_settings.database_prefix, text);
}

// The prefix names files inside the program's directory; a path would lead elsewhere.
void check_prefix() {
    const char* prefix = door_settings.database_prefix;
    if (!prefix_is_plain_name(prefix)) {
        usage_exit("The database prefix '%s' must be a plain name, not a path.", prefix);
    }
}

void set_dropfile(const char* path) {
    if (*path == '\0') usage_exit("The option -F needs the path of a dropfile.");
    if (strlen(path) >= sizeof door_settings.dropfile_name) {
        usage_exit("The dropfile's path is too long.");
    }
    copy_text(door_settings.dropfile_name, sizeof door_settings.dropfile_name, path);
}

// Takes the stop sign and an optional direction: -X-} sets no_stop to 1 and reverse_order to 0,
// while a plain -X+ keeps newest first.
void parse_express_option(const char* arg) {
    door_settings.reverse_order = 1;
    if (arg[2] == '-') {
        door_settings.no_stop = 1;
    } else if (arg[2] == '+') {
        door_settings.no_stop = 0;
    } else {
        usage_exit("a '+' or '-' must immediately follow the -X option.");
    }
    char direction = arg[3];
    // Called for every direction, since it also clears a new sign noted by an earlier -X. Whether
    // the board permits the sign is not known until kov.ctl has been read.
    int new_only = note_express_new_sign(direction);
    if (direction == '}') {
        door_settings.reverse_order = 0;
    } else if (direction != '{' && direction != '\0' && !new_only) {
        usage_exit("Invalid direction indicator '%c' in option -X", direction);
    }
    door_settings.express_mode = 1;
}

void parse_option(const char* arg) {
    if (arg[0] != '-') usage_exit("All command line options must be prefixed by a '-'.");
    char letter = arg[1];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    const char* value = (letter != '\0') ? arg + 2 : arg + 1;
    switch (letter) {
        case 'D':
            set_prefix(value);
            break;
        case 'P':
            door_settings.port_number = parse_number(value);
            door_settings.port_given = 1;
            break;
        case 'T':
            door_settings.task_number = parse_number(value);
            door_settings.task_given = 1;
            if (door_settings.task_number < 0) {
                usage_exit("The task number in '%s' must not be negative.", arg);
            }
            break;
        case 'B':
            break;
        case 'K':
            door_settings.local_mode = 1;
            door_settings.colour_mode = 1;
            break;
        case '#':
            door_settings.open_by_name = 1;
            break;
        case 'N':
            door_settings.host_negotiated = 1;
            break;
        case 'F':
            set_dropfile(value);
            break;
        case 'X':
            parse_express_option(arg);
            break;
        default:
            usage_exit("Unknown option '%s'", arg);
    }
}

void reset_option_values() {
    door_settings.open_by_name = 0;
    door_settings.task_number = 0;
    door_settings.express_mode = 0;
    door_settings.port_number = 0;
    door_settings.colour_mode = 0;
    door_settings.local_mode = 0;
    door_settings.port_given = 0;
    door_settings.task_given = 0;
    door_settings.host_negotiated = 0;
    door_settings.dropfile_name[0] = '\0';
    copy_text(door_settings.database_prefix, sizeof door_settings.database_prefix, kDefaultPrefix);
}

// The directory of the executable, ending with '/': from argv[0] when it names a path,
// else from the system's record of the running executable, else the current directory.
void find_program_dir(const char* argv0) {
    std::string dir = program_directory(argv0);
    // A directory cut by this copy fills the array, so build_name finds no room for a file name
    // and refuses it.
    copy_text(door_settings.program_dir, sizeof door_settings.program_dir,
              dir.empty() ? "./" : dir.c_str());
}

void build_name(char* dest, const char* base, const char* extension) {
    int n = snprintf(dest, kPathCapacity, "%s%s%s", door_settings.program_dir, base, extension);
    if (n < 0 || static_cast<size_t>(n) >= kPathCapacity) {
        usage_exit("The program's directory is too long for its file names.");
    }
}

void build_file_names(const char* argv0) {
    find_program_dir(argv0);
    const char* prefix = door_settings.database_prefix;
    build_name(door_settings.data_file_name, prefix, kDataSuffix);
    build_name(door_settings.index_file_name, prefix, kIndexSuffix);
    build_name(door_settings.control_file_name, kControlFileBase, "");
    // Room is kept for the extension appended once the colour preference is known.
    build_name(door_settings.no_new_file_name, kNoNewFileBase, kColourDisplayExtension);
    // Puts the NUL where the dot stands, so a name ending in kov_no.gbs ends in kov_no again.
    door_settings.no_new_file_name[strlen(door_settings.no_new_file_name) -
                                   strlen(kColourDisplayExtension)] = '\0';
}

}  // namespace

void parse_command_line(int argc, char** argv) {
    set_usage_screen({"kovp", kSuiteVersion, print_door_banner, print_door_usage_text});
    answer_usage_request(argc, argv);
    // The name of kov.ctl is known before any option is read, so that the usage screen of an
    // option error can tell whether the board keeps last-read places.
    find_program_dir(argc > 0 ? argv[0] : nullptr);
    build_name(door_settings.control_file_name, kControlFileBase, "");
    if (argc < 2) usage_exit("Missing command line options!");
    reset_option_values();
    for (int i = 1; i < argc; i++) parse_option(argv[i]);
    check_prefix();
    build_file_names(argv[0]);
}

// Call once, after build_file_names: the extension goes at the current end, so a second call would
// give kov_no.gbs.gbs.
void complete_display_name() {
    const char* extension =
        (door_settings.colour_mode == 1) ? kColourDisplayExtension : kPlainDisplayExtension;
    size_t used = strlen(door_settings.no_new_file_name);
    copy_text(door_settings.no_new_file_name + used, kPathCapacity - used, extension);
}

void choose_banner() {
    copy_text(door_settings.banner, sizeof door_settings.banner,
              (door_settings.colour_mode == 1) ? kColourBanner : kPlainBanner);
}

// The returned length can be passed as `used` to the next call to join parts of a name. `used`
// must be at most kNameCapacity - 1, since the NUL is written at that index even when nothing is
// added. Bytes from 0x80 up are kept; ESC, 'A', 'B' added at 0 store AB and return 2.
size_t append_caller_name(size_t used, const char* text, size_t length) {
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7F;
    char* out = door_settings.caller_name;
    for (size_t i = 0; i < length && text[i] != '\0' && used < kNameCapacity - 1; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= kFirstPrintable && c != kDelete) out[used++] = static_cast<char>(c);
    }
    out[used] = '\0';
    return used;
}

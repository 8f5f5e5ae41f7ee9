// Reading the host's text dropfiles.  Each format is a list of the lines the door takes, by
// number; the values are checked as they are taken, so a short or damaged file is refused
// with the line it failed on instead of giving a caller no name or no time.
//
//   DOOR32.SYS    1 comm type (0 local, 1 serial, 2 telnet)   2 comm or socket handle
//                 6 real name   7 alias or handle   9 minutes left   10 emulation (1+: ANSI)
//                 11 node number (the node, as -T gives it, when there is no -T)
//   DOOR.SYS      10 caller's name   19 minutes left   20 "GR" for graphics
//                 21 screen length   36 alias (the long form only)
//   DORINFO*.DEF  7 first name   8 last name   10 graphics (1: ANSI)   12 minutes left
#include "door/dropfile.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/text_file.h"
#include "base/usage.h"
#include "door/command_line.h"
#include "door/startup.h"
#include "settings/settings.h"

namespace {

constexpr int kDefaultScreenLines = 24;  // for formats that give no screen length
constexpr int kMaxScreenLines = 255;
constexpr int kScreenLinesReserved = 2;  // as for the record: the More prompt's lines

// DOOR32.SYS line numbers.
constexpr int kDoor32CommType = 1;
constexpr int kDoor32Handle = 2;
constexpr int kDoor32RealName = 6;
constexpr int kDoor32Alias = 7;
constexpr int kDoor32Minutes = 9;
constexpr int kDoor32Emulation = 10;
constexpr int kDoor32AnsiEmulation = 1;
constexpr int kDoor32Node = 11;

// DOOR.SYS line numbers.
constexpr int kDoorSysName = 10;
constexpr int kDoorSysMinutes = 19;
constexpr int kDoorSysGraphics = 20;
constexpr int kDoorSysScreenLines = 21;
constexpr int kDoorSysAlias = 36;
constexpr char kDoorSysGraphicsMode[] = "GR";

// DORINFO*.DEF line numbers.
constexpr int kDorinfoFirstName = 7;
constexpr int kDorinfoLastName = 8;
constexpr int kDorinfoGraphics = 10;
constexpr int kDorinfoMinutes = 12;
constexpr int kDorinfoAnsiGraphics = 1;

constexpr char kDorinfoPrefix[] = "dorinfo";
constexpr char kDorinfoSuffix[] = ".def";

// The dropfile being applied: its lines and the name its messages give.
struct DropfileReading {
    const DropfileLines* lines;
    const char* file_name;
};

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool starts_with_ignoring_case(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool ends_with_ignoring_case(const char* text, const char* suffix) {
    size_t length = strlen(text);
    size_t suffix_length = strlen(suffix);
    return length >= suffix_length && strcasecmp(text + length - suffix_length, suffix) == 0;
}

[[noreturn]] void missing_line(const DropfileReading& r, int number, const char* what) {
    usage_exit("Dropfile '%s' has no line %d (%s)", r.file_name, number, what);
}

[[noreturn]] void invalid_line(const DropfileReading& r, int number, const char* what) {
    usage_exit("Dropfile '%s' has no valid %s on line %d", r.file_name, what, number);
}

[[noreturn]] void unknown_kind(const char* file_name) {
    usage_exit("Unknown dropfile '%s': the name must be door32.sys, door.sys or dorinfo*.def",
               file_name);
}

const char* line_text(const DropfileReading& r, int number, const char* what) {
    if (number > r.lines->count) missing_line(r, number, what);
    return r.lines->text[number - 1];
}

// A whole line holding one decimal number with an optional sign, within [low, high].
long long line_number(const DropfileReading& r, int number, const char* what, long long low,
                      long long high) {
    const char* p = line_text(r, number, what);
    while (*p == ' ' || *p == '\t') p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    const char* digits = p;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (value <= high) value = value * 10 + (*p - '0');
    }
    if (p == digits || *p != '\0') invalid_line(r, number, what);
    if (negative) value = -value;
    if (value < low || value > high) invalid_line(r, number, what);
    return value;
}

// The caller's name without control characters (a name is shown to other callers as the
// author of a bulletin), cut to its field.
void set_caller_name(const char* first, const char* second) {
    size_t used = append_caller_name(0, first, strlen(first));
    if (second != nullptr && second[0] != '\0') {
        used = append_caller_name(used, " ", 1);
        append_caller_name(used, second, strlen(second));
    }
}

void set_minutes(const DropfileReading& r, int number, long long now) {
    long long minutes = line_number(r, number, "minutes left", INT32_MIN, INT32_MAX);
    set_call_deadline(minutes < 0 ? 0 : minutes, now);
}

void set_screen_lines(int lines) {
    if (lines == 0) lines = kDefaultScreenLines;  // the host does not know the screen
    door_settings.page_lines = static_cast<int16_t>(lines - kScreenLinesReserved);
}

// Without -P the line named here is the caller's: a descriptor the host left open, or the
// local console with the caller's time limit.
void take_door32_line(int comm_type, long long handle) {
    if (door_settings.port_given == 1) return;
    if (comm_type == kDoor32Local) {
        door_settings.local_mode = 1;
        door_settings.local_time_limit = 1;
        return;
    }
    door_settings.port_number = static_cast<int32_t>(handle);
}

void apply_door32(const DropfileReading& r, long long now) {
    int comm_type =
        static_cast<int>(line_number(r, kDoor32CommType, "comm type", kDoor32Local, kDoor32Telnet));
    long long handle = line_number(r, kDoor32Handle, "comm handle", 0, INT32_MAX - 1);
    const char* alias = line_text(r, kDoor32Alias, "alias");
    if (alias[0] == '\0') alias = line_text(r, kDoor32RealName, "caller's name");
    set_minutes(r, kDoor32Minutes, now);
    long long emulation = line_number(r, kDoor32Emulation, "emulation", 0, INT32_MAX);
    set_caller_name(alias, nullptr);
    door_settings.colour_mode = emulation >= kDoor32AnsiEmulation ? 1 : 0;
    set_screen_lines(kDefaultScreenLines);
    take_door32_line(comm_type, handle);
    // The host names the node here; a -T on the command line wins, as -P does over line 2.
    // Without -T the line is needed: the node chooses the last-caller name and the log's node.
    if (door_settings.task_given != 1) {
        door_settings.task_number =
            static_cast<int32_t>(line_number(r, kDoor32Node, "node number", 0, INT32_MAX));
    }
}

void apply_door_sys(const DropfileReading& r, long long now) {
    const char* name = line_text(r, kDoorSysName, "caller's name");
    set_minutes(r, kDoorSysMinutes, now);
    const char* graphics = line_text(r, kDoorSysGraphics, "graphics mode");
    int screen =
        static_cast<int>(line_number(r, kDoorSysScreenLines, "screen length", 0, kMaxScreenLines));
    if (r.lines->count >= kDoorSysAlias && r.lines->text[kDoorSysAlias - 1][0] != '\0') {
        name = r.lines->text[kDoorSysAlias - 1];
    }
    set_caller_name(name, nullptr);
    door_settings.colour_mode = strcasecmp(graphics, kDoorSysGraphicsMode) == 0 ? 1 : 0;
    set_screen_lines(screen);
}

void apply_dorinfo(const DropfileReading& r, long long now) {
    const char* first = line_text(r, kDorinfoFirstName, "caller's first name");
    const char* last = line_text(r, kDorinfoLastName, "caller's last name");
    long long graphics = line_number(r, kDorinfoGraphics, "graphics mode", 0, INT32_MAX);
    set_minutes(r, kDorinfoMinutes, now);
    set_caller_name(first, last);
    door_settings.colour_mode = graphics == kDorinfoAnsiGraphics ? 1 : 0;
    set_screen_lines(kDefaultScreenLines);
}

void trim_line_end(char* line) {
    size_t length = strlen(line);
    while (length > 0 &&
           (line[length - 1] == ' ' || line[length - 1] == '\t' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
}

// One line into `line`, cut to its capacity; 0 at the end of the file.
int read_line(TextFile* text, char* line) {
    int c = text_getc(text);
    if (c == EOF) return 0;
    size_t length = 0;
    for (; c != EOF && c != '\n'; c = text_getc(text)) {
        if (length < kDropfileLineCapacity - 1) line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    trim_line_end(line);
    return 1;
}

void read_lines(const char* file_name, DropfileLines* lines) {
    FILE* file = fopen(file_name, "rb");
    if (file == nullptr) usage_exit("Trouble opening dropfile '%s'", file_name);
    TextFile text = {file, 0};
    lines->count = 0;
    while (lines->count < kDropfileMaxLines && read_line(&text, lines->text[lines->count])) {
        lines->count++;
    }
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) usage_exit("Trouble reading dropfile '%s'", file_name);
}

}  // namespace

DropfileKind dropfile_kind(const char* path) {
    const char* name = base_name(path);
    if (strcasecmp(name, "door32.sys") == 0) return kDropfileDoor32;
    if (strcasecmp(name, "door.sys") == 0) return kDropfileDoorSys;
    if (starts_with_ignoring_case(name, kDorinfoPrefix) &&
        ends_with_ignoring_case(name, kDorinfoSuffix) &&
        strlen(name) >= sizeof kDorinfoPrefix - 1 + sizeof kDorinfoSuffix - 1) {
        return kDropfileDorinfo;
    }
    return kDropfileUnknown;
}

void apply_dropfile(DropfileKind kind, const DropfileLines& lines, const char* file_name,
                    long long now) {
    DropfileReading reading = {&lines, file_name};
    switch (kind) {
        case kDropfileDoor32:
            apply_door32(reading, now);
            break;
        case kDropfileDoorSys:
            apply_door_sys(reading, now);
            break;
        case kDropfileDorinfo:
            apply_dorinfo(reading, now);
            break;
        case kDropfileUnknown:
            unknown_kind(file_name);
    }
}

void read_dropfile() {
    const char* file_name = door_settings.dropfile_name;
    DropfileKind kind = dropfile_kind(file_name);
    if (kind == kDropfileUnknown) unknown_kind(file_name);
    static DropfileLines lines;
    read_lines(file_name, &lines);
    apply_dropfile(kind, lines, file_name, static_cast<long long>(clock_now()));
}

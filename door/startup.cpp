// The door's start-up readers: what kov.ctl sets for the door (last-caller directory,
// sysop, colours, the caller's charset, the inactivity timeout) and the host's last-caller
// record (caller, colour, page length, deadline).
// Invariants: lastuser_file_name holds a directory ending in '/' or '\', or nothing, until
// read_lastuser_record appends the file name; every field is NUL-terminated.
#include "door/startup.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/clock.h"
#include "base/control_file.h"
#include "base/little_endian.h"
#include "base/usage.h"
#include "door/command_line.h"
#include "settings/settings.h"

namespace {

constexpr int kColourCount = 5;
constexpr int kScreenLinesReserved = 2;  // lines of the screen the More prompt leaves free
constexpr long long kSecondsPerMinute = 60;
constexpr long long kGraceSeconds = 60;  // one minute more than the record gives

void copy_text(char* dest, size_t capacity, const char* text) {
    snprintf(dest, capacity, "%s", text);
}

// The directory word of a lastuser_path line; a separator is appended when it has none.
void set_lastuser_directory(const char* line) {
    // Not cut to a word's usual capacity: a cut directory would name another place.
    static char dir[kPathCapacity];
    control_line_word(line, 2, dir, sizeof dir);
    size_t length = strlen(dir);
    bool has_separator = length > 0 && (dir[length - 1] == '/' || dir[length - 1] == '\\');
    int n = snprintf(door_settings.lastuser_file_name, kPathCapacity, "%s%s", dir,
                     (length == 0 || has_separator) ? "" : "/");
    if (n < 0 || static_cast<size_t>(n) >= kPathCapacity) {
        usage_exit("The lastuser_path in KOV.CTL is too long.");
    }
}

// One number of the colour line as "%d" reads it: white space, a sign, digits.  Returns 0
// when no number stands there.
int read_colour_number(const char** cursor, int16_t* value) {
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
    int sign = 1;
    if (*p == '+' || *p == '-') sign = (*p++ == '-') ? -1 : 1;
    if (*p < '0' || *p > '9') return 0;
    unsigned long long number = 0;
    for (; *p >= '0' && *p <= '9'; p++) number = number * 10 + static_cast<unsigned>(*p - '0');
    // Only the low bits are kept, as in a 16-bit field.
    *value = static_cast<int16_t>(static_cast<uint16_t>(sign < 0 ? 0 - number : number));
    *cursor = p;
    return 1;
}

// "colour a b c d e": the numbers before the first item that is not one are stored.
void set_colours(const char* line) {
    int16_t* targets[kColourCount] = {&door_settings.colour_frame, &door_settings.colour_title,
                                      &door_settings.colour_header, &door_settings.colour_text,
                                      &door_settings.colour_prompt};
    const char* cursor = line;
    while (*cursor == ' ' || *cursor == '\t') cursor++;
    while (*cursor != '\0' && *cursor != ' ' && *cursor != '\t') cursor++;
    for (int i = 0; i < kColourCount; i++) {
        if (!read_colour_number(&cursor, targets[i])) return;
    }
}

// "charset cp437|utf8|auto": a value the door does not know would leave callers with
// garbage, so it is refused rather than guessed at.
void set_charset(const char* line) {
    char value[kControlWordCapacity];
    control_line_word(line, 2, value, sizeof value);
    int charset = charset_from_name(value);
    if (charset < 0) {
        usage_exit("Unknown charset '%s' in KOV.CTL (cp437, utf8 or auto)", value);
    }
    door_settings.charset = static_cast<int16_t>(charset);
}

// "inactivity n": whole minutes, 0 for never.  A value that is no such number is refused
// rather than taken for 0, which would quietly switch the timeout off.
void set_inactivity(const char* line) {
    char value[kControlWordCapacity];
    control_line_word(line, 2, value, sizeof value);
    long long minutes = control_inactivity_minutes(value);
    if (minutes < 0) {
        usage_exit("The inactivity value '%s' in KOV.CTL is no number of minutes", value);
    }
    door_settings.inactivity_minutes = static_cast<int32_t>(minutes);
}

}  // namespace

void handle_control_line(char* line) {
    char word[kControlWordCapacity];
    switch (control_line_keyword(line, word, sizeof word)) {
        case kControlLastuserPath:
            set_lastuser_directory(line);
            break;
        case kControlSysop:
            control_sysop_value(line, door_settings.sysop_name, sizeof door_settings.sysop_name);
            break;
        case kControlColour:
            set_colours(line);
            break;
        case kControlMultitasker:
            break;
        case kControlCharset:
            set_charset(line);
            break;
        case kControlInactivity:
            set_inactivity(line);
            break;
        case kControlLog:
            break;  // read for the log on its own, once (log/sysop_log.h)
        case kControlLastread:
            set_last_read_line(line);
            break;
        case kControlTitles:
            door_settings.titles_on = 1;
            break;
    }
    if (door_settings.local_mode == 1) {
        copy_text(door_settings.caller_name, sizeof door_settings.caller_name,
                  door_settings.sysop_name);
    }
}

void read_control_file() {
    read_control_lines(door_settings.control_file_name, kDoorControlLineChars, handle_control_line);
}

void apply_lastuser_record(const unsigned char* record, long long now) {
    uint16_t flags = get_le16u(record + kLastuserFlagsOffset);
    door_settings.colour_mode = (flags & kLastuserColourFlag) ? 1 : 0;
    door_settings.page_lines =
        static_cast<int16_t>(record[kLastuserScreenOffset] - kScreenLinesReserved);
    set_call_deadline(get_le16u(record + kLastuserMinutesOffset), now);
    // A name that fills its whole field without an end is cut to the field; control
    // characters are dropped, as from a dropfile's name.
    append_caller_name(0, reinterpret_cast<const char*>(record) + kLastuserNameOffset,
                       kNameCapacity - 1);
}

void set_call_deadline(long long minutes_left, long long now) {
    door_settings.call_deadline =
        static_cast<time_t>(now + kSecondsPerMinute * minutes_left + kGraceSeconds);
    door_settings.time_warning_armed = 1;
}

void read_lastuser_record() {
    char base[kControlWordCapacity];
    lastuser_base_name(door_settings.task_number, base, sizeof base);
    size_t used = strlen(door_settings.lastuser_file_name);
    int n = snprintf(door_settings.lastuser_file_name + used, kPathCapacity - used, "%s", base);
    if (n < 0 || static_cast<size_t>(n) >= kPathCapacity - used) {
        usage_exit("The lastuser_path in KOV.CTL is too long.");
    }
    FILE* file = fopen(door_settings.lastuser_file_name, "rb");
    if (file == nullptr) {
        usage_exit("Trouble opening lastuser file '%s'", door_settings.lastuser_file_name);
    }
    unsigned char record[kLastuserRecordSize] = {};
    size_t got = fread(record, 1, sizeof record, file);
    (void)got;  // a short record leaves the missing fields zero
    fclose(file);
    apply_lastuser_record(record, static_cast<long long>(clock_now()));
}

// The `lastread` keyword of kov.ctl, the -X new sign and their lines of the usage screen
// (door/command_line.h), written into settings/last_read_setting.h.
#include "settings/last_read_setting.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/control_file.h"
#include "base/usage.h"
#include "door/command_line.h"
#include "store/board_files.h"
#include "store/lastread.h"
#include "store/lock.h"

namespace {

constexpr char kUsageLines[] =
    "          -X+N or -X-N lists only the bulletins new to the caller:\n"
    "          not yet read in full and not their own, oldest first.\n";

void build_file_name() {
    LastReadSetting& s = last_read_setting;
    int n;
    if (s.given_path[0] == '\0') {
        // A failed build becomes -1, so the length check below covers all three ways of making the
        // name.
        n = db_sibling_path(door_settings.index_file_name, kLastReadSuffix, s.file_name,
                            sizeof s.file_name)
                ? 0
                : -1;
    } else if (s.given_path[0] == '/') {
        n = snprintf(s.file_name, sizeof s.file_name, "%s", s.given_path);
    } else {
        n = snprintf(s.file_name, sizeof s.file_name, "%s%s", door_settings.program_dir,
                     s.given_path);
    }
    if (n < 0 || (size_t)n >= sizeof s.file_name) {
        usage_exit("The lastread path in KOV.CTL is too long.");
    }
}

constexpr char kKeyword[] = "lastread";
constexpr size_t kKeywordLength = sizeof kKeyword - 1;

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Whether kov.ctl has a `lastread` line, for a usage screen that comes before the file is
// read (an error in the options).  Only looks: a fault in the file is the reader's to
// report, and a usage screen must not end in another usage exit.
bool control_file_names_last_read(const char* file_name) {
    if (file_name[0] == '\0') return false;
    FILE* file = fopen(file_name, "rb");
    if (file == nullptr) return false;
    enum { kLead, kWord, kRest } at = kLead;
    char word[kKeywordLength + 1];
    size_t length = 0;
    bool found = false;
    auto word_ends = [&] {
        found = length == kKeywordLength && strncasecmp(word, kKeyword, kKeywordLength) == 0;
        at = kRest;
    };
    for (int c = fgetc(file); c != EOF && !found; c = fgetc(file)) {
        if (c == '\n') {
            if (at == kWord) word_ends();
            at = kLead;
            length = 0;
        } else if (at == kLead && !is_blank(c)) {
            at = kWord;
        }
        if (at != kWord) continue;
        if (is_blank(c)) {
            word_ends();
        } else if (length < kKeywordLength + 1) {
            word[length++] = static_cast<char>(c);
        }
    }
    if (at == kWord) word_ends();
    fclose(file);
    return found;
}

}  // namespace

int note_express_new_sign(char sign) {
    // Cleared first, so that with -X+N followed by -X+ the later option wins.
    last_read_setting.express_new = 0;
    if (sign != kExpressNewSign && sign != kExpressNewSign - 'A' + 'a') return 0;
    last_read_setting.express_new = 1;
    last_read_setting.express_sign = sign;
    return 1;
}

void finish_last_read_setting() {
    LastReadSetting& s = last_read_setting;
    if (s.express_new && !s.on) {
        usage_exit("Invalid direction indicator '%c' in option -X", s.express_sign);
    }
    if (!s.on) return;
    build_file_name();
    // The table is written in place and replaced whole: what is no regular file of its own
    // would be written over (a device node replaced, the database turned into a table).
    const char* refusal = sysop_path_refusal(s.file_name, door_settings.index_file_name);
    if (refusal != nullptr) usage_exit("The lastread file %s in KOV.CTL %s.", s.file_name, refusal);
}

const char* last_read_usage_lines() {
    bool on = last_read_setting.on || control_file_names_last_read(door_settings.control_file_name);
    return on ? kUsageLines : "";
}

void set_last_read_line(const char* line) {
    last_read_setting.on = 1;
    control_line_word(line, 2, last_read_setting.given_path, sizeof last_read_setting.given_path);
}

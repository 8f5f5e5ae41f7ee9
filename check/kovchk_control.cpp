// kovchk's reading and check of kov.ctl (check/kovchk_control.h).  The lines are split and
// their keywords found by the programs' one reader (base/control_file.h), keeping as much of
// a line as the door keeps; each value is held to the door's own rule.
#include "check/kovchk_control.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/charset.h"
#include "base/control_file.h"
#include "base/path_capacity.h"
#include "check/kovchk.h"
#include "store/board_files.h"

namespace {

constexpr char kControlFileName[] = "kov.ctl";
constexpr int kColourCount = 5;
constexpr long kColourMax = 255;  // a PC text-attribute byte

// A relative name makes board_path put the file in the index file's directory, so
// check_parse_command_line must have filled in index_file_name before this is called.
std::string control_file_path() {
    return board_path(kControlFileName);
}

// Word 2 is the first value after the keyword; callers take an empty result to mean that the line
// gives none.
std::string word_of(const char* line, int n) {
    char word[kPathCapacity];
    control_line_word(line, n, word, sizeof word);
    return word;
}

// Gathers values without judging them. Each matching line overwrites the one before, so with two
// log lines the later path stands.
void take_line(char* line, int, void* context) {
    BoardControl* control = static_cast<BoardControl*>(context);
    char word[kControlWordCapacity];
    int keyword = control_keyword_of(line, word, sizeof word);
    if (keyword == kControlLastread) {
        control->lastread = 1;
        control->lastread_path = word_of(line, 2);
    } else if (keyword == kControlLog) {
        control->log_path = word_of(line, 2);
    }
}

// Printing and counting happen together, so the total check_control_file returns matches the lines
// the sysop sees.
void fault(int number, const std::string& text, int* faults) {
    printf("Fault: kov.ctl line %d: %s.\n", number, text.c_str());
    (*faults)++;
}

// A colour value as the door reads it: an optional sign and decimal digits, of which the door
// keeps only the low byte, so a value outside 0..255 is some other colour than the one meant.
bool colour_in_range(const std::string& value) {
    size_t i = value[0] == '+' ? 1 : 0;
    // Refuses an empty value and a lone '+', which the loop below would otherwise pass as no
    // digits at all.
    if (i == value.size()) return false;
    long number = 0;
    for (; i < value.size(); i++) {
        // A minus sign is refused here too, since only a leading '+' was skipped.
        if (value[i] < '0' || value[i] > '9') return false;
        number = number * 10 + (value[i] - '0');
        // Tested after each digit, so a long run of digits cannot overflow: "256" goes 2, 25, 256
        // and fails there, while "0255" passes as 255.
        if (number > kColourMax) return false;
    }
    return true;
}

void check_colours(const char* line, int number, int* faults) {
    for (int i = 0; i < kColourCount; i++) {
        std::string value = word_of(line, 2 + i);
        // The values are words 2 to 6 of the line; the first absent one ends the check, so giving
        // fewer than five is no fault.
        if (value.empty()) return;
        if (!colour_in_range(value)) {
            fault(number, "colour value '" + value + "' is out of range (0 to 255)", faults);
        }
    }
}

// The door opens the last-caller record under this directory as written, from its working
// directory.
void check_lastuser_path(const char* line, int number, int* faults) {
    std::string dir = word_of(line, 2);
    struct stat st;
    // The path goes to stat as written, without board_path; a link to a directory passes because
    // stat follows it.
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fault(number, "lastuser_path '" + dir + "' is no directory", faults);
    }
}

void check_named_file(const char* keyword, const std::string& given, int number, int* faults) {
    if (given.empty()) return;
    std::string path = board_path(given);
    // The refusal is the text of the reason, or null when there is none, and it becomes the middle
    // of the fault's sentence.
    const char* refusal = sysop_path_refusal(path.c_str(), check_settings.index_file_name.c_str());
    if (refusal != nullptr) {
        fault(number, std::string(keyword) + " " + path + " " + refusal + "; it is not written",
              faults);
    }
}

// Called for each line visited, with check_control_file's counter as the context. A keyword with
// no case of its own passes without a look at its values.
void check_line(char* line, int number, void* context) {
    int* faults = static_cast<int*>(context);
    char word[kControlWordCapacity];
    switch (control_keyword_of(line, word, sizeof word)) {
        case -1:
            fault(number,
                  std::string("unknown keyword '") + word + "'; the door refuses the whole file",
                  faults);
            break;
        case kControlColour:
            check_colours(line, number, faults);
            break;
        case kControlLastuserPath:
            check_lastuser_path(line, number, faults);
            break;
        case kControlLog:
            check_named_file("log", word_of(line, 2), number, faults);
            break;
        case kControlLastread:
            check_named_file("lastread", word_of(line, 2), number, faults);
            break;
        case kControlTitles:
            if (!word_of(line, 2).empty()) {
                fault(number, "titles takes no value; '" + word_of(line, 2) + "' is ignored",
                      faults);
            }
            break;
        case kControlCharset:
            if (charset_from_name(word_of(line, 2).c_str()) < 0) {
                fault(number,
                      "charset '" + word_of(line, 2) + "' is not allowed (cp437, utf8 or auto)",
                      faults);
            }
            break;
        case kControlInactivity:
            // Only a negative result is a fault; 0 minutes is accepted.
            if (control_inactivity_minutes(word_of(line, 2).c_str()) < 0) {
                fault(number, "inactivity '" + word_of(line, 2) + "' is no number of minutes",
                      faults);
            }
            break;
        default:
            break;
    }
}

}  // namespace

// An absolute path is kept; any other is put after the index's directory, slash included: with the
// index "/bbs/KOV.idx", "door.log" becomes "/bbs/door.log". An index name without a slash leaves
// it unchanged.
std::string board_path(const std::string& given) {
    if (!given.empty() && given[0] == '/') return given;
    const std::string& index = check_settings.index_file_name;
    size_t slash = index.rfind('/');
    return (slash == std::string::npos ? "" : index.substr(0, slash + 1)) + given;
}

BoardControl read_board_control() {
    BoardControl control;
    visit_control_lines(control_file_path().c_str(), kDoorControlLineChars, take_line, &control);
    return control;
}

// Returns the number of faults, which check_database turns into exit code 1 when it is above 0.
int check_control_file() {
    int faults = 0;
    visit_control_lines(control_file_path().c_str(), kDoorControlLineChars, check_line, &faults);
    return faults;
}

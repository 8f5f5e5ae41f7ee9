// The reader of kov.ctl shared by every program that reads it.  The file is read in text
// mode (CR LF is one line end, a 0x1A byte ends the file); an empty line or one whose first
// character is ';' is ignored, and so is a line of blanks only.  Each program keeps its own
// number of characters of a line and acts on its own keywords through the handler it passes.
// The door and kov_addp refuse a word that is no keyword through their usage_exit; kovchk and
// kovdelp, which only look at the file, ask without ending (control_keyword_of).
#pragma once

#include <cstddef>

constexpr int kDoorControlLineChars = 249;   // kovp keeps this much of a line
constexpr int kImportControlLineChars = 79;  // kov_addp keeps this much of a line
constexpr size_t kControlWordCapacity = 80;  // a keyword or value word: 79 characters + NUL

enum ControlKeyword {
    kControlLastuserPath = 0,
    kControlSysop = 1,
    kControlColour = 2,
    kControlMultitasker = 3,
    kControlCharset = 4,     // the caller's character set: cp437, utf8 or auto
    kControlInactivity = 5,  // minutes without a key before the call ends
    kControlLog = 6,         // the sysop's log (log/sysop_log.h reads it itself)
    kControlLastread = 7,    // the door keeps each caller's place: "new since your last call"
    kControlTitles = 8,      // the door's menu lists the titles and finds bulletins
};

// Called with every line that is not ignored, without its line end; may change it in place.
typedef void (*ControlLineHandler)(char* line);

// Reads the whole file, keeping at most `line_chars` characters of each line and skipping
// the rest up to its line end, and hands each kept line to `handler`.  A file that cannot
// be opened ends the program through usage_exit.
void read_control_lines(const char* file_name, int line_chars, ControlLineHandler handler);

// A kept line with its number in the file (1 for the first line, ignored lines counted).
typedef void (*ControlLineVisitor)(char* line, int number, void* context);

// As read_control_lines, but with each line's number and the caller's context, and without
// ending the program: returns 0, having called nothing, when the file cannot be opened.
int visit_control_lines(const char* file_name, int line_chars, ControlLineVisitor visit,
                        void* context);

// The keyword that starts the line, as control_line_keyword finds it, or -1 when the word
// (copied into `word`) is no keyword.
int control_keyword_of(const char* line, char* word, size_t word_capacity);

// Identifies the keyword that starts the line (leading white space skipped, compared without
// regard to the case of A to Z, matched whole) and copies the word as read into `word`.
// A word that is no keyword ends the program through usage_exit naming it.
ControlKeyword control_line_keyword(const char* line, char* word, size_t word_capacity);

// Copies the n-th white-space separated word of the line (1 = the keyword) into `word`,
// cut to the capacity; "" when the line has fewer words.
void control_line_word(const char* line, int n, char* word, size_t word_capacity);

// The sysop name of a `sysop` line: the line without its leading blanks, the keyword and the
// blanks after it; inner and trailing blanks are kept.  Cut to the capacity.
void control_sysop_value(const char* line, char* name, size_t name_capacity);

// The minutes of an `inactivity` value: whole decimal minutes up to kMaxInactivityMinutes
// (about two years, far above any call), 0 for never; -1 for anything else, which the door
// refuses rather than take for 0 and quietly switch the timeout off.
constexpr long long kMaxInactivityMinutes = 1000000;
long long control_inactivity_minutes(const char* value);

// Removes the leading space characters of `text` in place.
void strip_leading_blanks(char* text);

// The kov.ctl reader shared by kovp and kov_addp: line splitting in text mode, the keyword
// of a line, its words and the sysop value.  What a keyword sets is each program's own
// business (its ControlLineHandler); a word that is no keyword ends the program through the
// program's usage_exit.
#include "base/control_file.h"

#include <cstdio>
#include <cstring>

#include "base/text_file.h"
#include "base/usage.h"

namespace {

constexpr int kMaxLineChars = 4096;  // above any line limit a program asks for
constexpr const char* kKeywords[] = {"lastuser_path", "sysop", "colour",   "multitasker", "charset",
                                     "inactivity",    "log",   "lastread", "titles"};
constexpr int kKeywordCount = sizeof kKeywords / sizeof kKeywords[0];

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool same_word_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    }
    return *a == *b;
}

const char* skip_white(const char* text) {
    while (is_white(*text)) text++;
    return text;
}

const char* skip_word(const char* text) {
    while (*text != '\0' && !is_white(*text)) text++;
    return text;
}

bool only_white(const char* line) {
    return *skip_white(line) == '\0';
}

// Reads one line of at most `limit` characters into `line`; the rest of a longer line is
// skipped up to its end.  Returns 0 at the end of the file with nothing read.
int read_line(TextFile* text, char* line, int limit) {
    int count = 0;
    int c = text_getc(text);
    if (c == EOF) return 0;
    while (c != EOF && c != '\n' && count < limit) {
        line[count++] = static_cast<char>(c);
        if (count < limit) c = text_getc(text);
    }
    if (count == limit) {
        do c = text_getc(text);
        while (c != EOF && c != '\n');
    }
    line[count] = '\0';
    return 1;
}

}  // namespace

int visit_control_lines(const char* file_name, int line_chars, ControlLineVisitor visit,
                        void* context) {
    FILE* file = fopen(file_name, "rb");
    if (file == nullptr) return 0;
    if (line_chars > kMaxLineChars) line_chars = kMaxLineChars;
    static char line[kMaxLineChars + 1];
    TextFile text = {file, 0};
    for (int number = 1; read_line(&text, line, line_chars); number++) {
        if (line[0] == '\0' || line[0] == ';' || only_white(line)) continue;
        visit(line, number, context);
    }
    fclose(file);
    return 1;
}

void read_control_lines(const char* file_name, int line_chars, ControlLineHandler handler) {
    auto pass_on = [](char* line, int, void* context) {
        (*static_cast<ControlLineHandler*>(context))(line);
    };
    if (!visit_control_lines(file_name, line_chars, pass_on, &handler)) {
        usage_exit("Trouble opening the control file 'KOV.CTL'.");
    }
}

void control_line_word(const char* line, int n, char* word, size_t word_capacity) {
    const char* start = skip_white(line);
    for (int i = 1; i < n && *start != '\0'; i++) start = skip_white(skip_word(start));
    size_t length = static_cast<size_t>(skip_word(start) - start);
    if (length >= word_capacity) length = word_capacity - 1;
    memcpy(word, start, length);
    word[length] = '\0';
}

int control_keyword_of(const char* line, char* word, size_t word_capacity) {
    control_line_word(line, 1, word, word_capacity);
    for (int i = 0; i < kKeywordCount; i++) {
        if (same_word_ignoring_case(word, kKeywords[i])) return i;
    }
    return -1;
}

ControlKeyword control_line_keyword(const char* line, char* word, size_t word_capacity) {
    int keyword = control_keyword_of(line, word, word_capacity);
    if (keyword < 0) usage_exit("Unknown key word '%s' in KOV.CTL", word);
    return static_cast<ControlKeyword>(keyword);
}

void control_sysop_value(const char* line, char* name, size_t name_capacity) {
    // White space is skipped the way the keyword was found, so a tab before the keyword
    // does not eat into the name.
    const char* value = skip_white(skip_word(skip_white(line)));
    snprintf(name, name_capacity, "%s", value);
}

long long control_inactivity_minutes(const char* value) {
    long long minutes = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9' && minutes <= kMaxInactivityMinutes; p++) {
        minutes = minutes * 10 + (*p - '0');
    }
    if (p == value || *p != '\0' || minutes > kMaxInactivityMinutes) return -1;
    return minutes;
}

void strip_leading_blanks(char* text) {
    size_t blanks = 0;
    while (text[blanks] == ' ') blanks++;
    if (blanks > 0) memmove(text, text + blanks, strlen(text + blanks) + 1);
}

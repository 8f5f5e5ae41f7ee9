// Reading the import text file line by line.
//
// The file is opened in binary mode and read the way a text-mode stream of the format's home
// system reads it: a CR directly followed by LF is one newline, a 0x1A byte ends the file for
// good, and every other byte, 0xFF included, is text.  Only the first 79 characters of a line
// are kept; the rest up to the newline is read and dropped.
#include <cstdio>

#include "import/import.h"

namespace {

constexpr int kEndOfFileMark = 0x1A;

// The next character in text mode, or EOF once the file (or its 0x1A mark) has ended.
int read_text_char(ImportReader *reader) {
    if (reader->ended) return EOF;
    int c = std::getc(reader->file);
    if (c == EOF || c == kEndOfFileMark) {
        reader->ended = 1;
        return EOF;
    }
    if (c != '\r') return c;
    int after = std::getc(reader->file);
    if (after == '\n') return '\n';
    if (after != EOF) std::ungetc(after, reader->file);
    return '\r';
}

}  // namespace

int read_import_line() {
    ImportReader *reader = &import_state.input;
    char *line = import_state.line;
    int c = read_text_char(reader);
    if (c == EOF) {
        line[0] = '\0';
        return 0;
    }
    int kept = 0;
    while (c != EOF && c != '\n') {
        if (kept < kImportLineReadBytes) line[kept++] = static_cast<char>(c);
        c = read_text_char(reader);
    }
    line[kept] = '\0';
    return 1;
}

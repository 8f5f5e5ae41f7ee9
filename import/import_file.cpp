// Reading the import text file line by line.
//
// The file is opened in binary mode and read the way a text-mode stream of the format's home
// system reads it: a CR directly followed by LF is one newline, a 0x1A byte ends the file for
// good, and every other byte, 0xFF included, is text.  Only the first 79 characters of a line
// are kept; the rest up to the newline is read and dropped.
// The bytes come from the file in large blocks (one read per block, no per-character call);
// a CR LF may be split between two blocks, so a CR at a block's end looks at the next block.
#include <cstdio>
#include <cstring>

#include "import/import.h"

namespace {

constexpr unsigned char kEndOfFileMark = 0x1A;

// 1 when the block holds a byte to take, reading the next block when it is used up.
bool have_byte(ImportReader *reader) {
    if (reader->block_at < reader->block_end) return true;
    if (reader->ended) return false;
    reader->block_at = 0;
    reader->block_end = std::fread(reader->block, 1, sizeof reader->block, reader->file);
    return reader->block_end > 0;
}

// The next character in text mode, or EOF once the file (or its 0x1A mark) has ended.
int read_text_char(ImportReader *reader) {
    if (reader->ended || !have_byte(reader)) {
        reader->ended = 1;
        return EOF;
    }
    unsigned char c = reader->block[reader->block_at++];
    if (c == kEndOfFileMark) {
        reader->ended = 1;
        return EOF;
    }
    if (c != '\r') return c;
    if (have_byte(reader) && reader->block[reader->block_at] == '\n') {
        reader->block_at++;
        return '\n';
    }
    return '\r';
}

// Where the run of plain text bytes (no CR, LF or 0x1A) starting at `from` ends in the block:
// the first LF, then the first CR or end mark before it.
size_t plain_run_end(const ImportReader *reader, size_t from) {
    const unsigned char *start = reader->block + from;
    size_t length = reader->block_end - from;
    for (int stop : {int{'\n'}, int{'\r'}, int{kEndOfFileMark}}) {
        const void *found = std::memchr(start, stop, length);
        if (found != nullptr) {
            length = static_cast<size_t>(static_cast<const unsigned char *>(found) - start);
        }
    }
    return from + length;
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
        // The plain bytes that follow are taken straight from the block.
        size_t end = plain_run_end(reader, reader->block_at);
        size_t run = end - reader->block_at;
        size_t room = static_cast<size_t>(kImportLineReadBytes - kept);
        size_t copied = run < room ? run : room;
        std::memcpy(line + kept, reader->block + reader->block_at, copied);
        kept += static_cast<int>(copied);
        reader->block_at = end;
        c = read_text_char(reader);
    }
    line[kept] = '\0';
    return 1;
}

// Reading the import text file line by line.
//
// The file is opened in binary mode and read the way a text-mode stream of the format's home
// system reads it: a CR directly followed by LF is one newline, a 0x1A byte ends the file for
// good, and every other byte, 0xFF included, is text.  Only the first 79 characters of a line
// are kept; the rest up to the newline is read and dropped.
// The bytes come from the file in large blocks (one read per block, no per-character call);
// a CR LF may be split between two blocks, so a CR at a block's end looks at the next block.
// Each block is searched for its CR, 0x1A and zero bytes only as far as the reading has
// come to them, so a line of plain text costs one search for its LF.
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
    reader->next_cr = reader->next_end_mark = reader->next_zero = kNotLooked;
    ++reader->blocks_read;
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

// The place of the first `byte` at or after `from` in the block (block_end when none),
// searched for only when the place found last time lies before `from`.
size_t next_of(const ImportReader *reader, size_t from, int byte, size_t *found) {
    if (*found != kNotLooked && *found >= from) return *found;
    const void *p = std::memchr(reader->block + from, byte, reader->block_end - from);
    *found = p != nullptr
                 ? static_cast<size_t>(static_cast<const unsigned char *>(p) - reader->block)
                 : reader->block_end;
    return *found;
}

// Where the run of plain text bytes (no CR, LF or 0x1A) starting at `from` ends in the block:
// the first LF, CR or end mark.
size_t plain_run_end(ImportReader *reader, size_t from) {
    size_t limit = next_of(reader, from, '\r', &reader->next_cr);
    size_t mark = next_of(reader, from, kEndOfFileMark, &reader->next_end_mark);
    if (mark < limit) limit = mark;
    const void *lf = std::memchr(reader->block + from, '\n', limit - from);
    return lf != nullptr
               ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - reader->block)
               : limit;
}

}  // namespace

int read_import_line() {
    ImportReader *reader = &import_state.input;
    char *line = import_state.line;
    int c = read_text_char(reader);
    if (c == EOF) {
        line[0] = '\0';
        import_state.line_length = 0;
        return 0;
    }
    int kept = 0;
    bool zero = false;  // a zero byte was kept: the string ends there
    while (c != EOF && c != '\n') {
        if (kept < kImportLineReadBytes) {
            line[kept++] = static_cast<char>(c);
            zero = zero || c == 0;
        }
        // The plain bytes that follow are taken straight from the block.
        size_t end = plain_run_end(reader, reader->block_at);
        size_t run = end - reader->block_at;
        size_t room = static_cast<size_t>(kImportLineReadBytes - kept);
        size_t copied = run < room ? run : room;
        if (copied > 0 &&
            next_of(reader, reader->block_at, 0, &reader->next_zero) < reader->block_at + copied) {
            zero = true;
        }
        std::memcpy(line + kept, reader->block + reader->block_at, copied);
        kept += static_cast<int>(copied);
        reader->block_at = end;
        c = read_text_char(reader);
    }
    line[kept] = '\0';
    import_state.line_length = zero ? static_cast<int>(std::strlen(line)) : kept;
    return 1;
}

// Reading the import text file line by line.
//
// The file is opened in binary mode and read the way a text-mode stream of the format's home
// system reads it: a CR directly followed by LF is one newline, a 0x1A byte ends the file for
// good, and every other byte, 0xFF included, is text.  Only the first kImportLineReadBytes
// bytes of a line are kept (the conversion cuts them to 79 characters); the rest up to the
// newline is read and dropped.
//
// The bytes come from the file in large blocks (one read per block, no per-character call),
// and each line is found in one walk over its bytes there, a word (eight bytes) or four at a
// step: the walk stops at a byte only when it may end the line (LF, CR, 0x1A or zero, all
// below 0x1B) or, until the line has shown one, when it is from 0x80 up.  The same walk tells
// whether the line's text holds such a byte at all, so a plain 7-bit line goes to the store
// without a second look for its charset.  A CR LF may be split between two blocks, so a CR
// at a block's end looks at the next block.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/word_bytes.h"
#include "import/import.h"

namespace {

constexpr unsigned char kEndOfFileMark = 0x1A;
constexpr unsigned char kFirstHighByte = 0x80;
// Every byte that can end a line or its text (zero, LF, CR, 0x1A) lies below this.
constexpr unsigned char kLineByteLimit = kEndOfFileMark + 1;
constexpr uint32_t kLineBytes = (1u << 0) | (1u << '\n') | (1u << '\r') | (1u << kEndOfFileMark);
constexpr size_t kNoHighByte = SIZE_MAX;

bool is_line_byte(unsigned char c) {
    return c < kLineByteLimit && ((kLineBytes >> c) & 1u) != 0;
}

// 1 when the block holds a byte to take, reading the next block when it is used up.
bool have_byte(ImportReader *reader) {
    if (reader->block_at < reader->block_end) return true;
    if (reader->ended) return false;
    reader->block_at = 0;
    reader->block_end = std::fread(reader->block, 1, sizeof reader->block, reader->file);
    ++reader->blocks_read;
    return reader->block_end > 0;
}

// The flags of a word's bytes that end the run (or may: all below 0x1B) and, when asked for,
// of its bytes from 0x80 up.
uint64_t run_flags(uint64_t word, bool want_high) {
    return want_high ? word_bytes_below_or_high(word, kLineByteLimit)
                     : word_bytes_below(word, kLineByteLimit);
}

// True when one of the four words at `bytes` has a flag.
bool any_flag_in_four(const unsigned char *bytes, bool want_high) {
    const char *text = reinterpret_cast<const char *>(bytes);
    return (run_flags(word_at(text), want_high) | run_flags(word_at(text + kWordBytes), want_high) |
            run_flags(word_at(text + 2 * kWordBytes), want_high) |
            run_flags(word_at(text + 3 * kWordBytes), want_high)) != 0;
}

// Where the run of ordinary bytes (no zero, LF, CR or 0x1A) from `from` ends in the block: at
// the first such byte, else at the block's end.  *high_at is kNoHighByte when the caller asks
// for the run's first byte from 0x80 up, and is then set to its place if there is one; any
// other value means the caller knows already and words are not tested for high bytes.
// Thirty-two bytes a step while none needs a look, then a word a step to the flagged byte;
// the walk goes on just after it when it is no line byte.
size_t ordinary_run_end(const ImportReader *reader, size_t from, size_t *high_at) {
    constexpr size_t kFourWords = 4 * kWordBytes;
    const unsigned char *block = reader->block;
    const size_t end = reader->block_end;
    bool want_high = *high_at == kNoHighByte;
    size_t at = from;
    for (;;) {
        while (at + kFourWords <= end && !any_flag_in_four(block + at, want_high)) {
            at += kFourWords;
        }
        uint64_t flags = 0;
        while (at + kWordBytes <= end &&
               (flags = run_flags(word_at(reinterpret_cast<const char *>(block + at)),
                                  want_high)) == 0) {
            at += kWordBytes;
        }
        if (flags == 0) break;  // fewer than eight bytes left
        at += word_first_flagged(flags);
        const unsigned char c = block[at];
        if (c >= kFirstHighByte) {
            *high_at = at;
            want_high = false;
        } else if (is_line_byte(c)) {
            return at;
        }
        at++;
    }
    for (; at < end; at++) {
        const unsigned char c = block[at];
        if (c >= kFirstHighByte) {
            if (*high_at == kNoHighByte) *high_at = at;
        } else if (is_line_byte(c)) {
            return at;
        }
    }
    return end;
}

}  // namespace

int read_import_line() {
    ImportReader *reader = &import_state.input;
    char *line = import_state.line;
    import_state.line_high = 0;
    if (reader->ended || !have_byte(reader) || reader->block[reader->block_at] == kEndOfFileMark) {
        reader->ended = 1;
        line[0] = '\0';
        import_state.line_length = 0;
        return 0;
    }
    size_t kept = 0;
    bool zero = false;  // a zero byte was kept: the string ends there
    bool high = false;  // the string holds a byte from 0x80 up
    for (;;) {
        if (!have_byte(reader)) {
            reader->ended = 1;  // the last line, without a newline
            break;
        }
        const size_t from = reader->block_at;
        // Once the string is known to hold a high byte (or has ended), no run is asked for one.
        size_t high_at = high || zero ? from : kNoHighByte;
        const size_t end = ordinary_run_end(reader, from, &high_at);
        const size_t room = static_cast<size_t>(kImportLineReadBytes) - kept;
        const size_t copied = end - from < room ? end - from : room;
        std::memcpy(line + kept, reader->block + from, copied);
        kept += copied;
        if (!high && !zero && high_at < from + copied) high = true;
        reader->block_at = end;
        if (end == reader->block_end) continue;
        const unsigned char c = reader->block[reader->block_at++];
        if (c == '\n') break;
        if (c == kEndOfFileMark) {
            reader->ended = 1;
            break;
        }
        if (c == '\r' && have_byte(reader) && reader->block[reader->block_at] == '\n') {
            reader->block_at++;
            break;
        }
        // A lone CR and a zero byte are text.
        if (kept < static_cast<size_t>(kImportLineReadBytes)) {
            line[kept++] = static_cast<char>(c);
            zero = zero || c == 0;
        }
    }
    line[kept] = '\0';
    import_state.line_length = zero ? static_cast<int>(std::strlen(line)) : static_cast<int>(kept);
    import_state.line_high = high ? 1 : 0;
    return 1;
}

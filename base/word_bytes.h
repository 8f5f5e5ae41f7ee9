// Eight bytes at a time: tests on a word of text that tell whether any of its bytes needs a
// look of its own, so that a scan can step over plain runs a word at a time.  The tests are
// exact (no byte is missed, none is flagged that does not qualify) for limits up to 0x80.
// The flag words mark each such byte with its top bit; the lowest mark is always a byte that
// qualifies (word_first_flagged gives its place), marks above it may be false ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t kWordBytes = sizeof(uint64_t);

// The eight bytes at text, as one word.
inline uint64_t word_at(const char* text) {
    uint64_t word;
    memcpy(&word, text, kWordBytes);
    return word;
}

// True when a byte of the word is 0x80 or above.
inline bool word_has_high_byte(uint64_t word) {
    return (word & 0x8080808080808080ULL) != 0;
}

// The flags of the bytes below `limit` (at most 0x80).
inline uint64_t word_bytes_below(uint64_t word, unsigned char limit) {
    return (word - 0x0101010101010101ULL * limit) & ~word & 0x8080808080808080ULL;
}

// True when a byte of the word is below `limit` (at most 0x80).
inline bool word_has_byte_below(uint64_t word, unsigned char limit) {
    return word_bytes_below(word, limit) != 0;
}

// The flags of the bytes below `limit` (at most 0x80) and of those from 0x80 up.
inline uint64_t word_bytes_below_or_high(uint64_t word, unsigned char limit) {
    return ((word - 0x0101010101010101ULL * limit) | word) & 0x8080808080808080ULL;
}

// The place in the word's eight bytes (0 the first in memory) of its lowest flag; `flags`
// is not 0.  The first byte in memory is the word's lowest on the machines we build for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "word_first_flagged reads low bytes first");
inline size_t word_first_flagged(uint64_t flags) {
    return static_cast<size_t>(__builtin_ctzll(flags)) / 8;
}

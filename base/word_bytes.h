// Eight bytes at a time: tests on a word of text that tell whether any of its bytes needs a
// look of its own, so that a scan can step over plain runs a word at a time.  Both tests are
// exact (no byte is missed, none is flagged that does not qualify) for limits up to 0x80.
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

// True when a byte of the word is below `limit` (at most 0x80).
inline bool word_has_byte_below(uint64_t word, unsigned char limit) {
    return ((word - 0x0101010101010101ULL * limit) & ~word & 0x8080808080808080ULL) != 0;
}

// The caller's character set: the stored files always hold code page 437, and a caller whose
// terminal speaks UTF-8 gets every byte from 0x80 up as the UTF-8 form of its code page 437
// character, while what that caller types in UTF-8 comes back as code page 437 ('?' where
// code page 437 has no such character).  Bytes below 0x80 are the same in both sets.
// Invariants: the decoder never yields more keys than it was given bytes, plus one for a
// sequence left unfinished by the byte that broke it; it holds no byte back once a
// sequence is complete or broken.
#pragma once

#include <cstddef>
#include <cstdint>

// The `charset` values of kov.ctl.
enum CallerCharset {
    kCharsetCp437 = 0,  // bytes as written (the default)
    kCharsetUtf8 = 1,   // the caller's terminal speaks UTF-8
    kCharsetAuto = 2,   // asked of the caller's terminal once at start
};

constexpr size_t kUtf8MaxBytes = 3;  // the longest UTF-8 form of a code page 437 character
constexpr uint8_t kNoCp437Character = '?';

// The charset named by a kov.ctl value ("cp437", "utf8", "auto", without regard to the case
// of A to Z); -1 for any other text.
int charset_from_name(const char* name);

// The Unicode code point of a code page 437 byte from 0x80 up.
uint32_t cp437_to_unicode(uint8_t byte);

// The code page 437 byte of a code point: itself below 0x80, its table place from 0x80 up,
// kNoCp437Character when code page 437 has none.
uint8_t unicode_to_cp437(uint32_t code_point);

// The UTF-8 form of a code page 437 byte into `out` (room for kUtf8MaxBytes); returns its
// length.  A byte below 0x80 stands for itself.
size_t cp437_to_utf8(uint8_t byte, uint8_t* out);

// Where a UTF-8 byte stream stands between two bytes.
struct Utf8Decoder {
    int needed;           // continuation bytes still to come in this sequence
    uint32_t code_point;  // the bits gathered so far
    uint32_t lowest;      // the lowest code point a sequence of this length may encode
};

// Feeds one byte; the code page 437 keys it completes go to `out` (room for 2).  Returns
// how many: 0 inside a sequence, 1 mostly, 2 when the byte broke an unfinished sequence
// ('?' for it) and then stands on its own.
int utf8_decode(Utf8Decoder* decoder, uint8_t byte, uint8_t* out);

// 1 when the locale the environment names for character types (LC_ALL, LC_CTYPE, LANG)
// uses UTF-8.  The program's own locale is left as it is.
int environment_locale_is_utf8();

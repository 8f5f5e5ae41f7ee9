// The bulletin record of the data file (layout in store/layout.h): its header
// fields and their encoding.  The programs read records through the windowed
// reader of store/data_file.h; the tests and the data-file fuzz target hold it
// to a plain stdio reading of their own (tests/support/stdio_reader.h).
//
// The data file is only appended to; a record is found only through the index
// entry that holds its offset.
#pragma once

#include <cstdint>

#include "store/layout.h"

// In memory: the header's fields.  Text fields hold the file's bytes exactly
// (NUL padded, no NUL when full); use the accessors below to read them.
struct BulletinHeader {
    int16_t line_count;
    char title[kBulletinTitleSize];
    char author[kBulletinAuthorSize];
};

// --- Header fields ---
// Empties the header: line_count 0, both text fields all NUL.
void bulletin_header_clear(BulletinHeader* h);
// Bounded copies as a strncpy of the field's width: at most the width of
// characters, the rest of the field NUL.
void bulletin_set_title(BulletinHeader* h, const char* title);
void bulletin_set_author(BulletinHeader* h, const char* author);
// Copies a field's value (up to its first NUL, or the whole field) into out,
// always NUL-terminated, cut to out_size - 1.  Sizes of 76 and 42 take any value.
void bulletin_get_title(const BulletinHeader* h, char* out, int out_size);
void bulletin_get_author(const BulletinHeader* h, char* out, int out_size);

// --- Encoding, 118 little-endian bytes ---
void bulletin_header_encode(const BulletinHeader* h, uint8_t out[kBulletinHeaderSize]);
void bulletin_header_decode(const uint8_t in[kBulletinHeaderSize], BulletinHeader* h);

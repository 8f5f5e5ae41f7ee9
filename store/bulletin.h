// The bulletin record of the data file (layout in store/layout.h): its header
// fields and their encoding, and the plain stdio reading of a record.  The
// programs read through the windowed reader of store/data_file.h, which gives
// the same headers and lines; the tests and the data-file fuzz target hold it to
// these stdio steps.
//
// The data file is only appended to; a record is found only through the index
// entry that holds its offset.  Nothing in a record is trusted by these
// readers: a short header, fewer lines than line_count or a line longer than
// the reader's buffer are reported through the return values, never read past.
#pragma once

#include <cstdint>
#include <cstdio>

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

// --- Reading (readers) ---
// Opens the data file for reading in binary mode; nullptr when it cannot be opened.
FILE* bulletin_open_read(const char* path);
// Seeks to offset and reads the 118-byte header.  Returns 1, or 0 when the
// offset is negative, the seek fails or fewer than 118 bytes come back (the
// header is then left cleared).
int bulletin_read_header(FILE* f, int32_t offset, BulletinHeader* h);
// Reads one line as the readers do: at most buffer_size - 1 bytes, stopping
// after a line feed, which stays in the text; the text is NUL-terminated.
// With the 90-byte buffer a line of 88 characters comes back whole; a longer
// one comes back in pieces.  Returns the number of bytes read (NUL bytes of
// the file included), 0 at the end of the file or on a read error.
int bulletin_read_line(FILE* f, char* buffer, int buffer_size);

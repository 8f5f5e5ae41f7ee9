// The tests' stdio writers of data-file records (tests/support/stdio_records.cpp), and their
// readers (tests/support/stdio_reader.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/bulletin.h"
#include "tests/support/stdio_reader.h"

// Opens the data file for appending in binary mode, creating it; nullptr on failure.
FILE* bulletin_open_append(const char* path);
// Seeks to the end and gives the offset the next record will have.  Returns 1,
// or 0 when the position cannot be had or does not fit a 32-bit offset.
int bulletin_end_offset(FILE* f, int32_t* offset);
// Writes the 118 header bytes in one write at the end of the file.  Returns 1 or 0.
int bulletin_write_header(FILE* f, const BulletinHeader* h);
// Writes one line at the end of the file: its characters (up to the NUL) and a
// line feed.  The text must hold no line feed and, for the readers, at most 88
// characters.  Returns 1 or 0.
int bulletin_write_line(FILE* f, const char* text);
// The whole append of one record: end offset, header with line_count set to
// count, then the lines.  Sets *offset to the record's offset.  Returns 1 or 0.
int bulletin_append(FILE* f, BulletinHeader* h, const char* const* lines, int count,
                    int32_t* offset);

// The record-by-record copy a byte at a time, the oracle of the store's windowed copier
// (bulletin_reader_copy): 1 whole (ok, *whole true), 0 cut short (ok, *whole false: what there
// was is copied), -1 when the header cannot be read or a write fails (not ok).
int bulletin_copy_record(FILE* from, int32_t offset, FILE* to, int32_t* new_offset);

// The bulletin record: header encoding and bounded field copies.  Nothing here
// reads past a caller's buffer.  The data file itself is read through the
// windowed reader (store/data_file.h).
#include "store/bulletin.h"

#include <climits>
#include <cstring>

namespace {

// Scanning stops at width, so text may be longer than the field; an 80-character title keeps its
// first 75, and the padding length is then 0.
void set_field(char* field, int width, const char* text) {
    size_t length = strnlen(text, (size_t)width);
    memcpy(field, text, length);
    // Encoding copies the field at full width, so bytes left from a longer earlier value would
    // otherwise reach the file.
    memset(field + length, 0, (size_t)width - length);
}

void get_field(const char* field, int width, char* out, int out_size) {
    // Leaves out untouched; a size of 0 would also wrap the unsigned limit below.
    if (out_size <= 0) return;
    size_t length = strnlen(field, (size_t)width);
    // Keeps room for the NUL: with out_size 10, a full title gives 9 characters and the NUL at
    // out[9].
    if (length > (size_t)out_size - 1) length = (size_t)out_size - 1;
    memcpy(out, field, length);
    out[length] = '\0';
}

}  // namespace

// bulletin_reader_header calls this first, so a failed read leaves an empty header.
void bulletin_header_clear(BulletinHeader* h) {
    h->line_count = 0;
    memset(h->title, 0, sizeof h->title);
    memset(h->author, 0, sizeof h->author);
}

void bulletin_set_title(BulletinHeader* h, const char* title) {
    set_field(h->title, kBulletinTitleSize, title);
}

void bulletin_set_author(BulletinHeader* h, const char* author) {
    set_field(h->author, kBulletinAuthorSize, author);
}

void bulletin_get_title(const BulletinHeader* h, char* out, int out_size) {
    get_field(h->title, kBulletinTitleSize, out, out_size);
}

void bulletin_get_author(const BulletinHeader* h, char* out, int out_size) {
    get_field(h->author, kBulletinAuthorSize, out, out_size);
}

void bulletin_header_encode(const BulletinHeader* h, uint8_t out[kBulletinHeaderSize]) {
    put_le16(out + kBulletinLineCountOffset, h->line_count);
    memcpy(out + kBulletinTitleOffset, h->title, kBulletinTitleSize);
    memcpy(out + kBulletinAuthorOffset, h->author, kBulletinAuthorSize);
}

// A negative line_count passes through unchecked; bulletin_reader_extent reports it as
// kRecordNegativeCount.
void bulletin_header_decode(const uint8_t in[kBulletinHeaderSize], BulletinHeader* h) {
    h->line_count = get_le16(in + kBulletinLineCountOffset);
    memcpy(h->title, in + kBulletinTitleOffset, kBulletinTitleSize);
    memcpy(h->author, in + kBulletinAuthorOffset, kBulletinAuthorSize);
}

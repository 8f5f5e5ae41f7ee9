// The bulletin record: header encoding, bounded field copies, and the plain
// stdio reading of a record.  Records are trusted as found only as
// far as the bytes go: nothing here reads past what the file holds or past a
// caller's buffer.
#include "store/bulletin.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "store/durable.h"

namespace {

void set_field(char* field, int width, const char* text) {
    size_t length = strnlen(text, (size_t)width);
    memcpy(field, text, length);
    memset(field + length, 0, (size_t)width - length);
}

void get_field(const char* field, int width, char* out, int out_size) {
    if (out_size <= 0) return;
    size_t length = strnlen(field, (size_t)width);
    if (length > (size_t)out_size - 1) length = (size_t)out_size - 1;
    memcpy(out, field, length);
    out[length] = '\0';
}

}  // namespace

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

void bulletin_header_decode(const uint8_t in[kBulletinHeaderSize], BulletinHeader* h) {
    h->line_count = get_le16(in + kBulletinLineCountOffset);
    memcpy(h->title, in + kBulletinTitleOffset, kBulletinTitleSize);
    memcpy(h->author, in + kBulletinAuthorOffset, kBulletinAuthorSize);
}

// Through open_regular, so that a data file that is a FIFO or a device is refused at once.
FILE* bulletin_open_read(const char* path) {
    int fd = open_regular(path, O_RDONLY);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (fd >= 0 && !f) close(fd);
    return f;
}

int bulletin_read_header(FILE* f, int32_t offset, BulletinHeader* h) {
    bulletin_header_clear(h);
    if (offset < 0 || fseek(f, offset, SEEK_SET) != 0) return 0;
    uint8_t bytes[kBulletinHeaderSize];
    if (fread(bytes, 1, sizeof bytes, f) != sizeof bytes) return 0;
    bulletin_header_decode(bytes, h);
    return 1;
}

int bulletin_read_line(FILE* f, char* buffer, int buffer_size) {
    if (buffer_size <= 0) return 0;
    int length = 0;
    while (length < buffer_size - 1) {
        int c = getc(f);
        if (c == EOF) break;
        buffer[length++] = (char)c;
        if (c == kBulletinLineEnd) break;
    }
    buffer[length] = '\0';
    return length;
}

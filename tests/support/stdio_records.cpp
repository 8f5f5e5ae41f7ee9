// The tests' stdio writers of data-file records, for building fixtures: the programs write
// records only through the store's appender (store/data_file.h).
#include "tests/support/stdio_records.h"

#include <unistd.h>

#include <cstring>

#include "store/durable.h"

FILE* bulletin_open_append(const char* path) {
    int fd = open_data_file_for_append(path);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "ab");
    if (fd >= 0 && !f) close(fd);
    return f;
}

int bulletin_end_offset(FILE* f, int32_t* offset) {
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    long end = ftell(f);
    // Offsets are 32-bit in the index; a record past that could not be found.
    if (end < 0 || end > INT32_MAX) return 0;
    *offset = (int32_t)end;
    return 1;
}

int bulletin_write_header(FILE* f, const BulletinHeader* h) {
    uint8_t bytes[kBulletinHeaderSize];
    bulletin_header_encode(h, bytes);
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    return fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes ? 1 : 0;
}

int bulletin_write_line(FILE* f, const char* text) {
    size_t length = strlen(text);
    if (fwrite(text, 1, length, f) != length) return 0;
    return putc(kBulletinLineEnd, f) == EOF ? 0 : 1;
}

int bulletin_append(FILE* f, BulletinHeader* h, const char* const* lines, int count,
                    int32_t* offset) {
    if (count < 0 || count > INT16_MAX) return 0;
    if (!bulletin_end_offset(f, offset)) return 0;
    h->line_count = (int16_t)count;
    if (!bulletin_write_header(f, h)) return 0;
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    for (int i = 0; i < count; i++) {
        if (!bulletin_write_line(f, lines[i])) return 0;
    }
    return fflush(f) == 0 ? 1 : 0;
}

namespace {

// Copies one line up to and including its line feed, whatever its length.  Returns 1 when
// the line feed came, 0 at the end of the source, -1 when a write fails.
int copy_line(FILE* from, FILE* to) {
    int c;
    while ((c = getc(from)) != EOF) {
        if (putc(c, to) == EOF) return -1;
        if (c == kBulletinLineEnd) return 1;
    }
    return 0;
}

}  // namespace

int bulletin_copy_record(FILE* from, int32_t offset, FILE* to, int32_t* new_offset) {
    BulletinHeader h;
    if (!bulletin_read_header(from, offset, &h)) return -1;
    if (!bulletin_end_offset(to, new_offset)) return -1;
    if (!bulletin_write_header(to, &h)) return -1;
    for (int i = 0; i < h.line_count; i++) {
        int copied = copy_line(from, to);
        if (copied < 0) return -1;
        if (copied == 0) return 0;
    }
    return 1;
}

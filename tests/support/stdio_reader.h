// The tests' plain stdio reading of data-file records, a byte at a time: what the store's
// windowed reader (store/data_file.h) is held to.  Header-only, so that a fuzz target uses it
// as the tests do.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "store/bulletin.h"
#include "store/durable.h"

// bulletin_open_read: the data file opened for reading in binary mode (a FIFO or a device is
// refused); nullptr when it cannot be opened.
// bulletin_read_header: seeks to offset and reads the 118-byte header.  Returns 1, or 0 when
// the offset is negative, the seek fails or fewer than 118 bytes come back (the header is
// then left cleared).
// bulletin_read_line: one line as the door's readers see it: at most buffer_size - 1 bytes,
// stopping after a line feed, which stays in the text; the text is NUL-terminated.  With the
// 90-byte buffer a line of 88 characters comes back whole; a longer one in pieces.  Returns
// the number of bytes read (NUL bytes of the file included), 0 at the end of the file or on a
// read error.

inline FILE* bulletin_open_read(const char* path) {
    int fd = open_regular(path, O_RDONLY);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (fd >= 0 && !f) close(fd);
    return f;
}

inline int bulletin_read_header(FILE* f, int32_t offset, BulletinHeader* h) {
    bulletin_header_clear(h);
    if (offset < 0 || fseek(f, offset, SEEK_SET) != 0) return 0;
    uint8_t bytes[kBulletinHeaderSize];
    if (fread(bytes, 1, sizeof bytes, f) != sizeof bytes) return 0;
    bulletin_header_decode(bytes, h);
    return 1;
}

inline int bulletin_read_line(FILE* f, char* buffer, int buffer_size) {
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

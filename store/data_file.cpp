// Buffered appending and windowed reading of the data file (store/data_file.h).
//
// Appender: the buffer always holds whole bytes of records that follow
// file_end; a failed write cuts the file back to file_end, so the file never
// keeps a part of a block that was not written whole.
// Reader: window[0 .. window_length) are the file's bytes from window_at,
// as read by one pread; every read is served from it or refills it.
#include "store/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/env.h"
#include "store/durable.h"

uint64_t data_file_fail_read = 0;
uint64_t data_file_reads = 0;

namespace {

// A backward walk asks for ever lower offsets: a refill for an offset below
// the window keeps this much room above it for the record's lines.
constexpr int kBackwardRoom = 4096;

// A failed block leaves nothing of itself behind.
bool write_block(BulletinAppender* a, const uint8_t* bytes, int64_t count) {
    if (env_write_all(a->fd, bytes, (size_t)count)) {
        a->file_end += count;
        return true;
    }
    int saved = errno;
    if (env().truncate(a->fd, a->file_end) != 0) {
        // Nothing more can be done; the caller reports the write failure.
    }
    errno = saved;
    return false;
}

bool in_window(const BulletinReader* r, int64_t at, int need) {
    return at >= r->window_at && at + need <= r->window_at + r->window_length;
}

// Reads the window so that it starts at or before `at` and, if the file
// holds them, covers `need` bytes from there.
void refill(BulletinReader* r, int64_t at) {
    int64_t start = at;
    if (at < r->window_at && r->window_length > 0) {
        start = at + kBackwardRoom - kDataWindowSize;
        if (start < 0) start = 0;
    }
    int got = 0;
    while (got < kDataWindowSize) {
        bool fail = ++data_file_reads == data_file_fail_read;
        ssize_t n = fail ? (errno = EIO, -1)
                         : env().read_at(r->fd, r->window + got, (size_t)(kDataWindowSize - got),
                                         start + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) r->read_error = errno;
        if (n <= 0) break;
        got += (int)n;
    }
    r->window_at = start;
    r->window_length = got;
}

// Makes `need` bytes at `at` available; false when the file ends first.
bool ensure(BulletinReader* r, int64_t at, int need) {
    if (in_window(r, at, need)) return true;
    refill(r, at);
    return in_window(r, at, need);
}

// The bytes of the window from the reading position on; 0 at the end of the file.
int available(BulletinReader* r) {
    if (!in_window(r, r->position, 1)) refill(r, r->position);
    if (!in_window(r, r->position, 1)) return 0;
    return (int)(r->window_at + r->window_length - r->position);
}

const uint8_t* at_position(const BulletinReader* r) {
    return r->window + (r->position - r->window_at);
}

// The bytes from the reading position to the end of their line, its line feed included, as far
// as the window and `most` go: how many, 0 at the end of the file; *ended when they reach the
// line feed.  The reading position stays where it is.
int line_piece(BulletinReader* r, int most, bool* ended) {
    *ended = false;
    int n = available(r);
    if (n > most) n = most;
    if (n <= 0) return 0;
    const uint8_t* from = at_position(r);
    const void* end = memchr(from, kBulletinLineEnd, (size_t)n);
    if (!end) return n;
    *ended = true;
    return (int)((const uint8_t*)end - from) + 1;
}

// Moves the reading position past the rest of its line, however long, appending those bytes to
// `to` unless it is null.  Ok; *ended false when the file ends first; failed when a write fails.
StoreStatus pass_line(BulletinReader* r, BulletinAppender* to, bool* ended) {
    *ended = false;
    while (!*ended) {
        int n = line_piece(r, INT_MAX, ended);
        if (n == 0) return store_ok();
        if (to) {
            StoreStatus put = bulletin_appender_put(to, at_position(r), n);
            if (!put.ok()) return put;
        }
        r->position += n;
    }
    return store_ok();
}

// Reads count bytes at `at` into dest, each read counted as the window's are; false, with
// r->read_error set (EIO for a file that ends first), when they cannot all be had.
bool read_exactly(BulletinReader* r, int64_t at, uint8_t* dest, int count) {
    int got = 0;
    while (got < count) {
        bool fail = ++data_file_reads == data_file_fail_read;
        ssize_t n = fail ? (errno = EIO, -1)
                         : pread(r->fd, dest + got, (size_t)(count - got), (off_t)(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r->read_error = n < 0 ? errno : EIO;
            return false;
        }
        got += (int)n;
    }
    return true;
}

// Copies from *at towards end with copy_file_range, so that the bytes go from file to file in
// the kernel, in steps of kWriteBackStep with the write-back of each started.  The appender's
// buffer is empty.  Stops early, with *at where it stopped, when the kernel will not copy (files
// on two file systems, a file that is no regular one, an old kernel) or a call fails: the reads
// and writes that go on from there tell a read error from a write error.  Ok; failed for a
// failed read (the test hook: r->read_error EIO) or when the descriptor's appending flag cannot
// be put back (fcntl).
StoreStatus kernel_copy(BulletinReader* r, int64_t* at, int64_t end, BulletinAppender* to) {
    int flags = fcntl(to->fd, F_GETFL);
    if (flags < 0) return store_ok();
    // copy_file_range refuses a destination opened for appending; the bytes go at file_end,
    // which is the file's end, all the same.
    bool appending = (flags & O_APPEND) != 0;
    if (appending && fcntl(to->fd, F_SETFL, flags & ~O_APPEND) != 0) return store_ok();
    StoreStatus result = store_ok();
    while (*at < end) {
        if (++data_file_reads == data_file_fail_read) {
            r->read_error = EIO;
            result = store_failed(EIO);
            break;
        }
        int64_t step = end - *at < kWriteBackStep ? end - *at : kWriteBackStep;
        int64_t in = *at;
        int64_t out = to->file_end;
        ssize_t n = env().copy_range(r->fd, &in, to->fd, &out, (size_t)step);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        *at += n;
        to->file_end += n;
        bulletin_appender_start_write_back(to);
    }
    if (appending && fcntl(to->fd, F_SETFL, flags) != 0) return store_failed(errno);
    return result;
}

}  // namespace

StoreStatus bulletin_appender_open(BulletinAppender* a, const char* path) {
    a->used = 0;
    a->fd = open_data_file_for_append(path);
    if (a->fd < 0) return store_failed(errno);
    return bulletin_appender_attach(a, a->fd);
}

StoreStatus bulletin_appender_attach(BulletinAppender* a, int fd) {
    a->used = 0;
    a->fd = fd;
    struct stat st;
    if (fstat(a->fd, &st) != 0) {
        int error = errno;
        close(a->fd);
        a->fd = -1;
        return store_failed(error);
    }
    a->file_end = (int64_t)st.st_size;
    a->write_back_from = a->file_end;
    return store_ok();
}

StoreStatus bulletin_appender_offset(const BulletinAppender* a, int32_t* offset) {
    int64_t end = a->file_end + a->used;
    // Offsets are 32-bit in the index; a record past that could not be found.
    if (end > INT32_MAX) return store_refused();
    *offset = (int32_t)end;
    return store_ok();
}

StoreStatus bulletin_appender_put(BulletinAppender* a, const void* bytes, int count) {
    if (count <= 0) return store_ok();
    if (a->used + count > kDataBufferSize) {
        StoreStatus flushed = bulletin_appender_flush(a);
        if (!flushed.ok()) return flushed;
    }
    if (count >= kDataBufferSize) {
        return write_block(a, (const uint8_t*)bytes, count) ? store_ok() : store_failed(errno);
    }
    memcpy(a->buffer + a->used, bytes, (size_t)count);
    a->used += count;
    return store_ok();
}

StoreStatus bulletin_appender_add(BulletinAppender* a, BulletinHeader* h, const char* const* lines,
                                  int count, int32_t* offset, const int* lengths) {
    if (count < 0 || count > INT16_MAX) return store_refused();
    StoreStatus fits = bulletin_appender_offset(a, offset);
    if (!fits.ok()) return fits;
    h->line_count = (int16_t)count;
    uint8_t header[kBulletinHeaderSize];
    bulletin_header_encode(h, header);
    StoreStatus put = bulletin_appender_put(a, header, kBulletinHeaderSize);
    static const char kLineEnd = kBulletinLineEnd;
    for (int i = 0; put.ok() && i < count; i++) {
        int length = lengths ? lengths[i] : (int)strlen(lines[i]);
        if (a->used + length + 1 <= kDataBufferSize) {  // the usual case: room in the block
            memcpy(a->buffer + a->used, lines[i], (size_t)length);
            a->buffer[a->used + length] = (uint8_t)kLineEnd;
            a->used += length + 1;
            continue;
        }
        put = bulletin_appender_put(a, lines[i], length);
        if (put.ok()) put = bulletin_appender_put(a, &kLineEnd, 1);
    }
    return put;
}

StoreStatus bulletin_appender_flush(BulletinAppender* a) {
    int count = a->used;
    a->used = 0;
    return write_block(a, a->buffer, count) ? store_ok() : store_failed(errno);
}

StoreStatus bulletin_appender_cut(BulletinAppender* a, int64_t end) {
    a->used = 0;
    if (end < 0) return store_refused();
    if (end >= a->file_end) return store_ok();  // nothing of it reached the file
    if (env().truncate(a->fd, end) != 0) return store_failed(errno);
    a->file_end = end;
    return store_ok();
}

StoreStatus bulletin_appender_take_back(BulletinAppender* a, int64_t end) {
    if (end < 0) return store_refused();
    if (end >= a->file_end) {
        if (end < a->file_end + a->used) a->used = (int)(end - a->file_end);
        return store_ok();
    }
    a->used = 0;
    if (env().truncate(a->fd, end) != 0) return store_failed(errno);
    a->file_end = end;
    return store_ok();
}

void bulletin_appender_start_write_back(BulletinAppender* a) {
    if (a->write_back_from > a->file_end) a->write_back_from = a->file_end;  // cut back since
    if (a->file_end - a->write_back_from < kWriteBackStep) return;
    // Only a hint to the kernel: a failure here changes nothing the final sync does.
    (void)sync_file_range(a->fd, (off64_t)a->write_back_from,
                          (off64_t)(a->file_end - a->write_back_from), SYNC_FILE_RANGE_WRITE);
    a->write_back_from = a->file_end;
}

StoreStatus bulletin_appender_sync(BulletinAppender* a) {
    StoreStatus flushed = bulletin_appender_flush(a);
    if (!flushed.ok()) return flushed;
    return env().sync_data(a->fd) == 0 ? store_ok() : store_failed(errno);
}

StoreStatus bulletin_appender_close(BulletinAppender* a) {
    if (a->fd < 0) return store_refused();
    StoreStatus status = bulletin_appender_flush(a);
    if (close(a->fd) != 0 && status.ok()) status = store_failed(errno);
    a->fd = -1;
    return status;
}

StoreStatus bulletin_reader_open(BulletinReader* r, const char* path) {
    bulletin_reader_attach(r, open_regular(path, O_RDONLY));
    return r->fd >= 0 ? store_ok() : store_failed(errno);
}

void bulletin_reader_attach(BulletinReader* r, int fd) {
    r->window_at = 0;
    r->window_length = 0;
    r->position = 0;
    r->read_error = 0;
    r->fd = fd;
}

StoreStatus bulletin_reader_header(BulletinReader* r, int32_t offset, BulletinHeader* h) {
    bulletin_header_clear(h);
    if (offset < 0 || !ensure(r, offset, kBulletinHeaderSize)) return store_refused();
    bulletin_header_decode(r->window + (offset - r->window_at), h);
    r->position = (int64_t)offset + kBulletinHeaderSize;
    return store_ok();
}

int bulletin_reader_line(BulletinReader* r, char* buffer, int buffer_size) {
    if (buffer_size <= 0) return 0;
    int length = 0;
    bool ended = false;
    while (length < buffer_size - 1 && !ended) {
        int n = line_piece(r, buffer_size - 1 - length, &ended);
        if (n == 0) break;
        memcpy(buffer + length, at_position(r), (size_t)n);
        length += n;
        r->position += n;
    }
    buffer[length] = '\0';
    return length;
}

StoreStatus bulletin_reader_copy(BulletinReader* r, int32_t offset, BulletinAppender* to,
                                 int32_t* new_offset, bool* whole) {
    *whole = false;
    BulletinHeader h;
    StoreStatus status = bulletin_reader_header(r, offset, &h);
    if (status.ok()) status = bulletin_appender_offset(to, new_offset);
    if (status.ok()) {
        status =
            bulletin_appender_put(to, r->window + (offset - r->window_at), kBulletinHeaderSize);
    }
    bool ended = true;
    for (int i = 0; status.ok() && ended && i < h.line_count; i++) {
        status = pass_line(r, to, &ended);
    }
    *whole = status.ok() && ended;
    return status;
}

StoreStatus bulletin_reader_copy_range(BulletinReader* r, int64_t from, int64_t end,
                                       BulletinAppender* to) {
    if (end <= from) return store_ok();
    if (end - from < kDataBufferSize && in_window(r, from, (int)(end - from))) {
        return bulletin_appender_put(to, r->window + (from - r->window_at), (int)(end - from));
    }
    if (end - from >= kDataBufferSize) {
        StoreStatus copied = bulletin_appender_flush(to);
        if (copied.ok()) copied = kernel_copy(r, &from, end, to);
        if (!copied.ok()) return copied;
    }
    // What the kernel did not copy, and a short run the window no longer holds: read into the
    // appender's buffer behind what it holds, written as it fills.
    while (from < end) {
        int piece = end - from < kDataBufferSize ? (int)(end - from) : kDataBufferSize;
        if (to->used + piece > kDataBufferSize) {
            StoreStatus flushed = bulletin_appender_flush(to);
            if (!flushed.ok()) return flushed;
        }
        if (!read_exactly(r, from, to->buffer + to->used, piece)) {
            return store_failed(r->read_error);
        }
        to->used += piece;
        from += piece;
    }
    return store_ok();
}

void bulletin_reader_close(BulletinReader* r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
}

int64_t bulletin_reader_file_size(const BulletinReader* r) {
    struct stat st;
    if (r->fd < 0 || fstat(r->fd, &st) != 0) return -1;
    return (int64_t)st.st_size;
}

int bulletin_reader_extent(BulletinReader* r, int64_t offset, RecordExtent* x) {
    *x = {kRecordNoHeader, offset, 0, 0};
    BulletinHeader h;
    if (offset > INT32_MAX || !bulletin_reader_header(r, (int32_t)offset, &h).ok()) {
        return x->state;
    }
    x->line_count = h.line_count;
    if (h.line_count < 0) return x->state = kRecordNegativeCount;
    for (int i = 0; i < h.line_count; i++) {
        bool ended = false;
        // Without an appender nothing is written, so nothing can fail.
        (void)pass_line(r, nullptr, &ended);
        if (!ended) {
            x->missing_line = i + 1;
            return x->state = kRecordCutShort;
        }
    }
    x->end = r->position;
    return x->state = kRecordWhole;
}

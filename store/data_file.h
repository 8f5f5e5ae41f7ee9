// Buffered access to the data file: an appender that keeps the file's end
// offset in memory and writes records in large blocks, a reader that serves
// headers and lines from a window of the file read with one pread, and on that
// reader the one reading of where a record ends, which the check and the
// repair share.  The bytes that reach the file are exactly the record layout
// of store/layout.h, as a plain stdio writer would write it; only the number of
// system calls differs.
//
// The appender's end offset is right only while no other process appends:
// writers hold the database's exclusive lock for as long as an appender is
// open.  Records are in the file once bulletin_appender_flush (or _sync,
// _close) has returned ok; until then they may sit in the buffer.
//
// Every call that can fail gives a StoreStatus (store/status.h): refused when
// its precondition did not hold and nothing was done, failed with the errno of
// the system call that failed.
#pragma once

#include <cstdint>

#include "store/bulletin.h"
#include "store/status.h"

constexpr int kDataBufferSize = 64 * 1024;
constexpr int kDataWindowSize = 128 * 1024;

struct BulletinAppender {
    int fd;                   // -1 when closed
    int64_t file_end;         // bytes the file holds (all that was flushed)
    int used;                 // bytes waiting in buffer, to go at file_end
    int64_t write_back_from;  // where the file's write-back has not been started yet
    uint8_t buffer[kDataBufferSize];
};

// Bytes written past write_back_from before a bulk writer starts their write-back.
constexpr int64_t kWriteBackStep = 4 << 20;

// Opens (creating) the data file for appending.  Failed (open_data_file_for_append, or the
// fstat for its size).
StoreStatus bulletin_appender_open(BulletinAppender* a, const char* path);
// The same for a descriptor already open for writing at the end, which the
// appender then owns (closed even when it fails).
StoreStatus bulletin_appender_attach(BulletinAppender* a, int fd);
// The offset the next record will have, with no system call.  Refused when it
// does not fit a 32-bit offset.
StoreStatus bulletin_appender_offset(const BulletinAppender* a, int32_t* offset);
// Appends bytes as they are.  Failed when a write failed (see _flush).
StoreStatus bulletin_appender_put(BulletinAppender* a, const void* bytes, int count);
// Appends one record: the header with line_count set to count, then each
// line and a line feed.  Sets *offset to its offset.  `lengths`, when given,
// holds each line's strlen.  Refused (nothing appended) for a count a header
// cannot hold or an offset past 32 bits; failed as _put.
StoreStatus bulletin_appender_add(BulletinAppender* a, BulletinHeader* h, const char* const* lines,
                                  int count, int32_t* offset, const int* lengths = nullptr);
// Writes what the buffer holds.  Failed (write) after the file has been cut
// back to its last whole block (file_end), so that no part of a buffered
// record stays in it; the buffer is then empty.
StoreStatus bulletin_appender_flush(BulletinAppender* a);
// Drops what the buffer holds and cuts the file back to `end` (at most
// file_end), as a writer does to take back records that were not written
// whole: a block boundary need not be a record boundary.  Refused for an end
// below 0; failed (ftruncate) when the file cannot be cut.
StoreStatus bulletin_appender_cut(BulletinAppender* a, int64_t end);
// Takes back everything from `end` on, buffered or in the file, and keeps
// what comes before it, as a copier does with a record found cut short.
// Refused and failed as _cut.
StoreStatus bulletin_appender_take_back(BulletinAppender* a, int64_t end);
// For a writer of many records: once kWriteBackStep bytes have reached the file since the
// last start, starts the disk's writing of them (sync_file_range, not waiting), so that the
// sync at the end finds little left to write.  Durability is unchanged: only the sync makes
// the records durable.  Costs no system call between the steps.
void bulletin_appender_start_write_back(BulletinAppender* a);
// Flushes and makes the file's data durable.  Failed (write, or fdatasync).
StoreStatus bulletin_appender_sync(BulletinAppender* a);
// Flushes and closes.  Refused when it is closed already; failed (write, or close).
StoreStatus bulletin_appender_close(BulletinAppender* a);

struct BulletinReader {
    int fd = -1;        // -1 when closed
    int64_t window_at;  // file offset of window[0]
    int window_length;  // bytes valid in window
    int64_t position;   // where the next line is read
    // errno of a read that failed (the window then ends where it failed), 0 when none has:
    // a copier must tell a file that ends from one that cannot be read.
    int read_error;
    uint8_t window[kDataWindowSize];
};

// Test hook: when nonzero, the reader's read of the file whose number (every reader's reads
// counted from 1 in data_file_reads) equals it fails with EIO, as a bad sector would.
extern uint64_t data_file_fail_read;
extern uint64_t data_file_reads;

// Opens the data file for reading; failed (open, or EINVAL for a name that is no regular file)
// when it cannot be opened, with r->fd -1.
StoreStatus bulletin_reader_open(BulletinReader* r, const char* path);
// The same for a descriptor already open for reading, which the reader owns.
void bulletin_reader_attach(BulletinReader* r, int fd);
// The 118 header bytes at offset.  Refused (header cleared) when the offset is
// negative or the file ends first (r->read_error tells a read that failed).  The
// next line read is the one after the header.
StoreStatus bulletin_reader_header(BulletinReader* r, int32_t offset, BulletinHeader* h);
// One line: at most buffer_size - 1 bytes up to and including a line feed,
// NUL-terminated; the number of bytes (NULs of the file included), 0 at the end
// of the file.
int bulletin_reader_line(BulletinReader* r, char* buffer, int buffer_size);
// Copies the record at offset to the end of the appender, byte for byte (the header as read,
// then line_count lines, each up to and including its line feed whatever its length).  Ok with
// *whole true, or with *whole false when the record is cut short (what there was is appended);
// refused when no header can be read there or the copy's offset would not fit 32 bits (nothing
// appended); failed as bulletin_appender_put.
StoreStatus bulletin_reader_copy(BulletinReader* r, int32_t offset, BulletinAppender* to,
                                 int32_t* new_offset, bool* whole);
// Copies the old file's bytes [from, end) to the end of the appender as they are, for a copier
// that has found them to be whole records (bulletin_reader_extent).  A run held in the window
// goes through the appender's buffer; a run of a buffer or more is written in one go after the
// buffer, by the kernel (copy_file_range) when both files allow it, else in buffer-sized reads
// and writes.  Failed when the old file cannot be read (r->read_error is then set to the
// status's errno, EIO for a file that ends first), or when a write fails (r->read_error stays
// as it was; the file is cut back to its last whole block).
StoreStatus bulletin_reader_copy_range(BulletinReader* r, int64_t from, int64_t end,
                                       BulletinAppender* to);
void bulletin_reader_close(BulletinReader* r);
// The size of the file read, or -1 when it cannot be had.
int64_t bulletin_reader_file_size(const BulletinReader* r);

// --- Where a record ends ---
// The one reading of a record's extent, as the layout gives it (a header, then line_count lines
// each ended by a line feed, whatever their length), for the check and the repair.  It trusts no
// byte of the file and reads only through the window, so that memory stays flat however large
// the file is.  A read that fails ends the file where it failed (r->read_error tells).
constexpr int kRecordWhole = 1;
constexpr int kRecordNoHeader = 0;        // no 118 bytes at the offset, or an offset no entry holds
constexpr int kRecordNegativeCount = -1;  // line_count below 0
constexpr int kRecordCutShort = -2;       // the file ends before the line_count-th line feed

struct RecordExtent {
    int state;         // kRecordWhole ... kRecordCutShort
    int64_t end;       // kRecordWhole: the offset just after the record's last line feed
    int line_count;    // from the header, when there is one
    int missing_line;  // kRecordCutShort: the first line that is not there, from 1
};

// The extent of the record whose header would start at offset; returns x->state, which is what
// the record is (not a status: a failed read ends the file, as above).  An offset below 0 or
// past the 32-bit offsets of the index is no header.
int bulletin_reader_extent(BulletinReader* r, int64_t offset, RecordExtent* x);

// The rollback journal of an index file: before a change first overwrites a
// part of the file that was there when the change began, the old bytes go to
// a journal beside it (the index file's name + ".jnl") and reach the disk;
// when the change is whole on the disk (index_close, index_commit) the
// journal is removed.  A journal that is still there tells of a change that
// was cut short (a crash, a failed transfer); kovchk -R rolls it back, which
// puts the index exactly as it was before that change.  Nodes the change
// added at the end of the file need no old bytes: the rollback cuts the file
// back to its length from before.
//
//   Journal file
//   OFFSET SIZE FIELD
//        0    8 magic        "KOVJNL1" and a NUL
//        8    8 length       the index file's length before the change
//       16  ...              records: position (4), count (4), count old bytes
//   A record cut short was never followed by its overwrite and is ignored.  A
//   journal left by an earlier change that nobody rolled back is appended to,
//   and the rollback applies the records last first, so the oldest bytes win.
//
// Invariants: the journal's records are durable before the overwrite they
// guard; the index file is durable before its journal is removed.  Only the
// store's own write path calls journal_before_write.
#pragma once

#include <cstdint>

constexpr char kJournalSuffix[] = ".jnl";
constexpr int kJournalHeaderSize = 16;
constexpr int kJournalRecordHeaderSize = 8;

// Notes that `handle` is the index file `file_name`, opened or created now.
void journal_attach(int32_t handle, const char* file_name);
// Saves the old bytes at [position, position + count) unless they are new in
// this change or already saved.  A journal that cannot be written is fatal
// (kind 2, the position), as the write it guards would be.
void journal_before_write(int32_t handle, int32_t position, int count);
// The change is whole: makes the index durable and removes the journal.
void journal_commit(int32_t handle);
// Forgets the handle (at close, after journal_commit).
void journal_detach(int32_t handle);

// The journal's name for an index file; 1, or 0 when it does not fit.
int journal_path(const char* index_file_name, char* out, int out_size);
// 1 when the index file has a journal (a change was cut short).
int journal_present(const char* index_file_name);
// Rolls the index file back to its state before the change and removes the
// journal.  Returns the number of records applied (0 when there was none), or
// -1 when the journal or the index cannot be read or written.
int journal_rollback(const char* index_file_name);

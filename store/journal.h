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
//   A record cut short was never followed by its overwrite and is ignored.
//   Records are whole layout units (the root block, a node), clipped to the
//   length before the change; the records of one save reach the journal in
//   one write and one sync.  A
//   journal left by an earlier change that nobody rolled back is appended to,
//   and the rollback applies the records last first, so the oldest bytes win.
//
// Saving a unit before its first overwrite is always sound: until then the
// file still holds its bytes from before the change, and rolling back a unit
// the change never overwrote puts the same bytes back.  So a save takes along
// every unit the change is about to overwrite (the store's write path names
// them: the cache's dirty nodes and the root block), and most changes sync
// their journal once.
//
// Invariants: the journal's records (and a new journal's name) are durable
// before the overwrite they guard; the index file is durable before its
// journal is removed, and the removal is durable before the change counts as
// done.  Only the store's own write path calls journal_save.
#pragma once

#include <cstdint>

constexpr char kJournalSuffix[] = ".jnl";
constexpr int kJournalHeaderSize = 16;
constexpr int kJournalRecordHeaderSize = 8;

// Notes that `handle` is the index file `file_name`, opened or created now.
void journal_attach(int32_t handle, const char* file_name);
struct JournalRange {
    int32_t position;  // in the index file
    int count;         // bytes
};

// 1 when a write of [position, position + count) would overwrite bytes from
// before the change that are not saved yet.
int journal_needs_save(int32_t handle, int32_t position, int count);
// Saves, with one journal write and one sync, the old bytes of every unit the
// ranges touch that held bytes before the change and is not saved yet.  A
// journal that cannot be written is fatal (kind 2, the first range's
// position), as the write it guards would be.
void journal_save(int32_t handle, const JournalRange* ranges, int range_count);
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

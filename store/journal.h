// The rollback journal of an index file: a change of the index (everything from its first
// write to index_close or index_commit) first makes a journal beside the file (the index
// file's name + ".jnl") holding the file's length before the change, and before the change
// first overwrites a unit of the file that was there when it began, that unit's old bytes go
// to the journal and reach the disk.  When the change is whole on the disk the journal is
// emptied: the file is cut back to its first 8 bytes, the magic (the mark), and stays for the
// next change, so that no change makes or removes a name.  A journal that holds a change
// tells of one that was cut short (a crash, a power failure, a failed transfer); rolling it
// back puts the index exactly as it was before that change, nodes the change added at the end
// included (the file is cut back to its old length).  A journal file of no bytes, or of the
// mark alone, holds no change: every reader takes it for no journal at all.
//
//   Journal file
//   OFFSET SIZE FIELD
//        0    8 magic        "KOVJNL4" and a NUL
//        8    8 nonce        random, drawn when the change began
//       16    8 length       the index file's length before the change
//       24    8 data length  the data file's length before the change; all ones: there was none
//       32    4 index sum    checksum of the tied units of the index before the change
//       36   32 data sums    8 checksums: of the data file's first 512, 1024, ... 4096 bytes
//                            (0 where the file was shorter)
//       68    8 reserved     0
//       76    4 checksum     of bytes 0..75
//       80  ...              records:
//                              position (4), count (4),
//                              checksum (4) of the nonce, position, count and old bytes,
//                              count old bytes
//   Records are whole layout units (the root block, a node), clipped to the length before the
//   change, each saved once per change.  The records of one save reach the journal in one
//   write and one sync, before any overwrite they guard.  The earlier journals are still
//   read: "KOVJNL3", the same header but for the units its index sum covers (below), and
//   "KOVJNL2", a 32-byte header (magic, nonce, length, 4 reserved, checksum of bytes 0..27)
//   that ties to the index by its length alone.
//
// The tie: a journal is rolled back only onto the index, and beside the data file, it was
// made for.  Both files' formats are fixed, so the tie is what can be measured of them:
// - The index.  A unit the change never saved was never overwritten by it, and a saved unit
//   has its old bytes in the journal; so the index before the change is the current file
//   with the journal's records laid over it, whatever moment the change stopped at (a unit
//   half written, a torn sector, a rollback itself cut short: each is a saved unit, and its
//   current bytes are not looked at).  The header keeps a checksum of that image (every unit
//   up to kJournalTiedUnits of them, else as many in kJournalTiedRuns runs of neighbours
//   spread evenly, the first at the root block and the last ending with the last unit, read
//   with one pread a run; "KOVJNL3" spread them one by one), and the rollback rebuilds it the
//   same way: equal, or the journal is not this index's.  A
//   change never cuts the index shorter, so an index shorter than the journal's length
//   before is not its either.
// - The data file.  A change only appends to it, and cuts back only what it appended (a
//   failed block goes back to the start of its first record); a pack that moved it aside
//   puts it back before the rollback.  So at the rollback the bytes the data file still has
//   of those it had before the change are as they were: the longest prefix sum that both
//   lengths cover, taken again, is equal.  This catches the journal of a change that saved
//   every unit (a pack, a board whose tree is its root), where the index tells nothing.
// Nothing in the tie names a file, an inode or a directory, so a board copied or restored
// whole (its index, data file and journal together) is rolled back as where it was made; a
// journal copied beside another board's files, or left beside an older backup restored over
// its own, does not fit them and is set aside (store/recovery.h).  What the tie cannot tell
// apart is an index that is, in every tied unit and in its data file's measured bytes, the
// one the journal was made for; rolling that back puts the same bytes back.
//
// A journal is trusted only as far as it verifies: a header that is not whole and all zero,
// or is whole and checks, tells that no overwrite happened yet (no header) or what the file's
// length was; records are applied only while each is whole, on a unit boundary, inside the
// old length, and checks with the header's nonce, and the first that does not ends the
// journal (its save, and so every overwrite after it, never happened).  A header that is
// there but does not check is untrusted: nothing is rolled back, and the repair decides.
// Rollback never grows the file and never cuts it below the root block.
//
// Saving a unit before its first overwrite is always sound: until then the file still holds
// its bytes from before the change.  Which units a save takes along, and which are saved
// already, is the write path's to keep (store/pager.h); this file only makes the records and
// writes each batch with one sync.
//
// The mark and the name: a change writes its batches from the start of the file, the first
// over the mark (the magic of this version, or of "KOVJNL3", which left one the same way).  A
// commit leaves the mark only after the journal's name was synced (by the first batch of a change
// that found no mark, or made the file), so a change that opens a journal holding the mark needs no
// sync of the directory; one that finds the file empty, or makes it, syncs the name with its first
// batch.  A first batch of which only later sectors landed leaves the mark followed by zeros where
// the header goes: no header was made whole.
//
// Invariants: the journal's header, its records and its name are durable before the write
// they guard; the index file is durable before its journal is emptied, and the emptying
// (one truncation, which happens whole or not at all) is durable before the change counts
// as done.  A failed sync faults the index (store/status.h).  A change never begins over a journal
// that holds one (it belongs to a change that was cut short: whoever holds the database lock rolls
// that back first, store/recovery.h), and a writer empties only the journal of its own change.  A
// journal that was rolled back is removed.  Only the store's own write path makes records.
#pragma once

#include <cstdint>
#include <vector>

#include "store/status.h"

constexpr char kJournalSuffix[] = ".jnl";
constexpr int kJournalHeaderSize = 80;
constexpr int kJournalOldHeaderSize = 32;  // "KOVJNL2"
// What a commit leaves of the journal (the mark): the magic alone.
constexpr int kJournalMarkSize = 8;
constexpr int kJournalRecordHeaderSize = 12;
// The units of the index whose bytes the header's index sum covers, at most.
constexpr int64_t kJournalTiedUnits = 1024;
// In this many runs of neighbours, when the index has more units.
constexpr int64_t kJournalTiedRuns = 16;
// The data file's prefixes the header's data sums cover: 1..8 times this many bytes.
constexpr int64_t kJournalTiedDataStep = 512;
constexpr int kJournalTiedDataSums = 8;

// Notes that `handle` is the index file `file_name`, opened or created now.
void journal_attach(int32_t handle, const char* file_name);

// --- The change's journal as the write path makes it (store/pager.h keeps which units are
// saved and decides what goes into each save) ---
// Whether `handle` has a journal at all (a file being made has none yet).
bool journal_is_attached(int32_t handle);
// The index file's length when the change began, or -1 when no change has begun.
int64_t journal_change_start_length(int32_t handle);
// Whether the change's header has reached the journal on the disk (its first batch was
// written); until then the change has made no write in the index file.
bool journal_change_is_durable(int32_t handle);
// Begins the change when it has not begun: measures the tie, opens or makes the journal and
// puts its header first in the next batch.  1 when it began now, 0 when it had begun or the
// handle has no journal, -1 when it cannot begin; *refusal is then the sentence of a refusal
// when the journal holds a change already (it stays as it is, for the rollback), else null.
[[nodiscard]] int journal_open_change(int32_t handle, const char** refusal);
// Appends to the next batch the record of the unit at `position` and its `count` old bytes.
// REQUIRES: the unit held them when the change began and has no record in this change yet;
// count is what the unit had of them.  Nothing happens before the change has begun.
void journal_add_record(int32_t handle, int32_t position, const uint8_t* old_bytes, int count);
// Writes the next batch with one write and one sync (for the batch that began the change,
// when the journal's name is not known to be on the disk, a sync of its directory).  An empty batch
// writes nothing.  1, or 0 when the journal cannot be written.
[[nodiscard]] int journal_write_batch(int32_t handle);
// The change is whole: makes the index durable and empties the journal, durably.  False when
// a sync or the emptying failed: the change then stays begun, for journal_abandon.
[[nodiscard]] bool journal_commit(int32_t handle);
// Forgets the change without removing its journal, which stays for the rollback.
void journal_abandon(int32_t handle);
// Forgets the handle (at close, after journal_commit or journal_abandon).
void journal_detach(int32_t handle);

// The journal's name for an index file; false when it does not fit out_size.
[[nodiscard]] bool journal_path(const char* index_file_name, char* out, int out_size);
// 1 when the index file has a journal that holds a change (one was cut short), 0 when it has
// none or an empty one, -1 when that cannot be told (the journal cannot be looked at: errno).
int journal_present(const char* index_file_name);
// The whole journal of an index file into *bytes, left empty when there is no journal or it
// holds no change (no bytes, or the mark).  Failed when it is there but cannot be read
// (open_regular, read), or the name cannot be looked at (lstat) for another reason than that
// nothing is there.
StoreStatus journal_read(const char* index_file_name, std::vector<uint8_t>* bytes);

// What a journal on the disk holds.
constexpr int kJournalAbsent = 0;      // no journal
constexpr int kJournalUnused = 1;      // no header was made whole: nothing was overwritten
constexpr int kJournalValid = 2;       // a header that checks, and its verified records
constexpr int kJournalUntrusted = 3;   // there, but its header does not check
constexpr int kJournalForeign = 4;     // it verifies, but was made for another index
constexpr int kJournalUnreadable = 5;  // it, the index or the data file cannot be read

// What the journal `bytes` (read whole by journal_read) holds (a kind, not a status: a file
// that cannot be read is kJournalUnreadable), and whether it was made for
// the index file and the data file as they are now (the tie above).  data_file_name is the
// data file as the rollback will find it (a cut-short pack's old data file, when that goes
// back first).  Changes nothing.
int journal_judge(const char* index_file_name, const char* data_file_name,
                  const std::vector<uint8_t>& bytes);
// journal_judge for the journal of a pack whose old data file is gone (store/recovery.h),
// where the data file under the name is the pack's new one and tells nothing of the change:
// the index is judged as above, and in place of the data file's bytes its length before the
// change must be data_length_before, the old data file's length as the pack record keeps it.
int journal_judge_without_data(const char* index_file_name, int64_t data_length_before,
                               const std::vector<uint8_t>& bytes);
// Rolls the index file back with the journal `bytes` and removes the journal.  REQUIRES:
// journal_judge found them kJournalValid or kJournalUnused, and nothing changed the files
// since.  *applied is the number of records applied.  Failed (open, write, ftruncate, fsync,
// close, remove, or the directory's sync) when the index cannot be written or the journal
// removed.
StoreStatus journal_apply(const char* index_file_name, const std::vector<uint8_t>& bytes,
                          int* applied);

// journal_read and journal_judge, beside the data file of the index's own name.
int journal_state(const char* index_file_name);
// journal_state, then journal_apply.  *applied is the number of records applied (0 when there
// was no journal, or it was unused).  Untrusted when the journal does not verify, refused when
// it was made for another index (nothing is changed for either), failed when the journal or
// the index cannot be read or written.
StoreStatus journal_rollback(const char* index_file_name, int* applied);

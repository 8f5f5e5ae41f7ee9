// The database lock: an advisory lock on a small file beside the database (prefix + ".lck")
// that makes writers take turns and lets a reader see the database whole, and the change
// counter in that file, which every writer raises, so that a reader keeping the index open
// across pauses knows exactly when the files changed under it.
//
//   Lock file, 8 bytes
//   OFFSET SIZE FIELD
//        0    8 change_count  unsigned, little-endian; raised once by every exclusive hold
//   A missing or shorter file reads as count 0.
//
// Rules every program keeps:
// - A change of the database (a posting, a kill, an import run, a kovdelp action) holds the
//   lock exclusively from before its first write to the end of its index_close.
// - A reader holds it shared for one step at a time (an index step and the record's header).
// - The data file itself is never locked: packing moves it aside.
// The locks belong to the open file (flock), so closing some other descriptor of a database
// file never drops one, and the system drops them when the process ends.  A process holds at
// most one DbLock of a database at a time: two descriptors of one lock file would wait for
// each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/status.h"

constexpr int kLockNone = 0;
constexpr int kLockShared = 1;
constexpr int kLockExclusive = 2;

constexpr int kLockCountSize = 8;       // bytes of the change counter
constexpr int kLockFirstPauseUs = 500;  // first pause between tries while another holds it
constexpr int kLockPollMs = 10;         // the longest: each pause doubles up to it
constexpr char kLockSuffix[] = ".lck";

struct DbLock {
    int fd = -1;           // descriptor of the lock file, -1 when not open
    int writable = 0;      // 1 when fd may raise the counter
    int held = kLockNone;  // kLockShared or kLockExclusive while held
    uint64_t count = 0;    // change counter as this process last saw it under the lock
    // Kept by store/recovery.h: 1 once a hold found nothing cut short, and the counter then.
    int recovery_checked = 0;
    uint64_t recovery_count = 0;
    // The counter's bytes mapped read-only once the file holds them (db_lock_peek_count).
    const uint8_t* mapped = nullptr;
    // The step the last failed call failed at ("naming", "opening", "locking", "raising the
    // change counter of"), so that a program can say which step failed; the errno is in the
    // call's status.
    const char* failed_step = nullptr;
};

// Test hook: when nonzero, every raise of the change counter fails with this errno.
extern int db_lock_fail_raise;

// Called between tries while the lock is taken by another process; it may end the process
// (the door watches the carrier and the time limit there).
using LockPoll = void (*)();

// The lock file name of the database whose index file is index_file_name: its ".idx" (any
// case) replaced by ".lck", or ".lck" appended.  False when it does not fit out_size.
[[nodiscard]] bool db_lock_path(const char* index_file_name, char* out, size_t out_size);
// The same for any other file of the database (".dat", ".pak"): the index file's name with
// its ".idx" replaced by suffix.
[[nodiscard]] bool db_sibling_path(const char* index_file_name, const char* suffix, char* out,
                                   size_t out_size);

// Opens (creating it) the lock file.  A writer needs it writable; a reader that may only read
// it opens it read-only.  Failed (open) when it cannot be opened as needed (lock->fd -1).
StoreStatus db_lock_open(DbLock* lock, const char* lock_file_name, int for_writing);

// Takes the lock in `mode`, waiting as long as another process holds it in a conflicting
// mode; poll, when not null, is called between tries.  An exclusive hold raises the change
// counter at once, before the holder's first write.  On return lock->count is the counter as
// it stands under the lock.  Refused when the file is not open, a hold is already taken, or an
// exclusive one is asked of a file opened read-only; failed (flock, or the counter's pwrite)
// when the lock file fails.  Nothing is held unless ok.
StoreStatus db_lock_acquire(DbLock* lock, int mode, LockPoll poll);

// The counter as the file holds it (the lock must be held), through the mapping once
// db_lock_peek_count has made it; 0 when it cannot be read.
uint64_t db_lock_read_count(const DbLock* lock);

// The counter as the file holds it now, without the lock: a reader that took entries ahead
// under its last hold uses them only while this still equals lock->count.  Once the file holds
// the counter it is read through a read-only mapping, without a system call (writers never
// shorten the file); before that, with a pread.  lock->count when the file is not open.
uint64_t db_lock_peek_count(DbLock* lock);

void db_lock_release(DbLock* lock);

// Releases the lock if held and closes the file.
void db_lock_close(DbLock* lock);

// The usual writer's start: opens the lock file of index_file_name for writing and takes it
// exclusively.  Failed as db_lock_open or db_lock_acquire (ENAMETOOLONG when the lock file's
// name does not fit), with the file closed.
StoreStatus db_lock_begin_write(DbLock* lock, const char* index_file_name, LockPoll poll);

// The database lock file: flock in shared or exclusive mode, the waiting policy, and the
// change counter raised by every exclusive hold (layout in store/lock.h).
//
// Invariant: lock->held is the mode this process holds on lock->fd, and lock->count is the
// counter as read under that hold (after the raise, for an exclusive one).
#include "store/lock.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/database_names.h"
#include "base/env.h"
#include "base/little_endian.h"
#include "base/path_capacity.h"

int db_lock_fail_raise = 0;

namespace {

constexpr mode_t kLockFileMode = 0666;  // read-write for all, narrowed by the umask
constexpr size_t kIndexSuffixLength = sizeof kIndexSuffix - 1;

int flock_operation(int mode) {
    return mode == kLockExclusive ? LOCK_EX : LOCK_SH;
}

// Without a poll the wait is the system's own; with one it is a try, the poll and a short
// pause, again and again, so that the caller can watch something else meanwhile.  The pause
// starts short and doubles: a lock held for a reader's step is taken soon after, one held for
// a long change costs a try every kLockPollMs.
bool wait_for_lock(int fd, int mode, LockPoll poll) {
    int operation = flock_operation(mode);
    long pause_us = kLockFirstPauseUs;
    for (;;) {
        if (env().lock(fd, poll ? operation | LOCK_NB : operation) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        poll();
        clock_sleep_us(pause_us);
        pause_us = pause_us * 2 < kLockPollMs * 1000L ? pause_us * 2 : kLockPollMs * 1000L;
    }
}

// One aligned load: a writer's pwrite of the counter is seen whole or not yet, and a counter
// seen half-written differs from the old one as the whole would.
uint64_t mapped_count(const DbLock* lock) {
    uint64_t word =
        __atomic_load_n(reinterpret_cast<const uint64_t*>(lock->mapped), __ATOMIC_ACQUIRE);
    uint8_t bytes[kLockCountSize];
    memcpy(bytes, &word, sizeof bytes);
    return get_le64(bytes);
}

bool raise_count(DbLock* lock) {
    if (db_lock_fail_raise != 0) return (errno = db_lock_fail_raise), false;
    uint8_t bytes[kLockCountSize];
    put_le64(bytes, db_lock_read_count(lock) + 1);
    if (env().write_at(lock->fd, bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) return false;
    lock->count = db_lock_read_count(lock);
    return true;
}

// The step that failed, with errno as the failed call left it.
StoreStatus failed(DbLock* lock, const char* step) {
    lock->failed_step = step;
    return store_failed(errno);
}

}  // namespace

bool db_sibling_path(const char* index_file_name, const char* suffix, char* out, size_t out_size) {
    size_t length = strlen(index_file_name);
    if (length >= kIndexSuffixLength &&
        strcasecmp(index_file_name + length - kIndexSuffixLength, kIndexSuffix) == 0) {
        length -= kIndexSuffixLength;
    }
    int n = snprintf(out, out_size, "%.*s%s", (int)length, index_file_name, suffix);
    return n > 0 && (size_t)n < out_size;
}

bool db_lock_path(const char* index_file_name, char* out, size_t out_size) {
    return db_sibling_path(index_file_name, kLockSuffix, out, out_size);
}

StoreStatus db_lock_open(DbLock* lock, const char* lock_file_name, int for_writing) {
    lock->held = kLockNone;
    lock->count = 0;
    lock->recovery_checked = 0;
    lock->mapped = nullptr;
    lock->writable = 1;
    lock->fd = env().open(lock_file_name, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (lock->fd < 0 && !for_writing) {
        lock->writable = 0;
        lock->fd = env().open(lock_file_name, O_RDONLY | O_CLOEXEC, 0);
    }
    return lock->fd >= 0 ? store_ok() : failed(lock, "opening");
}

StoreStatus db_lock_acquire(DbLock* lock, int mode, LockPoll poll) {
    if (lock->fd < 0 || lock->held != kLockNone) return store_refused();
    if (mode == kLockExclusive && !lock->writable) return store_refused();
    if (!wait_for_lock(lock->fd, mode, poll)) return failed(lock, "locking");
    lock->held = mode;
    if (mode == kLockExclusive) {
        if (!raise_count(lock)) {
            StoreStatus raise = failed(lock, "raising the change counter of");
            db_lock_release(lock);
            return raise;
        }
    } else {
        lock->count = db_lock_read_count(lock);
    }
    return store_ok();
}

uint64_t db_lock_read_count(const DbLock* lock) {
    if (lock->mapped != nullptr) return mapped_count(lock);
    uint8_t bytes[kLockCountSize];
    memset(bytes, 0, sizeof bytes);
    if (env().read_at(lock->fd, bytes, sizeof bytes, 0) < 0) return 0;
    return get_le64(bytes);
}

uint64_t db_lock_peek_count(DbLock* lock) {
    if (lock->fd < 0) return lock->count;
    if (lock->mapped == nullptr) {
        struct stat st;
        if (fstat(lock->fd, &st) != 0 || st.st_size < kLockCountSize) {
            return db_lock_read_count(lock);
        }
        void* map = mmap(nullptr, kLockCountSize, PROT_READ, MAP_SHARED, lock->fd, 0);
        if (map == MAP_FAILED) return db_lock_read_count(lock);
        lock->mapped = static_cast<const uint8_t*>(map);
    }
    return mapped_count(lock);
}

void db_lock_release(DbLock* lock) {
    if (lock->held == kLockNone) return;
    env().lock(lock->fd, LOCK_UN);
    lock->held = kLockNone;
}

void db_lock_close(DbLock* lock) {
    if (lock->fd < 0) return;
    db_lock_release(lock);
    if (lock->mapped != nullptr) munmap(const_cast<uint8_t*>(lock->mapped), kLockCountSize);
    lock->mapped = nullptr;
    close(lock->fd);
    lock->fd = -1;
}

StoreStatus db_lock_begin_write(DbLock* lock, const char* index_file_name, LockPoll poll) {
    char path[kPathCapacity];
    lock->fd = -1;
    lock->held = kLockNone;
    if (!db_lock_path(index_file_name, path, sizeof path)) {
        errno = ENAMETOOLONG;
        return failed(lock, "naming");
    }
    StoreStatus opened = db_lock_open(lock, path, 1);
    if (!opened.ok()) return opened;
    StoreStatus held = db_lock_acquire(lock, kLockExclusive, poll);
    if (!held.ok()) db_lock_close(lock);
    return held;
}

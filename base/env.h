// The outside world as the programs meet it: the files of the database (opening, reading and
// writing at an offset, syncing, cutting, renaming, removing, locking), the clock and
// sleeping.  The store reaches them through env(), which is the real world unless a test has
// put a fake in its place (tests/support/test_env.h); the programs themselves never change it.
//
// Each entry behaves as the system call it stands for, errno included, so that a fake can
// make any one of them fail as the system would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct Env {
    int (*open)(const char* path, int flags, mode_t mode);                     // open(2)
    ssize_t (*read_at)(int fd, void* bytes, size_t count, int64_t at);         // pread(2)
    ssize_t (*write)(int fd, const void* bytes, size_t count);                 // write(2)
    ssize_t (*write_at)(int fd, const void* bytes, size_t count, int64_t at);  // pwrite(2)
    ssize_t (*copy_range)(int from, int64_t* from_at, int to, int64_t* to_at,
                          size_t count);              // copy_file_range(2), no flags
    int (*sync)(int fd);                              // fsync(2)
    int (*sync_data)(int fd);                         // fdatasync(2)
    int (*truncate)(int fd, int64_t length);          // ftruncate(2)
    int (*rename)(const char* from, const char* to);  // rename(2)
    int (*remove)(const char* path);                  // unlink(2)
    int (*lock)(int fd, int operation);               // flock(2)
    time_t (*now)();                                  // seconds since 1970, as time(2)
    long long (*now_ms)();     // milliseconds since 1970, on the same clock as now
    void (*sleep_ms)(int ms);  // a pause of ms milliseconds; none for ms <= 0
};

// The system's own calls.
extern const Env kRealEnv;

// The world in use.
const Env& env();

// Puts a world in place of the real one; nullptr puts the real one back.  The world must
// outlive its use.
void env_install(const Env* world);

// The loops over env() that move a whole stretch (base/transfer.h): true when every byte was
// written; the bytes read, fewer at the end of the file, or -1.
bool env_write_all(int fd, const void* bytes, size_t count);
bool env_write_all_at(int fd, const void* bytes, size_t count, int64_t at);
ssize_t env_read_all_at(int fd, void* bytes, size_t count, int64_t at);

// The real world behind base/env.h.
#include "base/env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/transfer.h"

namespace {

// Wraps the system calls in a table of function pointers that can be swapped as a whole. Callers
// reach the table through env(), and the transfer helpers call env() again at each step, so an
// installed world handles every piece of a transfer.
int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

ssize_t real_read_at(int fd, void* bytes, size_t count, int64_t at) {
    return ::pread(fd, bytes, count, (off_t)at);
}

ssize_t real_write(int fd, const void* bytes, size_t count) {
    return ::write(fd, bytes, count);
}

ssize_t real_write_at(int fd, const void* bytes, size_t count, int64_t at) {
    return ::pwrite(fd, bytes, count, (off_t)at);
}

int real_sync(int fd) {
    return ::fsync(fd);
}

int real_sync_data(int fd) {
    return ::fdatasync(fd);
}

// The kernel advances the two local offsets and leaves the descriptors' own positions alone;
// copying them back lets a caller continue after a short copy.
ssize_t real_copy_range(int from, int64_t* from_at, int to, int64_t* to_at, size_t count) {
    loff_t in = (loff_t)*from_at;
    loff_t out = (loff_t)*to_at;
    ssize_t n = ::copy_file_range(from, &in, to, &out, count, 0);
    *from_at = (int64_t)in;
    *to_at = (int64_t)out;
    return n;
}

int real_truncate(int fd, int64_t length) {
    return ::ftruncate(fd, (off_t)length);
}

int real_rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int real_remove(const char* path) {
    return ::unlink(path);
}

int real_lock(int fd, int operation) {
    return ::flock(fd, operation);
}

time_t real_now() {
    return time(nullptr);
}

long long real_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void real_sleep_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // nanosleep leaves the unslept time in ts, so a wait cut by a signal resumes with the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const Env* world_in_use = &kRealEnv;

}  // namespace

// Filled by position, so the order must match the members of Env.
const Env kRealEnv = {real_open, real_read_at,   real_write,    real_write_at, real_copy_range,
                      real_sync, real_sync_data, real_truncate, real_rename,   real_remove,
                      real_lock, real_now,       real_now_ms,   real_sleep_ms};

const Env& env() {
    return *world_in_use;
}

// Null brings the real world back. Only the pointer is kept, so the world must outlive its use.
void env_install(const Env* world) {
    world_in_use = world ? world : &kRealEnv;
}

bool env_write_all(int fd, const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    return transfer_all(count, [&](size_t done) {
               return env().write(fd, p + done, count - done);
           }) == (ssize_t)count;
}

// Buffer and file offset move together: with at 100 and 30 bytes done, the next step writes p + 30
// at 130.
bool env_write_all_at(int fd, const void* bytes, size_t count, int64_t at) {
    const char* p = static_cast<const char*>(bytes);
    return transfer_all(count, [&](size_t done) {
               return env().write_at(fd, p + done, count - done, at + (int64_t)done);
           }) == (ssize_t)count;
}

// Hands on the transfer's own result, where the writers reduce it to whether the full count was
// reached.
ssize_t env_read_all_at(int fd, void* bytes, size_t count, int64_t at) {
    char* p = static_cast<char*>(bytes);
    return transfer_all(count, [&](size_t done) {
        return env().read_at(fd, p + done, count - done, at + (int64_t)done);
    });
}

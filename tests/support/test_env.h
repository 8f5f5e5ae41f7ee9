// The one fake of the outside world (base/env.h) that the tests use.  Each part is the real
// one until a test sets it: an open, read or write that fails or tears as a disk would, a
// pinned or scripted clock, a sleep that moves that clock or feeds a key instead of waiting.
// use_real_env() puts all of the real world back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/env.h"

namespace kovtest {

struct TestEnv {
    int (*open)(const char* path, int flags, mode_t mode) = nullptr;
    ssize_t (*read_at)(int fd, void* bytes, size_t count, int64_t at) = nullptr;
    ssize_t (*write)(int fd, const void* bytes, size_t count) = nullptr;
    ssize_t (*write_at)(int fd, const void* bytes, size_t count, int64_t at) = nullptr;
    ssize_t (*copy_range)(int from, int64_t* from_at, int to, int64_t* to_at,
                          size_t count) = nullptr;
    time_t (*now)() = nullptr;           // the clock; its milliseconds are its seconds * 1000
    void (*sleep_ms)(int ms) = nullptr;  // called instead of pausing
};

inline TestEnv test_env;

namespace test_env_calls {

inline int open(const char* path, int flags, mode_t mode) {
    return (test_env.open ? test_env.open : kRealEnv.open)(path, flags, mode);
}

inline ssize_t read_at(int fd, void* bytes, size_t count, int64_t at) {
    return (test_env.read_at ? test_env.read_at : kRealEnv.read_at)(fd, bytes, count, at);
}

inline ssize_t write(int fd, const void* bytes, size_t count) {
    return (test_env.write ? test_env.write : kRealEnv.write)(fd, bytes, count);
}

inline ssize_t write_at(int fd, const void* bytes, size_t count, int64_t at) {
    return (test_env.write_at ? test_env.write_at : kRealEnv.write_at)(fd, bytes, count, at);
}

inline ssize_t copy_range(int from, int64_t* from_at, int to, int64_t* to_at, size_t count) {
    return (test_env.copy_range ? test_env.copy_range : kRealEnv.copy_range)(from, from_at, to,
                                                                             to_at, count);
}

// The parts no test fakes yet: the real ones, looked up at the call.
inline int sync(int fd) {
    return kRealEnv.sync(fd);
}

inline int sync_data(int fd) {
    return kRealEnv.sync_data(fd);
}

inline int truncate(int fd, int64_t length) {
    return kRealEnv.truncate(fd, length);
}

inline int rename(const char* from, const char* to) {
    return kRealEnv.rename(from, to);
}

inline int remove(const char* path) {
    return kRealEnv.remove(path);
}

inline int lock(int fd, int operation) {
    return kRealEnv.lock(fd, operation);
}

inline time_t now() {
    return test_env.now ? test_env.now() : kRealEnv.now();
}

inline long long now_ms() {
    return test_env.now ? static_cast<long long>(test_env.now()) * 1000 : kRealEnv.now_ms();
}

inline void sleep_ms(int ms) {
    if (test_env.sleep_ms) {
        test_env.sleep_ms(ms);
    } else {
        kRealEnv.sleep_ms(ms);
    }
}

inline constexpr Env kWorld = {open,     read_at, write,  write_at, copy_range, sync,   sync_data,
                               truncate, rename,  remove, lock,     now,        now_ms, sleep_ms};

}  // namespace test_env_calls

// The fake in place, as test_env says it (and says it later).
inline TestEnv& fake_env() {
    env_install(&test_env_calls::kWorld);
    return test_env;
}

// Every part real again.
inline void use_real_env() {
    test_env = TestEnv();
    env_install(nullptr);
}

}  // namespace kovtest

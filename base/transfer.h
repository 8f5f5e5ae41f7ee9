// The one loop that moves a stretch of bytes through calls that may move less than asked or
// be interrupted by a signal: read, pread, write, pwrite and send all end up here.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// Moves count bytes by calling step(done) until they are all moved: each call makes one
// system call for the bytes from `done` on and returns what it returned.  A call interrupted
// by a signal (-1, EINTR) is made again.  Returns the bytes moved: count when all were, fewer
// when a call moved nothing (the end of a file, a full disk); -1 when a call failed, with
// errno as it left it.
template <typename Step>
ssize_t transfer_all(size_t count, Step step) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Makes one call again for as long as a signal interrupts it, and returns what it returned.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
    decltype(call()) n;
    do n = call();
    while (n < 0 && errno == EINTR);
    return n;
}

// Linked only into the test builds of the programs (build/bin/test/): makes
// the N-th transfer of the index file fail when KOVTEST_FAIL_TRANSFER=N is set,
// as a disk that stops answering would; with KOVTEST_CRASH_AT_TRANSFER=N that
// transfer fails the same way and the process is then killed by SIGKILL where the program,
// given the store's kDamaged status, would end with exit code 1: as a crash or a power cut at
// that moment would end it, nothing more written and no exit handler run (KOVTEST_CRASH_AT_WRITE=N:
// the same at the N-th write of the index, whatever was read before; KOVTEST_FAIL_WRITE=N: that
// write fails, as
// a full disk would fail it; KOVTEST_FAIL_DATA_READ=N: the N-th read of the data file fails with
// EIO; KOVTEST_FAIL_LOCK_RAISE=1: every raise of the lock file's change counter fails with EIO);
// and writes the number of transfers the run made to the file named by KOVTEST_TRANSFER_LOG when
// the process ends, so that a test can try every N of a run.  KOVTEST_CRASH_AT_PLACE_WRITE=N kills
// the process in the middle of its N-th write of a caller's place in the last-read file, after
// KOVTEST_TORN_PLACE_BYTES of the record (0 when unset).
//
// Looks at a file, for the tests of what the programs make of a file they cannot read:
// KOVTEST_LOOK_FAIL=<name>:<N>:<errno> makes the N-th look (an lstat, stat, open, or an fstat
// or read of a descriptor opened on it) at a file whose last path part is <name> fail with
// that errno, as a disk or a network share that stops answering would; KOVTEST_LOOK_LOG names
// a file that gets the number of looks at <name> when the process ends, so that a test can
// try every N.  KOVTEST_CRASH_AT_CALL=N kills the process just before its N-th call that
// changes a file (a write or copy_file_range to a file it opened by name, ftruncate, rename,
// unlink, fsync or fdatasync), so that a test can stop a recovery, which writes the index outside
// the store's transfers, at each of its steps.  These calls (and exit, for the crash at a fault)
// are the C library's, taken over in this executable and handed on through dlsym(RTLD_NEXT).  The
// production programs never contain this file.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_codes.h"
#include "store/data_file.h"
#include "store/lastread.h"
#include "store/lock.h"
#include "store/store_io.h"
#include "tests/support/test_env.h"

namespace {

const char* g_log_path = nullptr;

// --- Looks at one named file, and the changing calls ---

constexpr int kTrackedFds = 4096;

struct LookFault {
    char name[256] = "";             // the file's last path part; empty: no look is watched
    unsigned long long fail_at = 0;  // the look that fails (from 1), 0 none
    int error = 0;
    unsigned long long looks = 0;
    const char* log_path = nullptr;
    bool watched[kTrackedFds] = {};  // descriptors opened on the watched name
    bool opened[kTrackedFds] = {};   // descriptors opened on any name
    bool table[kTrackedFds] = {};    // descriptors opened on a last-read file's own name
    unsigned long long crash_at = 0;
    unsigned long long changes = 0;
};

LookFault g_look;

template <typename F>
F real(const char* symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

bool names_watched(const char* path) {
    if (!path || g_look.name[0] == '\0') return false;
    const char* slash = strrchr(path, '/');
    return strcmp(slash ? slash + 1 : path, g_look.name) == 0;
}

// True when this look is the one that fails (errno is set then).
bool look_fails() {
    ++g_look.looks;
    if (g_look.fail_at == 0 || g_look.looks != g_look.fail_at) return false;
    errno = g_look.error;
    return true;
}

bool fd_watched(int fd) {
    return fd >= 0 && fd < kTrackedFds && g_look.watched[fd];
}

void note_open(int fd, const char* path) {
    if (fd < 0 || fd >= kTrackedFds) return;
    g_look.watched[fd] = names_watched(path);
    g_look.opened[fd] = true;
    size_t length = path ? strlen(path) : 0, suffix = sizeof kLastReadSuffix - 1;
    g_look.table[fd] = length >= suffix && strcmp(path + length - suffix, kLastReadSuffix) == 0;
}

void before_change() {
    if (g_look.crash_at != 0 && ++g_look.changes == g_look.crash_at) raise(SIGKILL);
}

void before_write(int fd) {
    if (fd >= 0 && fd < kTrackedFds && g_look.opened[fd]) before_change();
}

int open_with(int dirfd, const char* path, int flags, mode_t mode) {
    if (names_watched(path) && look_fails()) return -1;
    static auto real_openat = real<int (*)(int, const char*, int, ...)>("openat");
    int fd = real_openat(dirfd, path, flags, mode);
    note_open(fd, path);
    return fd;
}

void write_look_count() {
    FILE* log = fopen(g_look.log_path, "w");
    if (!log) return;
    fprintf(log, "%llu\n", g_look.looks);
    fclose(log);
}

void read_look_settings() {
    const char* fail = getenv("KOVTEST_LOOK_FAIL");
    if (fail) {
        const char* colon = strchr(fail, ':');
        size_t n = colon ? (size_t)(colon - fail) : strlen(fail);
        if (n >= sizeof g_look.name) n = sizeof g_look.name - 1;
        memcpy(g_look.name, fail, n);
        g_look.name[n] = '\0';
        char* rest = nullptr;
        if (colon) g_look.fail_at = strtoull(colon + 1, &rest, 10);
        g_look.error = rest && *rest == ':' ? atoi(rest + 1) : EIO;
    }
    g_look.log_path = getenv("KOVTEST_LOOK_LOG");
    if (g_look.log_path) atexit(write_look_count);
    const char* crash = getenv("KOVTEST_CRASH_AT_CALL");
    if (crash) g_look.crash_at = strtoull(crash, nullptr, 10);
}
unsigned long long g_place_writes_left = 0;
size_t g_torn_place_bytes = 0;

// A write of one record in place in the last-read file: a caller's place moved or forgotten.
bool is_place_write(int fd, size_t count) {
    return fd >= 0 && fd < kTrackedFds && g_look.table[fd] && count == kLastReadRecordSize;
}

ssize_t torn_place_write(int fd, const void* bytes, size_t count, int64_t offset) {
    if (!is_place_write(fd, count) || --g_place_writes_left > 0)
        return pwrite(fd, bytes, count, offset);
    size_t part = g_torn_place_bytes < count ? g_torn_place_bytes : count;
    if (part > 0 && pwrite(fd, bytes, part, offset) != (ssize_t)part) abort();
    raise(SIGKILL);
    return -1;
}

// Set by KOVTEST_CRASH_AT_TRANSFER and KOVTEST_CRASH_AT_WRITE: the program's end at the fault
// that the failed transfer gave it is a crash instead.
bool g_crash_at_fault = false;

// Whether the transfer or write made to fail has been made: from then on the index is faulted.
bool injected_fault_reached() {
    uint64_t transfers = store_stats.node_reads + store_stats.node_writes;
    return (store_fail_transfer != 0 && transfers >= store_fail_transfer) ||
           (store_fail_write != 0 && store_stats.node_writes >= store_fail_write);
}

void write_transfer_count() {
    FILE* log = fopen(g_log_path, "w");
    if (!log) return;
    fprintf(log, "%llu\n", (unsigned long long)(store_stats.node_reads + store_stats.node_writes));
    fclose(log);
}

struct FaultEnvironment {
    FaultEnvironment() {
        const char* fail = getenv("KOVTEST_FAIL_TRANSFER");
        if (fail) store_fail_transfer = strtoull(fail, nullptr, 10);
        const char* crash = getenv("KOVTEST_CRASH_AT_TRANSFER");
        if (crash) {
            store_fail_transfer = strtoull(crash, nullptr, 10);
            g_crash_at_fault = true;
        }
        const char* crash_write = getenv("KOVTEST_CRASH_AT_WRITE");
        if (crash_write) {
            store_fail_write = strtoull(crash_write, nullptr, 10);
            g_crash_at_fault = true;
        }
        const char* fail_write = getenv("KOVTEST_FAIL_WRITE");
        if (fail_write) store_fail_write = strtoull(fail_write, nullptr, 10);
        const char* fail_data = getenv("KOVTEST_FAIL_DATA_READ");
        if (fail_data) data_file_fail_read = strtoull(fail_data, nullptr, 10);
        if (getenv("KOVTEST_FAIL_LOCK_RAISE")) db_lock_fail_raise = EIO;
        const char* crash_place = getenv("KOVTEST_CRASH_AT_PLACE_WRITE");
        if (crash_place) {
            g_place_writes_left = strtoull(crash_place, nullptr, 10);
            const char* torn = getenv("KOVTEST_TORN_PLACE_BYTES");
            g_torn_place_bytes = torn ? strtoull(torn, nullptr, 10) : 0;
            kovtest::fake_env().write_at = torn_place_write;
        }
        read_look_settings();
        g_log_path = getenv("KOVTEST_TRANSFER_LOG");
        if (g_log_path) atexit(write_transfer_count);
    }
};

FaultEnvironment fault_environment;

}  // namespace

// The C library's calls, as the programs make them.
extern "C" {

// The program ends on the fault it was given (exit code 1): in the crash mode that end is the
// crash, before any exit handler runs.
void exit(int code) noexcept {
    if (g_crash_at_fault && code == kExitFault && injected_fault_reached()) raise(SIGKILL);
    static auto real_exit = real<void (*)(int)>("exit");
    real_exit(code);
    abort();
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_with(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_with(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_with(dirfd, path, flags, mode);
}

int close(int fd) {
    if (fd >= 0 && fd < kTrackedFds)
        g_look.watched[fd] = g_look.opened[fd] = g_look.table[fd] = false;
    static auto real_close = real<int (*)(int)>("close");
    return real_close(fd);
}

int lstat(const char* path, struct stat* st) {
    if (names_watched(path) && look_fails()) return -1;
    static auto real_lstat = real<int (*)(const char*, struct stat*)>("lstat");
    return real_lstat(path, st);
}

int stat(const char* path, struct stat* st) {
    if (names_watched(path) && look_fails()) return -1;
    static auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
    return real_stat(path, st);
}

int fstat(int fd, struct stat* st) {
    if (fd_watched(fd) && look_fails()) return -1;
    static auto real_fstat = real<int (*)(int, struct stat*)>("fstat");
    return real_fstat(fd, st);
}

ssize_t read(int fd, void* buffer, size_t count) {
    if (fd_watched(fd) && look_fails()) return -1;
    static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
    return real_read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    if (fd_watched(fd) && look_fails()) return -1;
    static auto real_pread = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real_pread(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    before_write(fd);
    static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
    return real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    before_write(fd);
    static auto real_pwrite = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
    before_write(fd);
    static auto real_pwritev = real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return real_pwritev(fd, parts, count, offset);
}

// A copy from file to file reads its source (a look at it) and writes its destination.
ssize_t copy_file_range(int in_fd, off_t* in_at, int out_fd, off_t* out_at, size_t count,
                        unsigned flags) {
    if (fd_watched(in_fd) && look_fails()) return -1;
    before_write(out_fd);
    static auto real_copy =
        real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    return real_copy(in_fd, in_at, out_fd, out_at, count, flags);
}

int ftruncate(int fd, off_t length) {
    before_change();
    static auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
    return real_ftruncate(fd, length);
}

int rename(const char* from, const char* to) {
    before_change();
    static auto real_rename = real<int (*)(const char*, const char*)>("rename");
    return real_rename(from, to);
}

int unlink(const char* path) {
    before_change();
    static auto real_unlink = real<int (*)(const char*)>("unlink");
    return real_unlink(path);
}

int fsync(int fd) {
    before_change();
    static auto real_fsync = real<int (*)(int)>("fsync");
    return real_fsync(fd);
}

int fdatasync(int fd) {
    before_change();
    static auto real_fdatasync = real<int (*)(int)>("fdatasync");
    return real_fdatasync(fd);
}

}  // extern "C"

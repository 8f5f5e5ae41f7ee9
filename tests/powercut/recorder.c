/* Test-only call recorder, preloaded into the real programs by the power-cut
 * tests.  Every call that changes a file in one directory (POWERCUT_DIR) is
 * appended to a log (POWERCUT_LOG) with what a replay needs: the name inside
 * the directory, the descriptor, the inode number, whether an open created
 * the file, the offset and the bytes of every write.  What the program says
 * to its user (stdout, stderr, a socket or terminal line) is logged too, at
 * the moment it is said, so that a checker knows what was acknowledged
 * before any chosen call.
 *
 * Log records, back to back:
 *     <kind> <number> <number> <number> <number> <length>\n<length bytes>
 * kinds: open (fd ino created truncated; bytes = name), dir (fd; the
 * directory itself opened), write (fd ino offset; a copy_file_range too, with
 * the bytes it copied), trunc (fd ino length),
 * sync (fd ino), dsync (fd), close (fd), rename/link (bytes = "from\0to"),
 * unlink (bytes = name), out (stream: 1 stdout, 2 stderr, 3 line), end.
 *
 * Stdio: glibc's streams write through internal calls that no preload sees,
 * so a stream opened for writing on a file of the directory is written
 * around its buffer: fwrite, fputs, fputc, putc and the fprintf family on it
 * go straight to the descriptor through the logged write (the programs only
 * ever append through such streams, so the stream's own position is never
 * needed).  Calls that still escape: putc_unlocked, fputs_unlocked and the
 * other _unlocked forms, and the _chk forms of a fortified build; none of the
 * programs uses them (nm -D on build/bin).  Output to stdout and stderr through stdio is logged
 * when it is asked for, before it is handed on.
 *
 * Invariants: a record is one write to the log, so a killed program leaves
 * only whole records; a call's record follows the call, and only when it
 * did what it was asked (a failed or short call is logged for what it did).
 * Without POWERCUT_LOG every call passes straight through.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 1024
#define LOG_FD_FLOOR 900
#define HEADER_MAX 160

enum fd_kind { FD_NONE = 0, FD_FILE, FD_DIR };

static struct {
    int ready;
    int active;
    int log_fd;
    char dir[PATH_MAX]; /* the watched directory, resolved */
    unsigned char fds[MAX_FDS];
    unsigned long inos[MAX_FDS];
    FILE *streams[64]; /* streams open for writing on watched files */
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    ssize_t (*writev)(int, const struct iovec *, int);
    ssize_t (*pwritev)(int, const struct iovec *, int, off_t);
    ssize_t (*copy_file_range)(int, off_t *, int, off_t *, size_t, unsigned);
    ssize_t (*send)(int, const void *, size_t, int);
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*creat)(const char *, mode_t);
    int (*ftruncate)(int, off_t);
    int (*rename)(const char *, const char *);
    int (*renameat)(int, const char *, int, const char *);
    int (*renameat2)(int, const char *, int, const char *, unsigned);
    int (*link)(const char *, const char *);
    int (*linkat)(int, const char *, int, const char *, int);
    int (*unlink)(const char *);
    int (*unlinkat)(int, const char *, int);
    int (*fsync)(int);
    int (*fdatasync)(int);
    int (*close)(int);
    FILE *(*fopen)(const char *, const char *);
    FILE *(*fopen64)(const char *, const char *);
    int (*fclose)(FILE *);
    size_t (*fwrite)(const void *, size_t, size_t, FILE *);
    int (*fputs)(const char *, FILE *);
    int (*fputc)(int, FILE *);
    int (*putc)(int, FILE *);
    int (*puts)(const char *);
    int (*putchar)(int);
    int (*vfprintf)(FILE *, const char *, va_list);
} rec;

static void setup(void) {
    if (rec.ready) return;
#define LOOK(name) rec.name = dlsym(RTLD_NEXT, #name)
    LOOK(write);
    LOOK(pwrite);
    LOOK(writev);
    LOOK(pwritev);
    LOOK(copy_file_range);
    LOOK(send);
    LOOK(open);
    LOOK(openat);
    LOOK(creat);
    LOOK(ftruncate);
    LOOK(rename);
    LOOK(renameat);
    LOOK(renameat2);
    LOOK(link);
    LOOK(linkat);
    LOOK(unlink);
    LOOK(unlinkat);
    LOOK(fsync);
    LOOK(fdatasync);
    LOOK(close);
    LOOK(fopen);
    LOOK(fopen64);
    LOOK(fclose);
    LOOK(fwrite);
    LOOK(fputs);
    LOOK(fputc);
    LOOK(putc);
    LOOK(puts);
    LOOK(putchar);
    LOOK(vfprintf);
#undef LOOK
    rec.ready = 1;
    const char *log = getenv("POWERCUT_LOG");
    const char *dir = getenv("POWERCUT_DIR");
    if (log == NULL || *log == '\0' || dir == NULL || realpath(dir, rec.dir) == NULL) return;
    int fd = rec.open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    rec.log_fd = fcntl(fd, F_DUPFD_CLOEXEC, LOG_FD_FLOOR);
    rec.close(fd);
    rec.active = rec.log_fd >= 0;
}

__attribute__((constructor)) static void recorder_init(void) {
    setup();
}

/* One record: the header and the bytes in one write. */
static void log_record(const char *kind, long long a, long long b, long long c, long long d,
                       const void *bytes, size_t length) {
    if (!rec.active) return;
    int saved = errno;
    char header[HEADER_MAX];
    int n =
        snprintf(header, sizeof header, "%s %lld %lld %lld %lld %zu\n", kind, a, b, c, d, length);
    size_t total = (size_t)n + length;
    char stack[4096];
    char *buf = total <= sizeof stack ? stack : malloc(total);
    if (buf != NULL) {
        memcpy(buf, header, (size_t)n);
        if (length > 0) memcpy(buf + n, bytes, length);
        size_t done = 0;
        while (done < total) {
            ssize_t w = rec.write(rec.log_fd, buf + done, total - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += (size_t)w;
        }
        if (buf != stack) free(buf);
    }
    errno = saved;
}

__attribute__((destructor)) static void recorder_end(void) {
    log_record("end", 0, 0, 0, 0, NULL, 0);
}

/* The name of `path` (seen from `dirfd`) inside the watched directory, or
 * NULL when it lies elsewhere.  `out` holds PATH_MAX bytes. */
static const char *watched_name(int dirfd, const char *path, char *out) {
    if (!rec.active || path == NULL) return NULL;
    char full[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL) return NULL;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n < 0) return NULL;
            base[n] = '\0';
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    char *slash = strrchr(full, '/');
    if (slash == NULL) return NULL;
    *slash = '\0';
    const char *name = slash + 1;
    char resolved[PATH_MAX];
    if (realpath(full[0] == '\0' ? "/" : full, resolved) == NULL) return NULL;
    if (strcmp(name, ".") == 0 || name[0] == '\0') {
        /* The directory itself. */
        if (strcmp(resolved, rec.dir) != 0) return NULL;
        out[0] = '\0';
        return out;
    }
    if (strcmp(resolved, rec.dir) != 0) {
        /* `path` may be the directory itself, named from its parent. */
        char whole[PATH_MAX * 2 + 2];
        snprintf(whole, sizeof whole, "%s/%s", resolved, name);
        char again[PATH_MAX];
        if (realpath(whole, again) != NULL && strcmp(again, rec.dir) == 0) {
            out[0] = '\0';
            return out;
        }
        return NULL;
    }
    snprintf(out, PATH_MAX, "%s", name);
    return out;
}

static int exists(int dirfd, const char *path) {
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static void note_open(int fd, const char *name, int created, int truncated) {
    if (fd < 0 || fd >= MAX_FDS) return;
    if (name[0] == '\0') {
        rec.fds[fd] = FD_DIR;
        log_record("dir", fd, 0, 0, 0, NULL, 0);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    rec.fds[fd] = FD_FILE;
    rec.inos[fd] = (unsigned long)st.st_ino;
    log_record("open", fd, (long long)st.st_ino, created, truncated, name, strlen(name));
}

static int watched_fd(int fd) {
    return rec.active && fd >= 0 && fd < MAX_FDS && rec.fds[fd] == FD_FILE;
}

/* Output the user sees: stdout, stderr, or the caller's line. */
static int output_stream(int fd) {
    if (!rec.active || fd < 0) return 0;
    if (fd == 1) return 1;
    if (fd == 2) return 2;
    if (fd < MAX_FDS && rec.fds[fd] != FD_NONE) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) ? 3 : 0;
}

static void note_written(int fd, off_t at, const void *bytes, ssize_t n) {
    if (n <= 0) return;
    if (watched_fd(fd)) {
        log_record("write", fd, (long long)rec.inos[fd], (long long)at, 0, bytes, (size_t)n);
        return;
    }
    int stream = output_stream(fd);
    if (stream) log_record("out", stream, 0, 0, 0, bytes, (size_t)n);
}

static int open_common(int dirfd, const char *path, int flags, mode_t mode) {
    char name_buf[PATH_MAX];
    const char *name = watched_name(dirfd, path, name_buf);
    int before = name != NULL && exists(dirfd, path);
    int fd = dirfd == AT_FDCWD ? rec.open(path, flags, mode) : rec.openat(dirfd, path, flags, mode);
    if (fd >= 0 && fd < MAX_FDS) rec.fds[fd] = FD_NONE;
    if (fd >= 0 && name != NULL) {
        int created = !before && (flags & O_CREAT);
        int truncated = before && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
        note_open(fd, name, created, truncated);
    }
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    setup();
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, mode);
}

int creat(const char *path, mode_t mode) {
    setup();
    return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode) {
    setup();
    return open_common(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

ssize_t write(int fd, const void *bytes, size_t count) {
    setup();
    off_t at = watched_fd(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
    ssize_t n = rec.write(fd, bytes, count);
    /* An appending descriptor writes at the end, wherever it stood. */
    if (n > 0 && watched_fd(fd)) at = lseek(fd, 0, SEEK_CUR) - n;
    note_written(fd, at, bytes, n);
    return n;
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t at) {
    setup();
    ssize_t n = rec.pwrite(fd, bytes, count, at);
    note_written(fd, at, bytes, n);
    return n;
}

ssize_t pwrite64(int fd, const void *bytes, size_t count, off_t at) {
    return pwrite(fd, bytes, count, at);
}

// The n bytes a vectored write took, from `at` on, part by part.
static void note_vector_written(int fd, off_t at, const struct iovec *iov, int count, ssize_t n) {
    ssize_t left = n;
    for (int i = 0; i < count && left > 0; i++) {
        ssize_t part = (ssize_t)iov[i].iov_len < left ? (ssize_t)iov[i].iov_len : left;
        note_written(fd, at, iov[i].iov_base, part);
        at += part;
        left -= part;
    }
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
    setup();
    off_t at = watched_fd(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
    ssize_t n = rec.writev(fd, iov, count);
    if (n <= 0) return n;
    if (watched_fd(fd)) at = lseek(fd, 0, SEEK_CUR) - n;
    note_vector_written(fd, at, iov, count, n);
    return n;
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t at) {
    setup();
    ssize_t n = rec.pwritev(fd, iov, count, at);
    note_vector_written(fd, at, iov, count, n);
    return n;
}

ssize_t pwritev64(int fd, const struct iovec *iov, int count, off_t at) {
    return pwritev(fd, iov, count, at);
}

/* A copy from file to file is logged as the write of the bytes it copied, read back from the
 * source where they were taken (the destination may be open for writing only). */
ssize_t copy_file_range(int in_fd, off_t *in_at, int out_fd, off_t *out_at, size_t count,
                        unsigned flags) {
    setup();
    int watched = watched_fd(out_fd);
    off_t from = in_at ? *in_at : (watched ? lseek(in_fd, 0, SEEK_CUR) : 0);
    off_t to = out_at ? *out_at : (watched ? lseek(out_fd, 0, SEEK_CUR) : 0);
    ssize_t n = rec.copy_file_range(in_fd, in_at, out_fd, out_at, count, flags);
    if (n <= 0 || !watched) return n;
    int saved = errno;
    char *bytes = malloc((size_t)n);
    ssize_t got = 0;
    while (bytes != NULL && got < n) {
        ssize_t r = pread(in_fd, bytes + got, (size_t)(n - got), from + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    /* A copy whose bytes cannot be logged would make a log that lies: the run stops. */
    if (got != n) abort();
    note_written(out_fd, to, bytes, n);
    free(bytes);
    errno = saved;
    return n;
}

ssize_t send(int fd, const void *bytes, size_t count, int flags) {
    setup();
    ssize_t n = rec.send(fd, bytes, count, flags);
    if (n > 0 && rec.active) log_record("out", 3, 0, 0, 0, bytes, (size_t)n);
    return n;
}

int ftruncate(int fd, off_t length) {
    setup();
    int r = rec.ftruncate(fd, length);
    if (r == 0 && watched_fd(fd))
        log_record("trunc", fd, (long long)rec.inos[fd], (long long)length, 0, NULL, 0);
    return r;
}

int ftruncate64(int fd, off_t length) {
    return ftruncate(fd, length);
}

static void note_sync(int fd) {
    if (!rec.active || fd < 0 || fd >= MAX_FDS) return;
    if (rec.fds[fd] == FD_FILE) log_record("sync", fd, (long long)rec.inos[fd], 0, 0, NULL, 0);
    if (rec.fds[fd] == FD_DIR) log_record("dsync", fd, 0, 0, 0, NULL, 0);
}

int fsync(int fd) {
    setup();
    int r = rec.fsync(fd);
    if (r == 0) note_sync(fd);
    return r;
}

int fdatasync(int fd) {
    setup();
    int r = rec.fdatasync(fd);
    if (r == 0) note_sync(fd);
    return r;
}

int close(int fd) {
    setup();
    int was = rec.active && fd >= 0 && fd < MAX_FDS && rec.fds[fd] != FD_NONE;
    if (fd >= 0 && fd < MAX_FDS) rec.fds[fd] = FD_NONE;
    int r = rec.close(fd);
    if (was) log_record("close", fd, 0, 0, 0, NULL, 0);
    return r;
}

/* "from\0to" */
static void log_pair(const char *kind, const char *from, const char *to) {
    char both[PATH_MAX * 2 + 2];
    size_t a = strlen(from), b = strlen(to);
    memcpy(both, from, a + 1);
    memcpy(both + a + 1, to, b);
    log_record(kind, 0, 0, 0, 0, both, a + 1 + b);
}

static void note_move(const char *kind, int fromfd, const char *from, int tofd, const char *to) {
    char a[PATH_MAX], b[PATH_MAX];
    const char *na = watched_name(fromfd, from, a);
    const char *nb = watched_name(tofd, to, b);
    if (na != NULL && nb != NULL && na[0] != '\0' && nb[0] != '\0') log_pair(kind, na, nb);
}

int rename(const char *from, const char *to) {
    setup();
    int r = rec.rename(from, to);
    if (r == 0) note_move("rename", AT_FDCWD, from, AT_FDCWD, to);
    return r;
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
    setup();
    int r = rec.renameat(fromfd, from, tofd, to);
    if (r == 0) note_move("rename", fromfd, from, tofd, to);
    return r;
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags) {
    setup();
    int r = rec.renameat2(fromfd, from, tofd, to, flags);
    if (r == 0) note_move("rename", fromfd, from, tofd, to);
    return r;
}

int link(const char *from, const char *to) {
    setup();
    int r = rec.link(from, to);
    if (r == 0) note_move("link", AT_FDCWD, from, AT_FDCWD, to);
    return r;
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
    setup();
    int r = rec.linkat(fromfd, from, tofd, to, flags);
    if (r == 0) note_move("link", fromfd, from, tofd, to);
    return r;
}

static void note_unlink(int dirfd, const char *path) {
    char buf[PATH_MAX];
    const char *name = watched_name(dirfd, path, buf);
    if (name != NULL && name[0] != '\0') log_record("unlink", 0, 0, 0, 0, name, strlen(name));
}

int unlink(const char *path) {
    setup();
    int r = rec.unlink(path);
    if (r == 0) note_unlink(AT_FDCWD, path);
    return r;
}

int unlinkat(int dirfd, const char *path, int flags) {
    setup();
    int r = rec.unlinkat(dirfd, path, flags);
    if (r == 0 && !(flags & AT_REMOVEDIR)) note_unlink(dirfd, path);
    return r;
}

/* ---- stdio ---------------------------------------------------------- */

static int tracked_stream(FILE *f) {
    if (!rec.active || f == NULL) return 0;
    for (size_t i = 0; i < sizeof rec.streams / sizeof rec.streams[0]; i++)
        if (rec.streams[i] == f) return 1;
    return 0;
}

static void track_stream(FILE *f, int on) {
    for (size_t i = 0; i < sizeof rec.streams / sizeof rec.streams[0]; i++) {
        if (on && rec.streams[i] == NULL) {
            rec.streams[i] = f;
            return;
        }
        if (!on && rec.streams[i] == f) {
            rec.streams[i] = NULL;
            return;
        }
    }
}

static FILE *fopen_common(FILE *(*real)(const char *, const char *), const char *path,
                          const char *mode) {
    char buf[PATH_MAX];
    int writing = strpbrk(mode, "wa+") != NULL;
    const char *name = writing ? watched_name(AT_FDCWD, path, buf) : NULL;
    int before = name != NULL && exists(AT_FDCWD, path);
    FILE *f = real(path, mode);
    if (f == NULL) return f;
    int fd = fileno(f);
    if (fd >= 0 && fd < MAX_FDS) rec.fds[fd] = FD_NONE;
    if (name != NULL) {
        int truncated = before && mode[0] == 'w';
        note_open(fd, name, !before, truncated);
        if (watched_fd(fd)) track_stream(f, 1);
    }
    return f;
}

FILE *fopen(const char *path, const char *mode) {
    setup();
    return fopen_common(rec.fopen, path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    setup();
    return fopen_common(rec.fopen64, path, mode);
}

int fclose(FILE *f) {
    setup();
    int fd = f != NULL ? fileno(f) : -1;
    int was = rec.active && fd >= 0 && fd < MAX_FDS && rec.fds[fd] != FD_NONE;
    if (tracked_stream(f)) track_stream(f, 0);
    int r = rec.fclose(f);
    if (was) {
        rec.fds[fd] = FD_NONE;
        log_record("close", fd, 0, 0, 0, NULL, 0);
    }
    return r;
}

static int stdio_stream(FILE *f) {
    if (f == stdout) return 1;
    if (f == stderr) return 2;
    return 0;
}

/* A tracked stream's bytes go to its descriptor at once, through the logged write. */
static size_t write_around(FILE *f, const void *bytes, size_t count) {
    fflush(f);
    const char *p = bytes;
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fileno(f), p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    return done;
}

size_t fwrite(const void *bytes, size_t size, size_t count, FILE *f) {
    setup();
    if (size == 0 || count == 0) return 0;
    if (tracked_stream(f)) return write_around(f, bytes, size * count) / size;
    int stream = stdio_stream(f);
    if (stream && rec.active) log_record("out", stream, 0, 0, 0, bytes, size * count);
    return rec.fwrite(bytes, size, count, f);
}

int fputs(const char *text, FILE *f) {
    setup();
    size_t n = strlen(text);
    if (tracked_stream(f)) return write_around(f, text, n) == n ? 1 : EOF;
    int stream = stdio_stream(f);
    if (stream && rec.active) log_record("out", stream, 0, 0, 0, text, n);
    return rec.fputs(text, f);
}

static int put_one(int (*real)(int, FILE *), int c, FILE *f) {
    unsigned char byte = (unsigned char)c;
    if (tracked_stream(f)) return write_around(f, &byte, 1) == 1 ? byte : EOF;
    int stream = stdio_stream(f);
    if (stream && rec.active) log_record("out", stream, 0, 0, 0, &byte, 1);
    return real(c, f);
}

int fputc(int c, FILE *f) {
    setup();
    return put_one(rec.fputc, c, f);
}

int putc(int c, FILE *f) {
    setup();
    return put_one(rec.putc, c, f);
}

int putchar(int c) {
    setup();
    unsigned char byte = (unsigned char)c;
    if (rec.active) log_record("out", 1, 0, 0, 0, &byte, 1);
    return rec.putchar(c);
}

int puts(const char *text) {
    setup();
    if (rec.active) {
        log_record("out", 1, 0, 0, 0, text, strlen(text));
        log_record("out", 1, 0, 0, 0, "\n", 1);
    }
    return rec.puts(text);
}

static int print_to(FILE *f, const char *format, va_list ap) {
    if (tracked_stream(f)) {
        char text[8192];
        int n = vsnprintf(text, sizeof text, format, ap);
        if (n < 0 || (size_t)n >= sizeof text) return -1; /* longer than any record line */
        return write_around(f, text, (size_t)n) == (size_t)n ? n : -1;
    }
    int stream = stdio_stream(f);
    if (stream && rec.active) {
        char text[8192];
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (n > 0)
            log_record("out", stream, 0, 0, 0, text,
                       (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    }
    return rec.vfprintf(f, format, ap);
}

int vfprintf(FILE *f, const char *format, va_list ap) {
    setup();
    return print_to(f, format, ap);
}

int vprintf(const char *format, va_list ap) {
    setup();
    return print_to(stdout, format, ap);
}

int fprintf(FILE *f, const char *format, ...) {
    setup();
    va_list ap;
    va_start(ap, format);
    int r = print_to(f, format, ap);
    va_end(ap);
    return r;
}

int printf(const char *format, ...) {
    setup();
    va_list ap;
    va_start(ap, format);
    int r = print_to(stdout, format, ap);
    va_end(ap);
    return r;
}

// The store's file-system steps (store/durable.h).
#include "store/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"

// Wraps the system calls that open, read, sync and move the store's files, turning most failures
// into a StoreStatus that carries errno. Whole-file reads and append opens both go through
// open_regular, which checks the type on the descriptor it already holds, so a name swapped in
// between cannot mislead it. Creating a data file also syncs its directory before the descriptor
// is handed out.
int file_kind(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? kFileMissing : kFileCannotTell;
    return S_ISREG(st.st_mode) ? kFileRegular : kFileNotRegular;
}

int open_regular(const char* path, int flags, mode_t mode) {
    int fd = env().open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // Regular files ignore O_NONBLOCK; it is cleared so that nothing later depends on that.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int open_data_file_for_append(const char* path) {
    // O_EXCL tells a new file from an old one: only a name made here needs the directory sync.
    int fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    if (fd >= 0) {
        StoreStatus synced = sync_directory_of(path);
        if (synced.ok()) return fd;
        close(fd);
        // close() may change errno, so the sync's own error is put back after it.
        errno = synced.error;
        return -1;
    }
    if (errno != EEXIST) return -1;
    // Without O_CREAT, a file removed since the first open gives ENOENT instead of a new name that
    // was never synced.
    return open_regular(path, O_WRONLY | O_APPEND);
}

StoreStatus read_whole_file(const char* path, std::vector<uint8_t>* out, size_t max_bytes) {
    out->clear();
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0) return store_failed(errno);
    uint8_t buffer[65536];
    StoreStatus status = store_ok();
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) status = store_failed(errno);
        if (n <= 0) break;
        out->insert(out->end(), buffer, buffer + n);
        // Checked after the append, so a refused read leaves out holding more than max_bytes, by
        // up to one buffer.
        if (max_bytes > 0 && out->size() > max_bytes) {
            status = store_refused();
            break;
        }
    }
    close(fd);
    return status;
}

StoreStatus sync_file_named(const std::string& path) {
    int fd = env().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return store_failed(errno);
    StoreStatus status = env().sync(fd) == 0 ? store_ok() : store_failed(errno);
    if (close(fd) != 0 && status.ok()) status = store_failed(errno);
    return status;
}

std::string directory_of_path(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "a/b" gives "a"; for "/b" the slash is at 0 and substr would give an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

StoreStatus sync_directory_of(const std::string& path) {
    int fd = env().open(directory_of_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return store_failed(errno);
    StoreStatus status = env().sync(fd) == 0 ? store_ok() : store_failed(errno);
    close(fd);
    return status;
}

StoreStatus move_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return store_ok();
    // Only these errors lead to the link fallback; others, such as EEXIST, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return store_failed(errno);
    if (link(from, to) != 0) return store_failed(errno);
    if (unlink(from) != 0) {
        int saved = errno;
        // Takes the new link away again, so the file keeps only its old name.
        unlink(to);
        return store_failed(saved);
    }
    return store_ok();
}

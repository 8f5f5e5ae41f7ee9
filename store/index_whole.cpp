// An index written whole under a work name, then renamed into place (store/index_whole.h).
#include "store/index_whole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/env.h"
#include "store/durable.h"
#include "store/journal.h"
#include "store/pager.h"

// Carries a work file from a cleared name to the index's own name, the steps joined only by the
// path the caller passes. Clearing comes before making or copying, because both create with O_EXCL
// and fail on a name still taken. An index opened here is changed without a journal, then closed
// before its bytes are synced. Putting it in place syncs only the directory, so the file's own
// sync must have succeeded first.
StoreStatus index_work_file_clear(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? store_ok() : store_failed(errno);
    if (!S_ISREG(st.st_mode)) return store_refused();
    if (env().remove(path.c_str()) != 0 && errno != ENOENT) return store_failed(errno);
    return store_ok();
}

StoreStatus index_work_file_make(const std::string& path) {
    int fd = env().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return store_failed(errno);
    if (close(fd) != 0) return store_failed(errno);
    return store_ok();
}

namespace {

constexpr size_t kCopyStep = (size_t)1 << 30;  // a whole index in one call

// The rest of [*at, length) by reads and writes, for a kernel that will not copy between the
// two files.
bool copy_by_hand(int from, int to, int64_t at, int64_t length) {
    static uint8_t buffer[64 * 1024];
    while (at < length) {
        size_t want = (size_t)std::min<int64_t>((int64_t)sizeof buffer, length - at);
        ssize_t got = env_read_all_at(from, buffer, want, at);
        if (got <= 0) {
            // A read of nothing sets no errno, yet the caller reports errno, so an early end of
            // the file is given one.
            if (got == 0) errno = EIO;
            return false;
        }
        if (!env_write_all_at(to, buffer, (size_t)got, at)) return false;
        at += got;
    }
    return true;
}

bool copy_bytes(int from, int to, int64_t length) {
    int64_t in = 0, out = 0;
    while (in < length) {
        size_t step = (size_t)std::min<int64_t>((int64_t)kCopyStep, length - in);
        ssize_t n = env().copy_range(from, &in, to, &out, step);
        // The call itself moves in and out forward by n, so a short copy simply goes round again
        // from where it stopped.
        if (n > 0) continue;
        if (n == 0) return (errno = EIO), false;  // the file ended before its length
        // The copy by hand resumes at in, which equals out: if 1 GiB of 3 went through, it starts
        // at 1 GiB.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return copy_by_hand(from, to, in, length);
        return false;
    }
    return true;
}

}  // namespace

StoreStatus index_work_file_copy(const IndexFile* from, const std::string& path) {
    struct stat st;
    if (fstat(from->handle, &st) != 0) return store_failed(errno);
    int fd = env().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return store_failed(errno);
    bool ok = copy_bytes(from->handle, fd, (int64_t)st.st_size);
    // Taken before close, which may overwrite errno; a failed copy's error outranks a failed
    // close.
    int saved = errno;
    if (close(fd) != 0 && ok) return store_failed(errno);
    return ok ? store_ok() : store_failed(saved ? saved : EIO);
}

void index_work_file_open(const std::string& path, IndexFile* ix, bool create) {
    if (create) {
        index_create(path.c_str(), ix, 0);
    } else {
        index_open(path.c_str(), ix, 0);
    }
    // Once detached, journal_open_change returns 0 for this handle and journal_add_record keeps
    // nothing.
    journal_detach(ix->handle);
    pager_write_whole(ix->handle);
}

void index_work_file_close(IndexFile* ix, const std::string& path) {
    index_close(ix);
    // Only a hint: the sync that counts is index_work_file_sync's.
    int fd = env().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(fd);
}

StoreStatus index_work_file_sync(const std::string& path) {
    return sync_file_named(path);
}

StoreStatus index_work_file_put_in_place(const std::string& work_path,
                                         const std::string& index_path) {
    errno = 0;
    if (env().rename(work_path.c_str(), index_path.c_str()) != 0) return store_failed(errno);
    // A failure here is reported although the new index already has the name.
    return sync_directory_of(index_path);
}

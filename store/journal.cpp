// The rollback journal of an index file (store/journal.h).
#include "store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/layout.h"
#include "store/store_io.h"

namespace {

constexpr char kMagic[8] = {'K', 'O', 'V', 'J', 'N', 'L', '1', '\0'};
constexpr int kMaxAttached = 4;  // index files one process has open at once
constexpr mode_t kJournalMode = 0666;

struct Attached {
    int32_t handle = -1;
    std::string index_path;
    std::string journal_path;
    int64_t length_before = 0;   // the index file's length when the change began
    int journal_fd = -1;         // open while the change has saved something
    std::vector<uint8_t> saved;  // per 1024-byte stretch from 0: 1 once its old bytes are saved
};

Attached g_attached[kMaxAttached];

Attached* find(int32_t handle) {
    for (Attached& a : g_attached) {
        if (a.handle == handle) return &a;
    }
    return nullptr;
}

int64_t file_length(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
}

bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= (size_t)n;
    }
    return true;
}

bool sync_directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Opens the journal for appending; a new one gets its header first.
bool open_journal(Attached* a) {
    a->journal_fd =
        open(a->journal_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kJournalMode);
    if (a->journal_fd < 0) return false;
    if (file_length(a->journal_fd) >= kJournalHeaderSize) return true;
    if (ftruncate(a->journal_fd, 0) != 0) return false;
    uint8_t header[kJournalHeaderSize];
    memcpy(header, kMagic, sizeof kMagic);
    put_le32(header + 8, (int32_t)(a->length_before & 0xFFFFFFFF));
    put_le32(header + 12, (int32_t)(a->length_before >> 32));
    return write_all(a->journal_fd, header, sizeof header) && sync_directory_of(a->journal_path);
}

// The stretches [first, last] of 1024 bytes that the write touches.
bool already_saved(const Attached* a, int64_t first, int64_t last) {
    for (int64_t i = first; i <= last; i++) {
        if (i >= (int64_t)a->saved.size() || !a->saved[(size_t)i]) return false;
    }
    return true;
}

void mark_saved(Attached* a, int64_t first, int64_t last) {
    if ((int64_t)a->saved.size() <= last) a->saved.resize((size_t)last + 1, 0);
    for (int64_t i = first; i <= last; i++) a->saved[(size_t)i] = 1;
}

bool save_old_bytes(Attached* a, int32_t handle, int32_t position, int count) {
    if (a->journal_fd < 0 && !open_journal(a)) return false;
    std::vector<uint8_t> record((size_t)kJournalRecordHeaderSize + (size_t)count);
    put_le32(record.data(), position);
    put_le32(record.data() + 4, count);
    ssize_t got = pread(handle, record.data() + kJournalRecordHeaderSize, (size_t)count, position);
    if (got != count) return false;
    return write_all(a->journal_fd, record.data(), record.size()) && fdatasync(a->journal_fd) == 0;
}

bool read_whole(const char* path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    fclose(f);
    return true;
}

}  // namespace

int journal_path(const char* index_file_name, char* out, int out_size) {
    int n = snprintf(out, (size_t)out_size, "%s%s", index_file_name, kJournalSuffix);
    return n > 0 && n < out_size ? 1 : 0;
}

void journal_attach(int32_t handle, const char* file_name) {
    Attached* a = find(handle);
    if (!a) a = find(-1);
    if (!a) return;  // more open index files than a process of the suite has: no journal
    // The handle's earlier file was closed without index_close (a fatal error caught by a
    // test harness): its journal stays on the disk, its descriptor goes.
    if (a->journal_fd >= 0) close(a->journal_fd);
    *a = Attached();
    a->handle = handle;
    a->index_path = file_name;
    a->journal_path = a->index_path + kJournalSuffix;
    a->length_before = file_length(handle);
}

void journal_before_write(int32_t handle, int32_t position, int count) {
    Attached* a = find(handle);
    if (!a || position < 0 || count <= 0 || position >= a->length_before) return;
    if (position + (int64_t)count > a->length_before) count = (int)(a->length_before - position);
    int64_t first = position / kNodeSize;
    int64_t last = (position + (int64_t)count - 1) / kNodeSize;
    if (already_saved(a, first, last)) return;
    if (!save_old_bytes(a, handle, position, count)) store_fatal(position, kFatalWrite);
    mark_saved(a, first, last);
}

void journal_commit(int32_t handle) {
    Attached* a = find(handle);
    if (!a || a->journal_fd < 0) return;
    if (fdatasync(handle) != 0) store_fatal(0, kFatalWrite);
    close(a->journal_fd);
    a->journal_fd = -1;
    unlink(a->journal_path.c_str());
    sync_directory_of(a->journal_path);
    a->saved.clear();
    a->length_before = file_length(handle);
}

void journal_detach(int32_t handle) {
    Attached* a = find(handle);
    if (!a) return;
    if (a->journal_fd >= 0) close(a->journal_fd);
    *a = Attached();
}

int journal_present(const char* index_file_name) {
    char path[4096];
    if (!journal_path(index_file_name, path, sizeof path)) return 0;
    return access(path, F_OK) == 0 ? 1 : 0;
}

int journal_rollback(const char* index_file_name) {
    char path[4096];
    if (!journal_path(index_file_name, path, sizeof path)) return -1;
    std::vector<uint8_t> j;
    if (!read_whole(path, &j)) return 0;
    if (j.size() < (size_t)kJournalHeaderSize || memcmp(j.data(), kMagic, sizeof kMagic) != 0) {
        // Cut short before its header was whole: no overwrite happened yet.
        unlink(path);
        return 0;
    }
    int64_t length_before =
        (int64_t)(uint32_t)get_le32(j.data() + 8) | ((int64_t)get_le32(j.data() + 12) << 32);
    struct Record {
        int32_t position;
        size_t at, count;
    };
    std::vector<Record> records;
    for (size_t at = kJournalHeaderSize; at + kJournalRecordHeaderSize <= j.size();) {
        int32_t position = get_le32(j.data() + at);
        int32_t count = get_le32(j.data() + at + 4);
        size_t body = at + kJournalRecordHeaderSize;
        if (position < 0 || count <= 0 || body + (size_t)count > j.size()) break;
        records.push_back({position, body, (size_t)count});
        at = body + (size_t)count;
    }
    int fd = open(index_file_name, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = true;
    for (size_t i = records.size(); ok && i-- > 0;) {
        const Record& r = records[i];
        ok = pwrite(fd, j.data() + r.at, r.count, r.position) == (ssize_t)r.count;
    }
    ok = ok && ftruncate(fd, (off_t)length_before) == 0 && fsync(fd) == 0;
    close(fd);
    if (!ok) return -1;
    unlink(path);
    sync_directory_of(index_file_name);
    return (int)records.size();
}

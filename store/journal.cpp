// The rollback journal of an index file (store/journal.h).
#include "store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// A save whose unit follows closely on one saved before (within this many
// units: the sweep may step over the odd inner node) is taken for a sweep
// through the file in ascending order, as a deletion of the oldest keys or a
// pack makes, and saves the next kSweepAhead units along with its own.
constexpr int64_t kSweepLookBehind = 4;
constexpr int64_t kSweepAhead = 64;

struct Attached {
    int32_t handle = -1;
    std::string index_path;
    std::string journal_path;
    int64_t length_before = 0;   // the index file's length when the change began
    int journal_fd = -1;         // open while the change has saved something
    bool name_unsynced = false;  // the journal's directory entry may not be on the disk yet
    std::vector<uint8_t> saved;  // per unit (root block, then each node): 1 once saved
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

// Opens the journal for appending; a new one gets its header first.  Its
// name is made durable by sync_journal_name, after the first records.  So is
// that of a journal left by another process: one killed before that sync may
// have left a name that is still only in memory.
bool open_journal(Attached* a) {
    a->journal_fd =
        open(a->journal_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kJournalMode);
    if (a->journal_fd < 0) return false;
    a->name_unsynced = true;
    if (file_length(a->journal_fd) >= kJournalHeaderSize) return true;
    if (ftruncate(a->journal_fd, 0) != 0) return false;
    uint8_t header[kJournalHeaderSize];
    memcpy(header, kMagic, sizeof kMagic);
    put_le32(header + 8, (int32_t)(a->length_before & 0xFFFFFFFF));
    put_le32(header + 12, (int32_t)(a->length_before >> 32));
    return write_all(a->journal_fd, header, sizeof header);
}

// The file is saved in units of its own layout: unit 0 is the root block,
// unit k >= 1 the node at kRootBlockSize + (k - 1) * kNodeSize.  A unit is
// saved whole (up to the length before the change), so that a unit marked
// saved never has bytes the journal lacks, whichever write marked it.
int64_t unit_of(int64_t position) {
    return position < kRootBlockSize ? 0 : 1 + (position - kRootBlockSize) / kNodeSize;
}

int64_t unit_start(int64_t unit) {
    return unit == 0 ? 0 : kRootBlockSize + (unit - 1) * (int64_t)kNodeSize;
}

int64_t unit_end(int64_t unit) {
    return unit == 0 ? kRootBlockSize : unit_start(unit) + kNodeSize;
}

bool is_saved(const Attached* a, int64_t unit) {
    return unit < (int64_t)a->saved.size() && a->saved[(size_t)unit];
}

void mark_saved(Attached* a, int64_t unit) {
    if ((int64_t)a->saved.size() <= unit) a->saved.resize((size_t)unit + 1, 0);
    a->saved[(size_t)unit] = 1;
}

// The units of [position, position + count) that held bytes when the change
// began, as [*first, *last]; false when there are none.
bool old_units_of(const Attached* a, int32_t position, int count, int64_t* first, int64_t* last) {
    if (position < 0 || count <= 0 || position >= a->length_before) return false;
    int64_t end = std::min((int64_t)position + count, a->length_before);
    *first = unit_of(position);
    *last = unit_of(end - 1);
    return true;
}

bool has_unsaved(const Attached* a, int32_t position, int count) {
    int64_t first, last;
    if (!old_units_of(a, position, count, &first, &last)) return false;
    for (int64_t u = first; u <= last; u++) {
        if (!is_saved(a, u)) return true;
    }
    return false;
}

// Appends one record of the unit's old bytes to `batch` and marks it saved.
bool add_unit_record(Attached* a, int32_t handle, int64_t unit, std::vector<uint8_t>* batch) {
    int64_t start = unit_start(unit);
    int64_t end = std::min(unit_end(unit), a->length_before);
    int count = (int)(end - start);
    size_t at = batch->size();
    batch->resize(at + (size_t)kJournalRecordHeaderSize + (size_t)count);
    put_le32(batch->data() + at, (int32_t)start);
    put_le32(batch->data() + at + 4, count);
    uint8_t* body = batch->data() + at + kJournalRecordHeaderSize;
    if (pread(handle, body, (size_t)count, (off_t)start) != count) return false;
    mark_saved(a, unit);
    return true;
}

bool add_range_records(Attached* a, int32_t handle, const JournalRange& r,
                       std::vector<uint8_t>* batch) {
    int64_t first, last;
    if (!old_units_of(a, r.position, r.count, &first, &last)) return true;
    for (int64_t u = first; u <= last; u++) {
        if (!is_saved(a, u) && !add_unit_record(a, handle, u, batch)) return false;
    }
    return true;
}

// The journal must be found after a crash, or the overwrites it guards
// could not be undone: its name is synced along with its first records.
bool sync_journal_name(Attached* a) {
    if (!a->name_unsynced) return true;
    if (!sync_directory_of(a->journal_path)) return false;
    a->name_unsynced = false;
    return true;
}

// Whether a unit just before this one was saved already in this change.
bool sweeping_forward(const Attached* a, int64_t unit) {
    for (int64_t u = std::max<int64_t>(1, unit - kSweepLookBehind); u < unit; u++) {
        if (is_saved(a, u)) return true;
    }
    return false;
}

// The units just after the write's own, when the change sweeps through the file.
bool add_sweep_records(Attached* a, int32_t handle, const JournalRange& write,
                       std::vector<uint8_t>* batch) {
    int64_t first, last;
    if (!old_units_of(a, write.position, write.count, &first, &last)) return true;
    if (first == 0 || !sweeping_forward(a, first)) return true;
    int64_t ahead_start = unit_start(last + 1);
    if (ahead_start >= a->length_before || ahead_start > INT32_MAX) return true;
    JournalRange ahead = {(int32_t)ahead_start, (int)(kSweepAhead * kNodeSize)};
    return add_range_records(a, handle, ahead, batch);
}

// One write and one sync for the whole batch, all before any overwrite it
// guards.  ranges[0] is the write that asks for the save.
bool save_batch(Attached* a, int32_t handle, const JournalRange* ranges, int range_count) {
    std::vector<uint8_t> batch;
    if (range_count > 0 && !add_sweep_records(a, handle, ranges[0], &batch)) return false;
    for (int i = 0; i < range_count; i++) {
        if (!add_range_records(a, handle, ranges[i], &batch)) return false;
    }
    if (batch.empty()) return true;
    if (a->journal_fd < 0 && !open_journal(a)) return false;
    return write_all(a->journal_fd, batch.data(), batch.size()) && fdatasync(a->journal_fd) == 0 &&
           sync_journal_name(a);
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

int journal_needs_save(int32_t handle, int32_t position, int count) {
    const Attached* a = find(handle);
    return a && has_unsaved(a, position, count) ? 1 : 0;
}

void journal_save(int32_t handle, const JournalRange* ranges, int range_count) {
    Attached* a = find(handle);
    if (!a || range_count <= 0) return;
    if (!save_batch(a, handle, ranges, range_count)) store_fatal(ranges[0].position, kFatalWrite);
}

void journal_commit(int32_t handle) {
    Attached* a = find(handle);
    if (!a || a->journal_fd < 0) return;
    if (fdatasync(handle) != 0) store_fatal(0, kFatalWrite);
    close(a->journal_fd);
    a->journal_fd = -1;
    unlink(a->journal_path.c_str());
    // This sync guards the change just made, not the next one.  Were the
    // removal still only in memory at a crash, the journal would come back,
    // the change would look cut short, and the rollback would undo a change
    // its caller was told is done (a posting's key lost while its record
    // stays in the data file).  The next change's own journal cannot stand in
    // for it: that is made, and its name synced, only when the next change
    // first overwrites something, which may be never.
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

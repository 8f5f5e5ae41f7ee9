// The rollback journal of an index file (store/journal.h).
#include "store/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/checksum.h"
#include "store/durable.h"
#include "store/layout.h"
#include "store/store_io.h"

namespace {

constexpr char kMagic[8] = {'K', 'O', 'V', 'J', 'N', 'L', '2', '\0'};
constexpr int kNonceOffset = 8;
constexpr int kLengthOffset = 16;
constexpr int kHeaderChecksumOffset = 28;
constexpr int kRecordCountOffset = 4;
constexpr int kRecordChecksumOffset = 8;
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
    bool begun = false;  // the change has its journal on the disk
    uint64_t nonce = 0;
    int64_t length_before = 0;   // the index file's length when the change began
    int journal_fd = -1;         // open while the change has begun
    std::vector<uint8_t> saved;  // per unit (root block, then each node): 1 once saved
    // The next save's records so far: old bytes the write path handed in (journal_note_old),
    // whose units are `noted` until that save has reached the disk.
    std::vector<uint8_t> batch;
    std::vector<uint8_t> noted;  // per unit: 1 while its record waits in `batch`
};

// One per open index file; a process of the suite has a few, a test harness may have more.
std::vector<Attached> g_attached;

Attached* find(int32_t handle) {
    for (Attached& a : g_attached) {
        if (a.handle == handle) return &a;
    }
    return nullptr;
}

int64_t file_length(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= (size_t)n;
    }
    return true;
}

uint64_t draw_nonce() {
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != (ssize_t)sizeof nonce) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        nonce = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 16);
    }
    return nonce;
}

void encode_header(uint64_t nonce, int64_t length_before, uint8_t out[kJournalHeaderSize]) {
    memset(out, 0, kJournalHeaderSize);
    memcpy(out, kMagic, sizeof kMagic);
    put_le64(out + kNonceOffset, nonce);
    put_le64(out + kLengthOffset, (uint64_t)length_before);
    put_le32(out + kHeaderChecksumOffset,
             (int32_t)checksum_update(kChecksumStart, out, kHeaderChecksumOffset));
}

uint32_t record_checksum(uint64_t nonce, const uint8_t* record_header, const uint8_t* body,
                         int count) {
    uint8_t n[8];
    put_le64(n, nonce);
    uint32_t crc = checksum_update(kChecksumStart, n, sizeof n);
    crc = checksum_update(crc, record_header, kRecordChecksumOffset);
    return checksum_update(crc, body, (size_t)count);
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

bool is_unit_start(int64_t position) {
    return position == 0 || is_node_position(position);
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

bool is_noted(const Attached* a, int64_t unit) {
    return unit < (int64_t)a->noted.size() && a->noted[(size_t)unit];
}

// Room for one record of `count` old bytes at the end of `batch`; its body is filled by the
// caller, then seal_record.
uint8_t* open_record(std::vector<uint8_t>* batch, int64_t start, int count) {
    size_t at = batch->size();
    batch->resize(at + (size_t)kJournalRecordHeaderSize + (size_t)count);
    uint8_t* record = batch->data() + at;
    put_le32(record, (int32_t)start);
    put_le32(record + kRecordCountOffset, count);
    return record;
}

void seal_record(const Attached* a, uint8_t* record, int count) {
    put_le32(record + kRecordChecksumOffset,
             (int32_t)record_checksum(a->nonce, record, record + kJournalRecordHeaderSize, count));
}

// The old bytes of a unit that are still the file's own.
int unit_count(const Attached* a, int64_t unit) {
    return (int)(std::min(unit_end(unit), a->length_before) - unit_start(unit));
}

// Appends one record of the unit's old bytes, read from the file, to `batch` and marks it
// saved (the batch reaches the disk before any write it guards, or the process ends).
bool add_unit_record(Attached* a, int32_t handle, int64_t unit, std::vector<uint8_t>* batch) {
    if (is_noted(a, unit)) return true;  // its record is in the batch already
    int64_t start = unit_start(unit);
    int count = unit_count(a, unit);
    uint8_t* record = open_record(batch, start, count);
    if (pread(handle, record + kJournalRecordHeaderSize, (size_t)count, (off_t)start) != count) {
        return false;
    }
    seal_record(a, record, count);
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

// The change begins: its length from now (another process may have grown the file since
// this one opened it), and a journal that nobody else has.  The header goes out with the
// first records, in the same write and sync.
bool begin_change(Attached* a, int32_t handle, std::vector<uint8_t>* batch) {
    batch->clear();
    a->length_before = file_length(handle);
    if (a->length_before < 0) return false;
    a->nonce = draw_nonce();
    a->saved.clear();
    a->journal_fd = open(a->journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                         kJournalMode);
    if (a->journal_fd < 0 && errno == EEXIST) {
        char sentence[512];
        snprintf(sentence, sizeof sentence,
                 "The index %s has the journal of a change that was cut short; run KOVCHK -R.",
                 a->index_path.c_str());
        store_refuse(sentence);
    }
    if (a->journal_fd < 0) return false;
    batch->resize(kJournalHeaderSize);
    encode_header(a->nonce, a->length_before, batch->data());
    a->begun = true;
    return true;
}

// One write and one sync for the whole batch, all before any write it guards; a new
// journal's name is synced with it.  ranges[0] is the write that asks for the save.  The
// records noted for this save go with it and their units count as saved once it is synced.
bool save_batch(Attached* a, int32_t handle, const JournalRange* ranges, int range_count) {
    std::vector<uint8_t>* batch = &a->batch;
    bool beginning = !a->begun;
    if (beginning && !begin_change(a, handle, batch)) return false;
    if (range_count > 0 && !add_sweep_records(a, handle, ranges[0], batch)) return false;
    for (int i = 0; i < range_count; i++) {
        if (!add_range_records(a, handle, ranges[i], batch)) return false;
    }
    if (batch->empty()) return true;
    if (!write_all(a->journal_fd, batch->data(), batch->size())) return false;
    if (fdatasync(a->journal_fd) != 0) return false;
    batch->clear();
    for (size_t u = 0; u < a->noted.size(); u++) {
        if (a->noted[u]) mark_saved(a, (int64_t)u);
    }
    a->noted.assign(a->noted.size(), 0);
    return !beginning || sync_directory_of(a->journal_path) == 1;
}

void forget_change(Attached* a) {
    if (a->journal_fd >= 0) close(a->journal_fd);
    a->journal_fd = -1;
    a->begun = false;
    a->saved.clear();
    a->noted.clear();
    a->batch.clear();
}

// --- Reading a journal back ---

struct Record {
    int32_t position;
    size_t at, count;  // the old bytes in the journal
};

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

// The header: unused (short or zero), untrusted, or valid with its nonce and length.
int read_header(const std::vector<uint8_t>& j, uint64_t* nonce, int64_t* length_before) {
    if (j.size() < (size_t)kJournalHeaderSize) {
        return all_zero(j.data(), j.size()) ||
                       memcmp(j.data(), kMagic, std::min(j.size(), sizeof kMagic)) == 0
                   ? kJournalUnused
                   : kJournalUntrusted;
    }
    if (all_zero(j.data(), kJournalHeaderSize)) return kJournalUnused;
    uint32_t sum = (uint32_t)get_le32(j.data() + kHeaderChecksumOffset);
    if (memcmp(j.data(), kMagic, sizeof kMagic) != 0 ||
        sum != checksum_update(kChecksumStart, j.data(), kHeaderChecksumOffset)) {
        return kJournalUntrusted;
    }
    *nonce = get_le64(j.data() + kNonceOffset);
    *length_before = (int64_t)get_le64(j.data() + kLengthOffset);
    if (*length_before < kRootBlockSize || *length_before > (int64_t)INT32_MAX + kNodeSize) {
        return kJournalUntrusted;
    }
    return kJournalValid;
}

// The records that verify, up to the first that does not.
std::vector<Record> read_records(const std::vector<uint8_t>& j, uint64_t nonce,
                                 int64_t length_before, size_t* verified_end) {
    std::vector<Record> records;
    size_t at = kJournalHeaderSize;
    while (at + kJournalRecordHeaderSize <= j.size()) {
        const uint8_t* record = j.data() + at;
        int64_t position = get_le32(record);
        int32_t count = get_le32(record + kRecordCountOffset);
        if (position < 0 || !is_unit_start(position) || position >= length_before) break;
        int64_t unit = unit_of(position);
        if (count != (int32_t)(std::min(unit_end(unit), length_before) - position)) break;
        size_t body = at + kJournalRecordHeaderSize;
        if (body + (size_t)count > j.size()) break;
        uint32_t sum = (uint32_t)get_le32(record + kRecordChecksumOffset);
        if (sum != record_checksum(nonce, record, j.data() + body, count)) break;
        records.push_back({(int32_t)position, body, (size_t)count});
        at = body + (size_t)count;
    }
    *verified_end = at;
    return records;
}

bool pwrite_all(int fd, const uint8_t* bytes, size_t count, int64_t at) {
    while (count > 0) {
        ssize_t n = pwrite(fd, bytes, count, (off_t)at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= (size_t)n;
        at += n;
    }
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
    if (!a) {
        g_attached.emplace_back();
        a = &g_attached.back();
    }
    // The handle's earlier file was closed without index_close (a fatal error caught by a
    // test harness): its journal stays on the disk, its descriptor goes.
    if (a->journal_fd >= 0) close(a->journal_fd);
    *a = Attached();
    a->handle = handle;
    a->index_path = file_name;
    a->journal_path = a->index_path + kJournalSuffix;
}

int journal_needs_save(int32_t handle, int32_t position, int count) {
    const Attached* a = find(handle);
    if (!a) return 0;
    return !a->begun || has_unsaved(a, position, count) ? 1 : 0;
}

void journal_save(int32_t handle, const JournalRange* ranges, int range_count) {
    Attached* a = find(handle);
    if (!a) return;
    if (!save_batch(a, handle, ranges, range_count)) {
        store_fatal(range_count > 0 ? ranges[0].position : 0, kFatalWrite);
    }
}

int64_t journal_change_start_length(int32_t handle) {
    const Attached* a = find(handle);
    return a && a->begun ? a->length_before : -1;
}

void journal_note_old(int32_t handle, int32_t position, const uint8_t* bytes) {
    Attached* a = find(handle);
    if (!a || !a->begun || !is_node_position(position)) return;
    int64_t unit = unit_of(position);
    if (is_saved(a, unit) || is_noted(a, unit) || unit_count(a, unit) != kNodeSize) return;
    uint8_t* record = open_record(&a->batch, position, kNodeSize);
    memcpy(record + kJournalRecordHeaderSize, bytes, kNodeSize);
    seal_record(a, record, kNodeSize);
    if ((int64_t)a->noted.size() <= unit) a->noted.resize((size_t)unit + 1, 0);
    a->noted[(size_t)unit] = 1;
}

void journal_begin(int32_t handle) {
    Attached* a = find(handle);
    if (!a || a->begun) return;
    if (!save_batch(a, handle, nullptr, 0)) store_fatal(0, kFatalWrite);
}

void journal_commit(int32_t handle) {
    Attached* a = find(handle);
    if (!a || !a->begun) return;
    if (fdatasync(handle) != 0) store_fatal(0, kFatalWrite);
    close(a->journal_fd);
    a->journal_fd = -1;
    if (unlink(a->journal_path.c_str()) != 0 && errno != ENOENT) store_fatal(0, kFatalWrite);
    // This sync guards the change just made, not the next one.  Were the
    // removal still only in memory at a crash, the journal would come back,
    // the change would look cut short, and the rollback would undo a change
    // its caller was told is done.
    if (sync_directory_of(a->journal_path) != 1) store_fatal(0, kFatalWrite);
    forget_change(a);
}

void journal_abandon(int32_t handle) {
    Attached* a = find(handle);
    if (a) forget_change(a);
}

void journal_detach(int32_t handle) {
    Attached* a = find(handle);
    if (!a) return;
    forget_change(a);
    *a = Attached();
}

int journal_present(const char* index_file_name) {
    char path[4096];
    if (!journal_path(index_file_name, path, sizeof path)) return 0;
    struct stat st;
    return lstat(path, &st) == 0 ? 1 : 0;
}

int journal_state(const char* index_file_name) {
    char path[4096];
    if (!journal_path(index_file_name, path, sizeof path)) return kJournalAbsent;
    if (!journal_present(index_file_name)) return kJournalAbsent;
    std::vector<uint8_t> j;
    if (!read_whole_file(path, &j)) return kJournalUntrusted;
    uint64_t nonce = 0;
    int64_t length_before = 0;
    return read_header(j, &nonce, &length_before);
}

// The index needs no directory sync after the journal is removed (the one below only makes the
// removal durable sooner): were the removal lost at a crash, the same journal would come back and
// be rolled back again, writing the bytes already put back and synced and cutting the file to the
// same length.  Nor can it come back over a later change: that change's first write creates its
// own journal and syncs this directory before it (save_batch), which makes the removal durable.
int journal_rollback(const char* index_file_name) {
    char path[4096];
    if (!journal_path(index_file_name, path, sizeof path)) return -1;
    if (!journal_present(index_file_name)) return 0;
    std::vector<uint8_t> j;
    if (!read_whole_file(path, &j)) return -2;
    uint64_t nonce = 0;
    int64_t length_before = 0;
    int state = read_header(j, &nonce, &length_before);
    if (state == kJournalUntrusted) return -2;
    std::vector<Record> records;
    if (state == kJournalValid) {
        size_t end = 0;
        records = read_records(j, nonce, length_before, &end);
        int fd = open_regular(index_file_name, O_RDWR);
        if (fd < 0) return -1;
        bool ok = true;
        for (size_t i = records.size(); ok && i-- > 0;) {
            const Record& r = records[i];
            ok = pwrite_all(fd, j.data() + r.at, r.count, r.position);
        }
        int64_t now = ok ? file_length(fd) : -1;
        if (ok && now > length_before) ok = ftruncate(fd, (off_t)length_before) == 0;
        ok = ok && now >= 0 && fsync(fd) == 0;
        if (close(fd) != 0) ok = false;
        if (!ok) return -1;
    }
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    if (sync_directory_of(index_file_name) != 1) return -1;
    return (int)records.size();
}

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

#include "base/database_names.h"
#include "base/env.h"
#include "base/path_capacity.h"
#include "store/checksum.h"
#include "store/durable.h"
#include "store/layout.h"
#include "store/lock.h"
#include "store/pager.h"

namespace {

constexpr char kMagic[8] = {'K', 'O', 'V', 'J', 'N', 'L', '4', '\0'};
// The header before, the same but for the units its index sum covers, and its mark.
constexpr char kSpreadMagic[8] = {'K', 'O', 'V', 'J', 'N', 'L', '3', '\0'};
constexpr char kOldMagic[8] = {'K', 'O', 'V', 'J', 'N', 'L', '2', '\0'};
constexpr int kVersion = 4;
constexpr int kSpreadVersion = 3;
constexpr int kOldVersion = 2;
constexpr int kNonceOffset = 8;
constexpr int kLengthOffset = 16;
constexpr int kDataLengthOffset = 24;
constexpr int kIndexSumOffset = 32;
constexpr int kDataSumsOffset = 36;
constexpr int kHeaderChecksumOffset = 76;
constexpr int kOldHeaderChecksumOffset = 28;
constexpr uint64_t kNoDataFile = UINT64_MAX;
constexpr int kRecordCountOffset = 4;
constexpr int kRecordChecksumOffset = 8;
constexpr mode_t kJournalMode = 0666;
constexpr size_t kBatchRoom = kJournalHeaderSize + (size_t)(kBufferedNodes + kCacheSlots + 1) *
                                                       (kJournalRecordHeaderSize + kNodeSize);
struct Attached {
    int32_t handle = -1;
    std::string index_path;
    std::string journal_path;
    std::string data_path;  // the data file the index's entries point into, by its name
    bool begun = false;     // the change has its journal on the disk
    uint64_t nonce = 0;
    int64_t length_before = 0;  // the index file's length when the change began
    int journal_fd = -1;        // open while the change has begun
    // The next save's records so far (with the header, while the change is beginning): the
    // write path hands them in and the pager keeps which units they are (store/pager.h).
    std::vector<uint8_t> batch;
    bool name_unsynced = false;  // the journal's name may not be on the disk yet
    bool written = false;        // a batch of this change went into the journal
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

uint64_t draw_nonce() {
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != (ssize_t)sizeof nonce) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        nonce = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 16);
    }
    return nonce;
}

// What the header keeps of the two files before the change (store/journal.h, the tie).
struct Tie {
    int64_t length_before = 0;
    int64_t data_length = -1;  // -1: there was no data file
    uint32_t index_sum = 0;
    uint32_t data_sums[kJournalTiedDataSums] = {};
};

void encode_header(uint64_t nonce, const Tie& tie, uint8_t out[kJournalHeaderSize]) {
    memset(out, 0, kJournalHeaderSize);
    memcpy(out, kMagic, sizeof kMagic);
    put_le64(out + kNonceOffset, nonce);
    put_le64(out + kLengthOffset, (uint64_t)tie.length_before);
    put_le64(out + kDataLengthOffset,
             tie.data_length < 0 ? kNoDataFile : (uint64_t)tie.data_length);
    put_le32(out + kIndexSumOffset, (int32_t)tie.index_sum);
    for (int i = 0; i < kJournalTiedDataSums; i++)
        put_le32(out + kDataSumsOffset + 4 * i, (int32_t)tie.data_sums[i]);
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

// --- The tie (store/journal.h) ---

struct Record {
    int32_t position;
    size_t at, count;  // the old bytes in the journal
};

// The units of a file of `length` bytes that the index sum of a header of `version` covers,
// ascending: every one, or kJournalTiedUnits of them from the root block to the last, in
// kJournalTiedRuns runs of neighbours spread evenly (version 3: one by one, spread evenly).
// Runs let the sum be read with a pread per run instead of one per unit.
std::vector<int64_t> tied_units(int64_t length, int version) {
    int64_t total = length <= kRootBlockSize ? 1 : 1 + unit_of(length - 1);
    std::vector<int64_t> units;
    if (total <= kJournalTiedUnits) {
        for (int64_t u = 0; u < total; u++) units.push_back(u);
    } else if (version == kSpreadVersion) {
        for (int64_t i = 0; i < kJournalTiedUnits; i++)
            units.push_back(i * (total - 1) / (kJournalTiedUnits - 1));
    } else {
        constexpr int64_t kRunUnits = kJournalTiedUnits / kJournalTiedRuns;
        // total > kJournalTiedUnits, so the runs' starts lie more than kRunUnits apart.
        for (int64_t i = 0; i < kJournalTiedRuns; i++) {
            int64_t first = i * (total - kRunUnits) / (kJournalTiedRuns - 1);
            for (int64_t u = first; u < first + kRunUnits; u++) units.push_back(u);
        }
    }
    return units;
}

bool pread_all(int fd, uint8_t* bytes, size_t count, int64_t at) {
    return env_read_all_at(fd, bytes, count, at) == (ssize_t)count;
}

// How far a read of the tied units reaches ahead: units that lie this close together are read
// in one stretch of at most kTieReadStretch bytes (a run of version 4, the root block's
// included), so that a small index, where every unit is tied, costs a few reads instead of one
// per unit, and a large one, where the tied units lie far apart, reads no more than it sums.
constexpr int64_t kTieReadGap = 4;
constexpr size_t kTieReadStretch =
    (size_t)(kJournalTiedUnits / kJournalTiedRuns - 1) * kNodeSize + kRootBlockSize;

// The checksum of the index as it was before the change, over its tied units: a unit the
// journal saved is its record's old bytes, any other is what the file holds, since the
// change never overwrote it.  `saved` maps a unit to its record (empty when the change has
// saved nothing yet).  False when the file cannot be read.
bool index_sum_before(int fd, int64_t length_before, int version,
                      const std::vector<uint8_t>* journal, const std::vector<const Record*>& saved,
                      uint32_t* sum) {
    std::vector<int64_t> units = tied_units(length_before, version);
    std::vector<uint8_t> stretch(kTieReadStretch);
    int64_t held_start = 0, held_end = 0;  // the file's bytes in `stretch`
    uint32_t crc = kChecksumStart;
    for (size_t i = 0; i < units.size(); i++) {
        int64_t u = units[i];
        int64_t start = unit_start(u);
        int64_t end = std::min(unit_end(u), length_before);
        const Record* r = u < (int64_t)saved.size() ? saved[(size_t)u] : nullptr;
        if (r) {
            crc = checksum_update(crc, journal->data() + r->at, (size_t)(end - start));
            continue;
        }
        if (start < held_start || end > held_end) {
            bool near = i + 1 < units.size() && units[i + 1] - u <= kTieReadGap;
            int64_t want = near ? (int64_t)kTieReadStretch : end - start;
            int64_t reach = std::min(start + want, length_before);
            if (reach < end) reach = end;
            if (!pread_all(fd, stretch.data(), (size_t)(reach - start), start)) return false;
            held_start = start;
            held_end = reach;
        }
        crc = checksum_update(crc, stretch.data() + (start - held_start), (size_t)(end - start));
    }
    *sum = crc;
    return true;
}

// Opens the data file for the tie: a descriptor, -1 when there is none (ENOENT), -2 when it
// cannot be read.
int open_data_for_tie(const std::string& path) {
    if (path.empty()) return -1;
    int fd = open_regular(path.c_str(), O_RDONLY);
    if (fd >= 0) return fd;
    return errno == ENOENT ? -1 : -2;
}

// The data sums of the first `length` bytes of the data file open as fd: the prefixes of
// 1..8 steps that fit, 0 for the rest.
bool data_sums_of(int fd, int64_t length, uint32_t sums[kJournalTiedDataSums]) {
    uint8_t head[kJournalTiedDataStep * kJournalTiedDataSums];
    int64_t have = std::min<int64_t>(length, (int64_t)sizeof head);
    if (have > 0 && !pread_all(fd, head, (size_t)have, 0)) return false;
    uint32_t crc = kChecksumStart;
    for (int i = 0; i < kJournalTiedDataSums; i++) {
        int64_t end = (i + 1) * kJournalTiedDataStep;
        if (end > have) {
            sums[i] = 0;
            continue;
        }
        crc = checksum_update(crc, head + end - kJournalTiedDataStep, kJournalTiedDataStep);
        sums[i] = crc;
    }
    return true;
}

// The tie as the change begins: the index file open as fd, of length_before bytes, and
// the data file of data_path.
bool measure_tie(int fd, int64_t length_before, const std::string& data_path, Tie* tie) {
    tie->length_before = length_before;
    if (!index_sum_before(fd, length_before, kVersion, nullptr, {}, &tie->index_sum)) return false;
    int data = open_data_for_tie(data_path);
    if (data == -2) return false;
    if (data == -1) return true;
    struct stat st;
    bool ok = fstat(data, &st) == 0;
    tie->data_length = ok ? (int64_t)st.st_size : -1;
    ok = ok && data_sums_of(data, tie->data_length, tie->data_sums);
    close(data);
    return ok;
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

// What an open journal file holds when a change would begin in it: kNoChange when it is
// empty (no bytes, or the mark a commit leaves), kNoChangeNameKept when it is the mark, and
// kCutShort when it holds (or may hold) a change that was cut short.
constexpr int kCutShort = 0;
constexpr int kNoChange = 1;
constexpr int kNoChangeNameKept = 2;

// The mark: this version's magic, or the one the version before left.
bool is_mark(const uint8_t bytes[kJournalMarkSize]) {
    return memcmp(bytes, kMagic, kJournalMarkSize) == 0 ||
           memcmp(bytes, kSpreadMagic, kJournalMarkSize) == 0;
}

int state_of_open_journal(int fd) {
    int64_t length = file_length(fd);
    if (length == 0) return kNoChange;
    if (length != kJournalMarkSize) return kCutShort;
    uint8_t mark[kJournalMarkSize];
    if (pread(fd, mark, sizeof mark, 0) != (ssize_t)sizeof mark) return kCutShort;
    return is_mark(mark) ? kNoChangeNameKept : kCutShort;
}

void forget_change(Attached* a);

// The sentence of the last refusal, kept for the status that tells it (store/status.h).
char refusal_sentence[kPathCapacity + 128];

// Refuses the change: false, with the sentence in *refusal.
bool refuse_cut_short(const Attached* a, const char** refusal) {
    snprintf(refusal_sentence, sizeof refusal_sentence,
             "The index %s has the journal of a change that was cut short; run KOVCHK -R.",
             a->index_path.c_str());
    *refusal = refusal_sentence;
    return false;
}

// The change begins: its length from now (another process may have grown the file since
// this one opened it), and a journal that holds no other change.  The journal file stays
// between changes (store/journal.h): a change opens the one there, or makes it.  Its name is
// known to be on the disk only when it holds the mark, which a commit leaves only after the
// name was synced; otherwise the first batch syncs it.  The header goes out with the first
// records, in the same write and sync, at the start of the file.
bool begin_change(Attached* a, int32_t handle, std::vector<uint8_t>* batch, const char** refusal) {
    batch->clear();
    // Room for a save of every place of the buffer at once, so that a large batch is not copied
    // each time it doubles (its pages are touched only as records fill them).
    batch->reserve(kBatchRoom);
    a->length_before = file_length(handle);
    if (a->length_before < 0) return false;
    Tie tie;
    if (!measure_tie(handle, a->length_before, a->data_path, &tie)) return false;
    a->nonce = draw_nonce();
    bool made = true;
    a->journal_fd =
        env().open(a->journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kJournalMode);
    if (a->journal_fd < 0 && errno == EEXIST) {
        made = false;
        a->journal_fd = open_regular(a->journal_path.c_str(), O_RDWR);
        if (a->journal_fd < 0 && errno == EINVAL) return refuse_cut_short(a, refusal);
    }
    if (a->journal_fd < 0) return false;
    int state = made ? kNoChange : state_of_open_journal(a->journal_fd);
    if (state == kCutShort) {
        forget_change(a);
        return refuse_cut_short(a, refusal);
    }
    batch->resize(kJournalHeaderSize);
    encode_header(a->nonce, tie, batch->data());
    a->begun = true;
    a->written = false;
    a->name_unsynced = state != kNoChangeNameKept;
    return true;
}

void forget_change(Attached* a) {
    if (a->journal_fd >= 0) close(a->journal_fd);
    a->journal_fd = -1;
    a->begun = false;
    a->name_unsynced = false;
    a->written = false;
    a->batch.clear();
}

// --- Reading a journal back ---

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

// A journal's header as read back.
struct Header {
    int version = kVersion;  // 3: "KOVJNL3"; 2: "KOVJNL2", which keeps no tie but the length
    size_t size = 0;         // where the records begin
    uint64_t nonce = 0;
    Tie tie;
};

bool starts_like(const std::vector<uint8_t>& j, const char* magic) {
    return memcmp(j.data(), magic, std::min(j.size(), sizeof kMagic)) == 0;
}

// The header: unused (short or zero), untrusted, or valid.
int read_header(const std::vector<uint8_t>& j, Header* h) {
    bool old = j.size() >= sizeof kOldMagic && memcmp(j.data(), kOldMagic, sizeof kOldMagic) == 0;
    bool spread =
        j.size() >= sizeof kSpreadMagic && memcmp(j.data(), kSpreadMagic, sizeof kSpreadMagic) == 0;
    h->version = old ? kOldVersion : spread ? kSpreadVersion : kVersion;
    h->size = old ? kJournalOldHeaderSize : kJournalHeaderSize;
    int checksum_at = old ? kOldHeaderChecksumOffset : kHeaderChecksumOffset;
    if (j.size() < h->size) {
        return all_zero(j.data(), j.size()) || starts_like(j, kMagic) ||
                       starts_like(j, kSpreadMagic) || starts_like(j, kOldMagic)
                   ? kJournalUnused
                   : kJournalUntrusted;
    }
    // A header all zero, or the mark followed by zeros (a first batch written over the mark
    // of which only later sectors landed), was never made whole: a whole header's length
    // before is never zero.
    if (all_zero(j.data(), h->size) ||
        (!old && is_mark(j.data()) &&
         all_zero(j.data() + kJournalMarkSize, h->size - kJournalMarkSize))) {
        return kJournalUnused;
    }
    uint32_t sum = (uint32_t)get_le32(j.data() + checksum_at);
    if ((!old && !is_mark(j.data())) ||
        sum != checksum_update(kChecksumStart, j.data(), (size_t)checksum_at)) {
        return kJournalUntrusted;
    }
    h->nonce = get_le64(j.data() + kNonceOffset);
    h->tie.length_before = (int64_t)get_le64(j.data() + kLengthOffset);
    if (h->tie.length_before < kRootBlockSize ||
        h->tie.length_before > (int64_t)INT32_MAX + kNodeSize) {
        return kJournalUntrusted;
    }
    if (old) return kJournalValid;
    uint64_t data_length = get_le64(j.data() + kDataLengthOffset);
    if (data_length != kNoDataFile && data_length > (uint64_t)INT64_MAX) return kJournalUntrusted;
    h->tie.data_length = data_length == kNoDataFile ? -1 : (int64_t)data_length;
    h->tie.index_sum = (uint32_t)get_le32(j.data() + kIndexSumOffset);
    for (int i = 0; i < kJournalTiedDataSums; i++)
        h->tie.data_sums[i] = (uint32_t)get_le32(j.data() + kDataSumsOffset + 4 * i);
    return kJournalValid;
}

// The records that verify, up to the first that does not.
std::vector<Record> read_records(const std::vector<uint8_t>& j, const Header& h) {
    std::vector<Record> records;
    int64_t length_before = h.tie.length_before;
    size_t at = h.size;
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
        if (sum != record_checksum(h.nonce, record, j.data() + body, count)) break;
        records.push_back({(int32_t)position, body, (size_t)count});
        at = body + (size_t)count;
    }
    return records;
}

// The first record of each unit, by unit.
std::vector<const Record*> saved_units(const std::vector<Record>& records) {
    std::vector<const Record*> saved;
    for (const Record& r : records) {
        size_t u = (size_t)unit_of(r.position);
        if (saved.size() <= u) saved.resize(u + 1, nullptr);
        if (!saved[u]) saved[u] = &r;
    }
    return saved;
}

// Whether the data file open as fd still has, of the bytes it had before the change, the
// ones both lengths cover (the longest prefix sum within both).  -1 when it cannot be read.
int data_fits(int fd, const Tie& tie) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    int64_t common = std::min<int64_t>((int64_t)st.st_size, tie.data_length);
    Tie now;
    if (!data_sums_of(fd, common, now.data_sums)) return -1;
    int64_t steps = std::min<int64_t>(common / kJournalTiedDataStep, kJournalTiedDataSums);
    return steps == 0 || now.data_sums[steps - 1] == tie.data_sums[steps - 1] ? 1 : 0;
}

// The tie of a valid header and its records, against the index and data file as they are:
// kJournalValid, kJournalForeign, or kJournalUnreadable.  No data file name: the index's
// part alone (the caller judges the data file's part another way).
int judge_tie(const char* index_file_name, const char* data_file_name,
              const std::vector<uint8_t>& j, const Header& h, const std::vector<Record>& records) {
    int fd = open_regular(index_file_name, O_RDONLY);
    if (fd < 0) return errno == ENOENT ? kJournalForeign : kJournalUnreadable;
    int64_t length = file_length(fd);
    int verdict = kJournalValid;
    uint32_t sum = 0;
    if (length < 0) {
        verdict = kJournalUnreadable;
    } else if (length < h.tie.length_before) {
        verdict = kJournalForeign;
    } else if (h.version >= kSpreadVersion) {
        if (!index_sum_before(fd, h.tie.length_before, h.version, &j, saved_units(records), &sum))
            verdict = kJournalUnreadable;
        else if (sum != h.tie.index_sum)
            verdict = kJournalForeign;
    }
    close(fd);
    if (verdict != kJournalValid || h.version < kSpreadVersion || h.tie.data_length < 0 ||
        !data_file_name)
        return verdict;
    int data = open_data_for_tie(data_file_name ? data_file_name : "");
    if (data == -2) return kJournalUnreadable;
    if (data == -1) return kJournalForeign;  // the change had a data file: it went nowhere
    int fits = data_fits(data, h.tie);
    close(data);
    return fits < 0 ? kJournalUnreadable : fits ? kJournalValid : kJournalForeign;
}

std::string own_data_file(const char* index_file_name) {
    char path[kPathCapacity];
    if (!db_sibling_path(index_file_name, kDataSuffix, path, sizeof path)) return "";
    return path;
}

}  // namespace

bool journal_path(const char* index_file_name, char* out, int out_size) {
    int n = snprintf(out, (size_t)out_size, "%s%s", index_file_name, kJournalSuffix);
    return n > 0 && n < out_size;
}

void journal_attach(int32_t handle, const char* file_name) {
    Attached* a = find(handle);
    if (!a) a = find(-1);
    if (!a) {
        g_attached.emplace_back();
        a = &g_attached.back();
    }
    // The handle's earlier file was closed without index_close (a harness that dropped an
    // index): its journal stays on the disk, its descriptor goes.
    if (a->journal_fd >= 0) close(a->journal_fd);
    *a = Attached();
    a->handle = handle;
    a->index_path = file_name;
    a->journal_path = a->index_path + kJournalSuffix;
    a->data_path = own_data_file(file_name);
}

bool journal_is_attached(int32_t handle) {
    return find(handle) != nullptr;
}

int64_t journal_change_start_length(int32_t handle) {
    const Attached* a = find(handle);
    return a && a->begun ? a->length_before : -1;
}

bool journal_change_is_durable(int32_t handle) {
    const Attached* a = find(handle);
    return a && a->begun && a->written;
}

int journal_open_change(int32_t handle, const char** refusal) {
    *refusal = nullptr;
    Attached* a = find(handle);
    if (!a || a->begun) return 0;
    return begin_change(a, handle, &a->batch, refusal) ? 1 : -1;
}

void journal_add_record(int32_t handle, int32_t position, const uint8_t* old_bytes, int count) {
    Attached* a = find(handle);
    if (!a || !a->begun) return;
    uint8_t* record = open_record(&a->batch, position, count);
    memcpy(record + kJournalRecordHeaderSize, old_bytes, (size_t)count);
    seal_record(a, record, count);
}

// The batches go one after another from the start of the file (its descriptor was opened
// for this change), the first over the mark.  A journal's name not known to be on the disk
// is synced with its first batch, before any write it guards.
// The batch's sync is the one a save cannot do without: the writes it guards overwrite the
// bytes its records keep, and a record the disk does not have yet cannot undo them.  The
// header needs no sync of its own: it goes in the first batch, and until that batch is on the
// disk the change has written nothing in the index (store/pager.h), so a journal cut short
// before it (the mark, or a header not made whole) rightly undoes nothing.
int journal_write_batch(int32_t handle) {
    Attached* a = find(handle);
    if (!a || a->batch.empty()) return 1;
    if (!env_write_all(a->journal_fd, a->batch.data(), a->batch.size())) return 0;
    if (env().sync_data(a->journal_fd) != 0) return 0;
    a->batch.clear();
    a->written = true;
    if (!a->name_unsynced) return 1;
    a->name_unsynced = false;
    return sync_directory_of(a->journal_path).ok() ? 1 : 0;
}

// The index is durable before its journal is emptied, and the journal is empty on the disk
// before the change counts as done: were it still whole at a crash, the rollback would undo a
// change its caller was told is done.  Cutting the file back to its magic is one step that
// either happens or not, so no crash leaves a header without the records it had.  A journal
// nothing was written to is left as it was found, empty.
bool journal_commit(int32_t handle) {
    Attached* a = find(handle);
    if (!a || !a->begun) return true;
    if (env().sync_data(handle) != 0) return false;
    if (a->written) {
        // Its name is on the disk: the first batch synced it, or the mark it was opened with
        // told so.  So the mark tells the next change that it need not sync the name again.
        if (env().truncate(a->journal_fd, kJournalMarkSize) != 0 ||
            env().sync_data(a->journal_fd) != 0)
            return false;
    }
    forget_change(a);
    return true;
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

namespace {

// A journal file that holds no change: no bytes, or the mark.
bool holds_no_change(const std::vector<uint8_t>& bytes) {
    return bytes.empty() || (bytes.size() == (size_t)kJournalMarkSize && is_mark(bytes.data()));
}

}  // namespace

int journal_present(const char* index_file_name) {
    char path[kPathCapacity];
    if (!journal_path(index_file_name, path, sizeof path)) return -1;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode) || (st.st_size != 0 && st.st_size != kJournalMarkSize)) return 1;
    std::vector<uint8_t> bytes;
    if (!journal_read(index_file_name, &bytes).ok()) return -1;
    return bytes.empty() ? 0 : 1;
}

StoreStatus journal_read(const char* index_file_name, std::vector<uint8_t>* bytes) {
    bytes->clear();
    char path[kPathCapacity];
    if (!journal_path(index_file_name, path, sizeof path)) {
        errno = ENAMETOOLONG;
        return store_failed(ENAMETOOLONG);
    }
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? store_ok() : store_failed(errno);
    StoreStatus read = read_whole_file(path, bytes);
    if (!read.ok()) return read;
    if (holds_no_change(*bytes)) bytes->clear();
    return store_ok();
}

int journal_judge(const char* index_file_name, const char* data_file_name,
                  const std::vector<uint8_t>& bytes) {
    Header h;
    int state = read_header(bytes, &h);
    if (state != kJournalValid) return state;
    return judge_tie(index_file_name, data_file_name, bytes, h, read_records(bytes, h));
}

int journal_judge_without_data(const char* index_file_name, int64_t data_length_before,
                               const std::vector<uint8_t>& bytes) {
    Header h;
    int state = read_header(bytes, &h);
    if (state != kJournalValid) return state;
    if (h.version >= kSpreadVersion && h.tie.data_length != data_length_before)
        return kJournalForeign;
    return judge_tie(index_file_name, nullptr, bytes, h, read_records(bytes, h));
}

// The index needs no directory sync after the journal is removed (the one below only makes the
// removal durable sooner): were the removal lost at a crash, the same journal would come back and
// be rolled back again, writing the bytes already put back and synced and cutting the file to the
// same length.  Nor can it come back over a later change: that change's first write creates its
// own journal and syncs this directory before it (save_batch), which makes the removal durable.
StoreStatus journal_apply(const char* index_file_name, const std::vector<uint8_t>& bytes,
                          int* applied) {
    *applied = 0;
    char path[kPathCapacity];
    if (!journal_path(index_file_name, path, sizeof path)) return store_failed(ENAMETOOLONG);
    Header h;
    std::vector<Record> records;
    if (read_header(bytes, &h) == kJournalValid) {
        records = read_records(bytes, h);
        int fd = open_regular(index_file_name, O_RDWR);
        if (fd < 0) return store_failed(errno);
        StoreStatus status = store_ok();
        for (size_t i = records.size(); status.ok() && i-- > 0;) {
            const Record& r = records[i];
            if (!env_write_all_at(fd, bytes.data() + r.at, r.count, r.position)) {
                status = store_failed(errno != 0 ? errno : EIO);
            }
        }
        int64_t now = status.ok() ? file_length(fd) : -1;
        if (status.ok() && now < 0) status = store_failed(errno);
        if (status.ok() && now > h.tie.length_before &&
            env().truncate(fd, h.tie.length_before) != 0) {
            status = store_failed(errno);
        }
        if (status.ok() && env().sync(fd) != 0) status = store_failed(errno);
        if (close(fd) != 0 && status.ok()) status = store_failed(errno);
        if (!status.ok()) return status;
    }
    if (env().remove(path) != 0 && errno != ENOENT) return store_failed(errno);
    StoreStatus synced = sync_directory_of(index_file_name);
    if (!synced.ok()) return synced;
    *applied = (int)records.size();
    return store_ok();
}

int journal_state(const char* index_file_name) {
    std::vector<uint8_t> j;
    if (!journal_read(index_file_name, &j).ok()) return kJournalUnreadable;
    if (j.empty()) return kJournalAbsent;
    return journal_judge(index_file_name, own_data_file(index_file_name).c_str(), j);
}

StoreStatus journal_rollback(const char* index_file_name, int* applied) {
    *applied = 0;
    std::vector<uint8_t> j;
    StoreStatus read = journal_read(index_file_name, &j);
    if (!read.ok() || j.empty()) return read;
    int state = journal_judge(index_file_name, own_data_file(index_file_name).c_str(), j);
    if (state == kJournalUntrusted) return store_untrusted();
    if (state == kJournalForeign) return store_refused();
    if (state == kJournalUnreadable) return store_failed(errno != 0 ? errno : EIO);
    return journal_apply(index_file_name, j, applied);
}

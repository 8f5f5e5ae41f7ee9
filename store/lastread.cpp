// The last-read file (layout and rules in store/lastread.h): the hashed table of callers'
// places, its lookups and in-place updates, the whole-table rebuilds and the check walk.
//
// Invariant kept by every writer: a place lives within kLastReadMaxProbe slots of its home
// slot with no empty slot between, so a lookup stops at the first empty slot or after that
// many slots; a slot is written in place only in a table of the current layout (an older
// table is written anew first).  Bytes read from the file are trusted for nothing until their
// checksum, state, name, key and read keys have been checked.
#include "store/lastread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/env.h"
#include "base/transfer.h"
#include "store/checksum.h"
#include "store/durable.h"
#include "store/layout.h"

namespace {

constexpr int kNameBuffer = kLastReadNameSize + 1;
constexpr int kKeyBuffer = kLastReadKeySize + 1;
constexpr uint32_t kHashStart = 2166136261u;  // FNV-1a
constexpr uint32_t kHashPrime = 16777619u;
constexpr int kMaxListedFaults = 10;

// Results of opening the table.
constexpr int kTableMissing = 0;
constexpr int kTableOpen = 1;
constexpr int kTableBadHeader = -2;
constexpr int kTableForeign = -3;  // does not begin as a table does: some other file

enum class SlotKind { kEmpty, kPlace, kForgotten, kDamaged };

struct Slot {
    SlotKind kind = SlotKind::kEmpty;
    char name[kNameBuffer] = {};
    LastReadPlace place;
    const char* fault = "";  // why a damaged slot is damaged
};

struct Table {
    int fd = -1;
    uint32_t slots = 0;
    int64_t length = 0;                     // bytes of the file when opened
    int record_size = kLastReadRecordSize;  // kLastReadOldRecordSize in an older table
};

struct Place {
    std::string name;
    LastReadPlace place;
};

// Where a probe for one name ended.
struct Probe {
    int64_t found = -1;     // the slot holding the name's place or tombstone
    int64_t reusable = -1;  // the first tombstone or damaged slot on the way
    int64_t empty = -1;     // the empty slot that ended the probe
    Slot slot;              // the found slot's contents
};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

// The name as the file holds it: cut to 41 characters.
void cut_name(const char* name, char out[kNameBuffer]) {
    size_t n = strnlen(name, kLastReadNameSize);
    memcpy(out, name, n);
    out[n] = '\0';
}

bool same_name(const char* a, const char* b) {
    for (;; a++, b++) {
        if (upper(*a) != upper(*b)) return false;
        if (*a == '\0') return true;
    }
}

uint32_t home_slot(const char* cut, uint32_t slots) {
    uint32_t h = kHashStart;
    for (; *cut != '\0'; cut++) h = (h ^ (uint8_t)upper(*cut)) * kHashPrime;
    return h & (slots - 1);
}

int64_t slot_offset(int64_t i, int record_size = kLastReadRecordSize) {
    return kLastReadHeaderSize + i * record_size;
}

// A read or write of the file that failed, with the errno it left (EIO when it left none: a
// short write).
StoreStatus io_failed() {
    return store_failed(errno != 0 ? errno : EIO);
}

bool is_power_of_two(uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// --- Records and the header, byte by byte ---

// The u64 of a read key, and back.  Well-formed keys have at most 16 digits, far below 2^64.
uint64_t key_number(const char* key) {
    uint64_t n = 0;
    for (; *key != '\0'; key++) n = n * 10 + (uint64_t)(*key - '0');
    return n;
}

void key_text(uint64_t n, char out[kKeyBuffer]) {
    snprintf(out, kKeyBuffer, "%" PRIu64, n);
}

// A record of `size` bytes (the current or the older layout; the older one has no room for
// read keys, and is only ever written as a tombstone or with none).
void encode_record(uint8_t* rec, int size, uint8_t state, const char* name,
                   const LastReadPlace& place) {
    memset(rec, 0, (size_t)size);
    rec[kLastReadStateOffset] = state;
    memcpy(rec + kLastReadNameOffset, name, strnlen(name, kLastReadNameSize));
    memcpy(rec + kLastReadKeyOffset, place.key, strnlen(place.key, kLastReadKeySize));
    int count = size == kLastReadRecordSize ? place.count : 0;
    put_le16(rec + kLastReadCountOffset, (int16_t)count);
    for (int i = 0; i < count; i++) {
        put_le64(rec + kLastReadReadKeysOffset + i * kLastReadReadKeySize,
                 key_number(place.read[i]));
    }
    uint32_t sum = checksum_update(kChecksumStart, rec + 4, (size_t)size - 4);
    put_le32(rec + kLastReadChecksumOffset, (int32_t)sum);
}

bool all_zero(const uint8_t* bytes, int count) {
    for (int i = 0; i < count; i++) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// A text field: characters up to the first NUL, only NULs after it.  False when it breaks
// the form (a NUL in the middle).
bool decode_text(const uint8_t* field, int size, char* out) {
    int n = (int)strnlen((const char*)field, (size_t)size);
    if (!all_zero(field + n, size - n)) return false;
    memcpy(out, field, (size_t)n);
    out[n] = '\0';
    return true;
}

// The read keys of a record of `size` bytes; false when the count or a key breaks the form.
bool decode_read_keys(const uint8_t* rec, int size, LastReadPlace* place) {
    int room = (size - kLastReadReadKeysOffset) / kLastReadReadKeySize;
    int count = get_le16(rec + kLastReadCountOffset);
    if (count < 0 || count > (room > 0 ? room : 0)) return false;
    place->count = count;
    for (int i = 0; i < count; i++) {
        uint64_t n = get_le64(rec + kLastReadReadKeysOffset + i * kLastReadReadKeySize);
        if (n >= 10000000000000000ull) return false;  // more than 16 digits
        key_text(n, place->read[i]);
    }
    int after = kLastReadReadKeysOffset + count * kLastReadReadKeySize;
    return size <= after || all_zero(rec + after, size - after);
}

void decode_record(const uint8_t* rec, int size, Slot* slot) {
    *slot = Slot();
    if (all_zero(rec, size)) return;
    slot->kind = SlotKind::kDamaged;
    uint32_t sum = checksum_update(kChecksumStart, rec + 4, (size_t)size - 4);
    uint8_t state = rec[kLastReadStateOffset];
    LastReadPlace* place = &slot->place;
    if ((uint32_t)get_le32(rec + kLastReadChecksumOffset) != sum) {
        slot->fault = "does not verify (a torn or stale write)";
    } else if (state != kLastReadStatePlace && state != kLastReadStateForgotten) {
        slot->fault = "has an unknown state";
    } else if (!decode_text(rec + kLastReadNameOffset, kLastReadNameSize, slot->name) ||
               slot->name[0] == '\0') {
        slot->fault = "has no well-formed name";
    } else if (!decode_text(rec + kLastReadKeyOffset, kLastReadKeySize, place->key) ||
               !decode_read_keys(rec, size, place) || !last_read_place_well_formed(*place) ||
               (state == kLastReadStatePlace && place->key[0] == '\0' && place->count == 0) ||
               (state == kLastReadStateForgotten && (place->key[0] != '\0' || place->count))) {
        slot->fault = "has no well-formed key";
    } else {
        slot->kind = state == kLastReadStatePlace ? SlotKind::kPlace : SlotKind::kForgotten;
    }
}

void encode_header(uint8_t h[kLastReadHeaderSize], uint32_t slots) {
    memset(h, 0, kLastReadHeaderSize);
    memcpy(h, kLastReadMagic, kLastReadMagicSize);
    put_le32(h + kLastReadSlotCountOffset, (int32_t)slots);
    uint32_t sum = checksum_update(kChecksumStart, h, kLastReadHeaderChecksumOffset);
    put_le32(h + kLastReadHeaderChecksumOffset, (int32_t)sum);
}

// The record size the magic names (the current one for a magic that is neither, so that a
// repair walks a damaged header's table at the current steps).
int record_size_of(const uint8_t h[kLastReadHeaderSize]) {
    return memcmp(h, kLastReadOldMagic, kLastReadMagicSize) == 0 ? kLastReadOldRecordSize
                                                                 : kLastReadRecordSize;
}

bool decode_header(const uint8_t h[kLastReadHeaderSize], uint32_t* slots, int* record_size) {
    uint32_t sum = checksum_update(kChecksumStart, h, kLastReadHeaderChecksumOffset);
    *slots = (uint32_t)get_le32(h + kLastReadSlotCountOffset);
    *record_size = record_size_of(h);
    bool magic = memcmp(h, kLastReadMagic, kLastReadMagicSize) == 0 ||
                 memcmp(h, kLastReadOldMagic, kLastReadMagicSize) == 0;
    return magic && (uint32_t)get_le32(h + kLastReadHeaderChecksumOffset) == sum &&
           is_power_of_two(*slots) && *slots >= kLastReadFirstSlots && *slots <= kLastReadMaxSlots;
}

// --- The file ---

// pread of a whole stretch; what lies past the end of the file reads as zero.
int read_at(int fd, int64_t offset, uint8_t* out, size_t count) {
    ssize_t done = env_read_all_at(fd, out, count, offset);
    if (done < 0) return 0;
    memset(out + done, 0, count - (size_t)done);
    return 1;
}

// One call: a record written in part is not written again from where it stopped.
int write_at(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
    return retry_interrupted([&] { return env().write_at(fd, bytes, count, offset); }) ==
           (ssize_t)count;
}

// A link under the table's name is refused, as anything but a regular file is: the table is
// written in place and replaced whole, and neither may reach a file of another name.
int open_table(const char* path, int flags, Table* t) {
    t->fd = open_regular(path, flags | O_NOFOLLOW);
    if (t->fd < 0) return errno == ENOENT ? kTableMissing : kLastReadError;
    struct stat st;
    uint8_t h[kLastReadHeaderSize];
    if (fstat(t->fd, &st) != 0 || !read_at(t->fd, 0, h, sizeof h)) return kLastReadError;
    t->length = st.st_size;
    // An empty file holds nothing to lose (the writers never leave one): no table yet.
    if (t->length == 0) return kTableMissing;
    if (decode_header(h, &t->slots, &t->record_size)) return kTableOpen;
    bool ours = memcmp(h, kLastReadMagic, kLastReadMagicSize) == 0 ||
                memcmp(h, kLastReadOldMagic, kLastReadMagicSize) == 0 ||
                all_zero(h, kLastReadMagicSize);
    return ours ? kTableBadHeader : kTableForeign;
}

void close_table(Table* t) {
    if (t->fd >= 0) close(t->fd);
    t->fd = -1;
}

int read_slot(const Table& t, int64_t i, Slot* slot) {
    uint8_t rec[kLastReadRecordSize];
    if (!read_at(t.fd, slot_offset(i, t.record_size), rec, (size_t)t.record_size)) return 0;
    decode_record(rec, t.record_size, slot);
    return 1;
}

// REQUIRES: a table of the current layout.
int write_slot(const Table& t, int64_t i, uint8_t state, const char* name,
               const LastReadPlace& place) {
    uint8_t rec[kLastReadRecordSize];
    encode_record(rec, kLastReadRecordSize, state, name, place);
    return write_at(t.fd, slot_offset(i), rec, sizeof rec);
}

// Walks the name's reach from its home slot until the name or an empty slot.
int probe_for(const Table& t, const char* cut, Probe* p) {
    uint32_t home = home_slot(cut, t.slots);
    for (int step = 0; step < kLastReadMaxProbe; step++) {
        int64_t i = (home + (uint32_t)step) & (t.slots - 1);
        Slot slot;
        if (!read_slot(t, i, &slot)) return 0;
        if (slot.kind == SlotKind::kEmpty) {
            p->empty = i;
            return 1;
        }
        if (slot.kind != SlotKind::kDamaged && same_name(slot.name, cut)) {
            p->found = i;
            p->slot = slot;
            return 1;
        }
        if (p->reusable < 0 && slot.kind != SlotKind::kPlace) p->reusable = i;
    }
    return 1;
}

// --- Whole tables ---

// Lays the places out in a table of `slots`; false when one finds no slot within reach.
bool lay_out(const std::vector<Place>& places, uint32_t slots, std::vector<uint8_t>* bytes) {
    bytes->assign((size_t)slot_offset(slots), 0);
    encode_header(bytes->data(), slots);
    for (const Place& p : places) {
        uint32_t home = home_slot(p.name.c_str(), slots);
        int step = 0;
        for (; step < kLastReadMaxProbe; step++) {
            uint8_t* rec = bytes->data() + slot_offset((home + (uint32_t)step) & (slots - 1));
            if (!all_zero(rec, kLastReadRecordSize)) continue;
            encode_record(rec, kLastReadRecordSize, kLastReadStatePlace, p.name.c_str(), p.place);
            break;
        }
        if (step == kLastReadMaxProbe) return false;
    }
    return true;
}

// 1 when the table may replace what lies under the name: nothing, an empty file, or a regular
// file whose magic is the table's (or zeros, as a lost sector leaves it).  A file of anything
// else is not ours to replace, whatever name it was given.
bool replaceable(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    int fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    uint8_t magic[kLastReadMagicSize];
    struct stat opened;
    bool ours = fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino &&
                (opened.st_size == 0 || (read_at(fd, 0, magic, sizeof magic) &&
                                         (memcmp(magic, kLastReadMagic, sizeof magic) == 0 ||
                                          memcmp(magic, kLastReadOldMagic, sizeof magic) == 0 ||
                                          all_zero(magic, sizeof magic))));
    close(fd);
    return ours;
}

// A work file left by a run that stopped is removed only when it is a regular file: anything
// else under that name (a link planted there, a device) is left and the table not written.
bool clear_work_name(const std::string& work) {
    struct stat st;
    if (lstat(work.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && env().remove(work.c_str()) == 0;
}

// The work file is still the one made here, under its name.
bool still_ours(int fd, const std::string& work) {
    struct stat made, named;
    return fstat(fd, &made) == 0 && lstat(work.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           made.st_dev == named.st_dev && made.st_ino == named.st_ino;
}

// Writes the table under the work name, made new, makes it durable and moves it over the file.
int replace_table(const char* path, const std::vector<uint8_t>& bytes) {
    std::string work = std::string(path) + kLastReadWorkSuffix;
    if (!replaceable(path) || !clear_work_name(work)) return 0;
    int fd = open_regular(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (fd < 0) return 0;
    int ok = write_at(fd, 0, bytes.data(), bytes.size()) && env().sync(fd) == 0;
    ok = ok && still_ours(fd, work) && replaceable(path);
    bool made_here = ok || still_ours(fd, work);
    if (close(fd) != 0) ok = 0;
    bool moved = ok && env().rename(work.c_str(), path) == 0;
    if (!moved && made_here) env().remove(work.c_str());
    return moved && sync_directory_of(path).ok();
}

// A table holding the places, of at least `slots` slots and at most half full.
int build_table(const char* path, const std::vector<Place>& places, uint32_t slots) {
    while (slots < kLastReadMaxSlots && (uint64_t)places.size() * 2 > slots) slots *= 2;
    std::vector<uint8_t> bytes;
    while (!lay_out(places, slots, &bytes)) {
        if (slots >= kLastReadMaxSlots) return 0;
        slots *= 2;
    }
    return replace_table(path, bytes);
}

// How far a scan of the whole file goes: the table its header gives, or when the header does
// not verify the largest table there can be.  What lies past it no writer put there, however
// long the file (a sparse one may claim terabytes), so it is never read.
int64_t scan_end(const Table& t, bool header_verifies) {
    int64_t table = slot_offset(header_verifies ? t.slots : kLastReadMaxSlots, t.record_size);
    return t.length < table ? t.length : table;
}

// The next offset at or after `at` that holds data, or `end` when only a hole is left; a file
// system that cannot tell gives `at` itself.  Holes read as zeros: empty slots.
int64_t next_data(int fd, int64_t at, int64_t end, int record_size) {
    off_t data = lseek(fd, (off_t)at, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : at;
    int64_t record =
        kLastReadHeaderSize + ((int64_t)data - kLastReadHeaderSize) / record_size * record_size;
    return record > at ? record : at;
}

// Every place that verifies, in slot order, from a scan of the file up to `end` at steps of
// `record_size`
// (the header is not needed: a repair uses this when it does not verify).  Read a stretch of
// records at a time, skipping holes.
int read_all_places(int fd, int64_t end, int record_size, std::vector<Place>* places,
                    LastReadReport* report) {
    const int64_t stretch = 1024 * (int64_t)record_size;
    std::vector<uint8_t> buffer((size_t)stretch);
    for (int64_t at = kLastReadHeaderSize; at < end;) {
        at = next_data(fd, at, end, record_size);
        int64_t count = end - at < stretch ? end - at : stretch;
        count -= count % record_size;
        if (count <= 0) break;
        if (!read_at(fd, at, buffer.data(), (size_t)count)) return 0;
        for (int64_t r = 0; r < count; r += record_size) {
            Slot slot;
            decode_record(buffer.data() + r, record_size, &slot);
            if (slot.kind == SlotKind::kPlace) places->push_back({slot.name, slot.place});
            if (report && slot.kind == SlotKind::kDamaged) report->damaged++;
        }
        at += count;
    }
    return 1;
}

// Which of two places of one name is further on: the higher key, then the more read keys.
bool further_on(const LastReadPlace& a, const LastReadPlace& b) {
    int order = strcmp(a.key, b.key);
    return order > 0 || (order == 0 && a.count > b.count);
}

// Keeps one place per name, the one further on.
std::vector<Place> one_place_per_name(const std::vector<Place>& places) {
    std::map<std::string, size_t> seen;
    std::vector<Place> kept;
    for (const Place& p : places) {
        std::string folded;
        for (char c : p.name) folded += upper(c);
        auto it = seen.find(folded);
        if (it == seen.end()) {
            seen[folded] = kept.size();
            kept.push_back(p);
        } else if (further_on(p.place, kept[it->second].place)) {
            kept[it->second].place = p.place;
        }
    }
    return kept;
}

// The table again in the current layout, of `slots` slots, with `name`'s place replaced by
// `changed` (dropped when `changed` is null): an insertion that found no slot within reach,
// or any change to an older table.
int rebuild_with(const char* path, const Table& t, const char* name, const LastReadPlace* changed,
                 uint32_t slots) {
    std::vector<Place> read;
    if (!read_all_places(t.fd, scan_end(t, true), t.record_size, &read, nullptr)) return 0;
    std::vector<Place> places;
    for (const Place& p : one_place_per_name(read)) {
        if (!same_name(p.name.c_str(), name)) places.push_back(p);
    }
    if (changed) places.push_back({name, *changed});
    return build_table(path, places, slots);
}

void add_fault(LastReadReport* report, const std::string& sentence) {
    if ((int)report->faults.size() < kMaxListedFaults) report->faults.push_back(sentence);
}

std::string slot_fault(int64_t i, const char* what) {
    return "record " + std::to_string(i) + " of the last-read file " + what;
}

// A place a lookup cannot reach: too far from home, or an empty slot before it.
bool within_reach(const Table& t, int64_t i, const char* name) {
    uint32_t home = home_slot(name, t.slots);
    int64_t distance = (i - home) & (t.slots - 1);
    if (distance >= kLastReadMaxProbe) return false;
    for (int64_t d = 0; d < distance; d++) {
        Slot between;
        if (!read_slot(t, (home + d) & (t.slots - 1), &between)) return false;
        if (between.kind == SlotKind::kEmpty) return false;
    }
    return true;
}

void check_slot(const Table& t, int64_t i, std::map<std::string, int64_t>* names,
                LastReadReport* report) {
    Slot slot;
    if (!read_slot(t, i, &slot)) {
        report->damaged++;
        add_fault(report, slot_fault(i, "cannot be read"));
        return;
    }
    if (slot.kind == SlotKind::kEmpty) return;
    if (slot.kind == SlotKind::kDamaged) {
        report->damaged++;
        add_fault(report, slot_fault(i, slot.fault));
        return;
    }
    if (slot.kind == SlotKind::kForgotten) {
        report->forgotten++;
        return;
    }
    report->places++;
    std::string folded;
    for (const char* c = slot.name; *c; c++) folded += upper(*c);
    if (!names->emplace(folded, i).second) {
        report->damaged++;
        add_fault(report, slot_fault(i, "repeats a name an earlier record holds"));
    } else if (!within_reach(t, i, slot.name)) {
        report->damaged++;
        add_fault(report, slot_fault(i, "lies out of a lookup's reach"));
    }
}

}  // namespace

int last_read_key_well_formed(const char* key) {
    size_t n = strnlen(key, kLastReadKeySize + 1);
    if (n == 0 || n > (size_t)kLastReadKeySize || (key[0] == '0' && n > 1)) return 0;
    for (size_t i = 0; i < n; i++) {
        if (key[i] < '0' || key[i] > '9') return 0;
    }
    return 1;
}

StoreStatus last_read_get_place(const char* path, const char* name, LastReadPlace* place) {
    *place = LastReadPlace();
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0') return store_ok();
    Table t;
    errno = 0;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened != kTableOpen) {
        StoreStatus status = opened == kLastReadError ? io_failed() : store_ok();
        close_table(&t);
        return status;
    }
    Probe p;
    int ok = probe_for(t, cut, &p);
    StoreStatus status = ok ? store_ok() : io_failed();
    close_table(&t);
    if (ok && p.found >= 0 && p.slot.kind == SlotKind::kPlace) *place = p.slot.place;
    return status;
}

StoreStatus last_read_get(const char* path, const char* name, char* key, size_t key_capacity) {
    LastReadPlace place;
    StoreStatus got = last_read_get_place(path, name, &place);
    if (got.ok() && key_capacity > 0) snprintf(key, key_capacity, "%s", place.key);
    return got;
}

namespace {

// Writes the record of `cut`: its place, or a tombstone when `place` is null (refused when
// there is no place to forget).  In place in a table of the current layout; an older table,
// or one without a slot within reach, is written anew.
StoreStatus change_record(const char* path, const char* cut, const LastReadPlace* place) {
    Table t;
    errno = 0;
    int opened = open_table(path, O_RDWR, &t);
    if (opened == kTableMissing) {
        close_table(&t);
        if (!place) return store_refused();
        return build_table(path, {{cut, *place}}, kLastReadFirstSlots) ? store_ok() : io_failed();
    }
    Probe p;
    bool written = false;
    StoreStatus result = store_ok();
    if (opened == kTableOpen && probe_for(t, cut, &p)) {
        bool has_place = p.found >= 0 && p.slot.kind == SlotKind::kPlace;
        int64_t target = p.found >= 0 ? p.found : (p.reusable >= 0 ? p.reusable : p.empty);
        if (!place && !has_place) {
            result = store_refused();
        } else if (t.record_size != kLastReadRecordSize) {
            written = rebuild_with(path, t, cut, place, t.slots);
        } else if (!place) {
            written = write_slot(t, p.found, kLastReadStateForgotten, p.slot.name, LastReadPlace());
        } else if (target >= 0) {
            written = write_slot(t, target, kLastReadStatePlace, cut, *place);
        } else {
            written = rebuild_with(path, t, cut, place, t.slots * 2);
        }
        if (result.ok() && !written) result = io_failed();
    } else {
        // The file cannot be read, or its header does not verify (kovchk -R rebuilds it).
        result =
            opened == kTableOpen || opened == kLastReadError ? io_failed() : store_failed(EINVAL);
    }
    close_table(&t);
    return result;
}

}  // namespace

StoreStatus last_read_put_place(const char* path, const char* name, const LastReadPlace& place) {
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0' || !last_read_place_well_formed(place) ||
        (place.key[0] == '\0' && place.count == 0)) {
        return store_refused();
    }
    return change_record(path, cut, &place);
}

StoreStatus last_read_advance(const char* path, const char* name, const char* key) {
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0' || !last_read_key_well_formed(key)) return store_refused();
    LastReadPlace place;
    StoreStatus got = last_read_get_place(path, cut, &place);
    if (!got.ok()) return got;
    if (!last_read_move_to(&place, key)) return store_refused();
    return change_record(path, cut, &place);
}

StoreStatus last_read_forget(const char* path, const char* name) {
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0') return store_refused();
    return change_record(path, cut, nullptr);
}

int last_read_has_read(const LastReadPlace& place, const char* key) {
    if (key[0] == '\0') return 0;
    if (place.key[0] != '\0' && strcmp(key, place.key) <= 0) return 1;
    for (int i = 0; i < place.count; i++) {
        if (strcmp(place.read[i], key) == 0) return 1;
    }
    return 0;
}

int last_read_note_read(LastReadPlace* place, const char* key) {
    if (!last_read_key_well_formed(key) || last_read_has_read(*place, key)) return 0;
    int at = 0;
    while (at < place->count && strcmp(place->read[at], key) < 0) at++;
    if (at == kLastReadMaxReadKeys) return 0;  // above every kept key of a full list
    int kept = place->count < kLastReadMaxReadKeys ? place->count : kLastReadMaxReadKeys - 1;
    for (int i = kept; i > at; i--) memcpy(place->read[i], place->read[i - 1], kKeyBuffer);
    snprintf(place->read[at], kKeyBuffer, "%s", key);
    place->count = kept + 1;
    return 1;
}

int last_read_move_to(LastReadPlace* place, const char* key) {
    if (!last_read_key_well_formed(key)) return 0;
    if (place->key[0] != '\0' && strcmp(key, place->key) <= 0) return 0;
    snprintf(place->key, sizeof place->key, "%s", key);
    int dropped = 0;
    while (dropped < place->count && strcmp(place->read[dropped], key) <= 0) dropped++;
    for (int i = dropped; i < place->count; i++) {
        memcpy(place->read[i - dropped], place->read[i], kKeyBuffer);
    }
    place->count -= dropped;
    for (int i = place->count; i < place->count + dropped; i++) place->read[i][0] = '\0';
    return 1;
}

int last_read_place_well_formed(const LastReadPlace& place) {
    if (place.key[0] != '\0' && !last_read_key_well_formed(place.key)) return 0;
    if (place.count < 0 || place.count > kLastReadMaxReadKeys) return 0;
    const char* below = place.key;
    for (int i = 0; i < place.count; i++) {
        if (!last_read_key_well_formed(place.read[i])) return 0;
        if (below[0] != '\0' && strcmp(place.read[i], below) <= 0) return 0;
        below = place.read[i];
    }
    return 1;
}

StoreStatus last_read_forget_all(const char* path) {
    errno = 0;
    return build_table(path, {}, kLastReadFirstSlots) ? store_ok() : io_failed();
}

int64_t last_read_copy(const char* path, const char* copy, int* cut) {
    *cut = 0;
    Table t;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened == kLastReadError || opened == kTableMissing) {
        close_table(&t);
        return opened == kLastReadError ? kLastReadError : 0;
    }
    int64_t end = scan_end(t, opened == kTableOpen);
    *cut = end < t.length;
    int out = open_regular(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    bool ok = out >= 0;
    std::vector<uint8_t> buffer(1 << 16);
    for (int64_t at = 0; ok && at < end;) {
        at = at == 0 ? 0 : next_data(t.fd, at, end, t.record_size);
        int64_t count = end - at < (int64_t)buffer.size() ? end - at : (int64_t)buffer.size();
        if (count <= 0) break;
        ok = read_at(t.fd, at, buffer.data(), (size_t)count) &&
             write_at(out, at, buffer.data(), (size_t)count);
        at += count;
    }
    // A hole at the end is kept as one: the copy is as long as what was copied.
    ok = ok && env().truncate(out, end) == 0 && env().sync(out) == 0;
    if (out >= 0 && close(out) != 0) ok = false;
    close_table(&t);
    if (!ok && out >= 0) env().remove(copy);
    return ok ? end : kLastReadError;
}

StoreStatus last_read_check(const char* path, LastReadReport* report) {
    *report = LastReadReport();
    Table t;
    errno = 0;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened == kTableMissing || opened == kLastReadError) {
        StoreStatus status = opened == kTableMissing ? store_ok() : io_failed();
        close_table(&t);
        return status;
    }
    if (opened == kTableForeign) {
        report->damaged++;
        report->not_a_table = 1;
        add_fault(report, "the last-read file holds no last-read table (it does not begin with " +
                              std::string(kLastReadMagic) + ", or " + kLastReadOldMagic +
                              " in the older layout)");
        close_table(&t);
        return store_ok();
    }
    if (opened == kTableBadHeader) {
        report->damaged++;
        add_fault(report, "the last-read file's header does not verify");
        uint8_t h[kLastReadHeaderSize];
        int record_size = read_at(t.fd, 0, h, sizeof h) ? record_size_of(h) : kLastReadRecordSize;
        std::vector<Place> places;
        read_all_places(t.fd, scan_end(t, false), record_size, &places, report);
        report->places = (int64_t)places.size();
        close_table(&t);
        return store_ok();
    }
    report->slots = t.slots;
    report->older_layout = t.record_size == kLastReadOldRecordSize ? 1 : 0;
    int64_t table_bytes = slot_offset(t.slots, t.record_size);
    if (t.length != table_bytes) {
        report->damaged++;
        add_fault(report, "the last-read file is " + std::to_string(t.length) +
                              " bytes long; its table takes " + std::to_string(table_bytes));
    }
    std::map<std::string, int64_t> names;
    for (int64_t i = 0; i < t.slots; i++) check_slot(t, i, &names, report);
    close_table(&t);
    return store_ok();
}

StoreStatus last_read_repair(const char* path, LastReadReport* report) {
    *report = LastReadReport();
    Table t;
    errno = 0;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened == kTableMissing || opened == kLastReadError || opened == kTableForeign) {
        StoreStatus status = opened == kTableForeign   ? store_refused()
                             : opened == kTableMissing ? store_ok()
                                                       : io_failed();
        close_table(&t);
        return status;
    }
    uint8_t h[kLastReadHeaderSize];
    int record_size = read_at(t.fd, 0, h, sizeof h) ? record_size_of(h) : kLastReadRecordSize;
    std::vector<Place> places;
    int ok = read_all_places(t.fd, scan_end(t, opened == kTableOpen), record_size, &places, report);
    StoreStatus status = ok ? store_ok() : io_failed();
    close_table(&t);
    if (!status.ok()) return status;
    std::vector<Place> kept = one_place_per_name(places);
    report->places = (int64_t)kept.size();
    errno = 0;
    return build_table(path, kept, kLastReadFirstSlots) ? store_ok() : io_failed();
}

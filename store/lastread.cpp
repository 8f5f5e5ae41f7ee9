// The last-read file (layout and rules in store/lastread.h): the hashed table of callers'
// places, its lookups and in-place updates, the whole-table rebuilds and the check walk.
//
// Invariant kept by every writer: a place lives within kLastReadMaxProbe slots of its home
// slot with no empty slot between, so a lookup stops at the first empty slot or after that
// many slots.  Bytes read from the file are trusted for nothing until their checksum, state,
// name and key have been checked.
#include "store/lastread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "store/checksum.h"
#include "store/durable.h"
#include "store/layout.h"

LastReadWriteHook last_read_place_write_hook = nullptr;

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

enum class SlotKind { kEmpty, kPlace, kForgotten, kDamaged };

struct Slot {
    SlotKind kind = SlotKind::kEmpty;
    char name[kNameBuffer] = {};
    char key[kKeyBuffer] = {};
    const char* fault = "";  // why a damaged slot is damaged
};

struct Table {
    int fd = -1;
    uint32_t slots = 0;
    int64_t length = 0;  // bytes of the file when opened
};

struct Place {
    std::string name;
    std::string key;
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

int64_t slot_offset(int64_t i) {
    return kLastReadHeaderSize + i * kLastReadRecordSize;
}

bool is_power_of_two(uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// --- Records and the header, byte by byte ---

void encode_record(uint8_t rec[kLastReadRecordSize], uint8_t state, const char* name,
                   const char* key) {
    memset(rec, 0, kLastReadRecordSize);
    rec[kLastReadStateOffset] = state;
    memcpy(rec + kLastReadNameOffset, name, strnlen(name, kLastReadNameSize));
    memcpy(rec + kLastReadKeyOffset, key, strnlen(key, kLastReadKeySize));
    uint32_t sum = checksum_update(kChecksumStart, rec + 4, kLastReadRecordSize - 4);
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

void decode_record(const uint8_t rec[kLastReadRecordSize], Slot* slot) {
    *slot = Slot();
    if (all_zero(rec, kLastReadRecordSize)) return;
    slot->kind = SlotKind::kDamaged;
    uint32_t sum = checksum_update(kChecksumStart, rec + 4, kLastReadRecordSize - 4);
    uint8_t state = rec[kLastReadStateOffset];
    if ((uint32_t)get_le32(rec + kLastReadChecksumOffset) != sum) {
        slot->fault = "does not verify (a torn or stale write)";
    } else if (state != kLastReadStatePlace && state != kLastReadStateForgotten) {
        slot->fault = "has an unknown state";
    } else if (!decode_text(rec + kLastReadNameOffset, kLastReadNameSize, slot->name) ||
               slot->name[0] == '\0') {
        slot->fault = "has no well-formed name";
    } else if (!decode_text(rec + kLastReadKeyOffset, kLastReadKeySize, slot->key) ||
               (state == kLastReadStatePlace && !last_read_key_well_formed(slot->key))) {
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

bool decode_header(const uint8_t h[kLastReadHeaderSize], uint32_t* slots) {
    uint32_t sum = checksum_update(kChecksumStart, h, kLastReadHeaderChecksumOffset);
    *slots = (uint32_t)get_le32(h + kLastReadSlotCountOffset);
    return memcmp(h, kLastReadMagic, kLastReadMagicSize) == 0 &&
           (uint32_t)get_le32(h + kLastReadHeaderChecksumOffset) == sum &&
           is_power_of_two(*slots) && *slots >= kLastReadFirstSlots && *slots <= kLastReadMaxSlots;
}

// --- The file ---

// pread of a whole stretch; what lies past the end of the file reads as zero.
int read_at(int fd, int64_t offset, uint8_t* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, out + done, count - done, (off_t)(offset + (int64_t)done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        done += (size_t)n;
    }
    memset(out + done, 0, count - done);
    return 1;
}

int write_at(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
    ssize_t n;
    do n = pwrite(fd, bytes, count, (off_t)offset);
    while (n < 0 && errno == EINTR);
    return n == (ssize_t)count;
}

int open_table(const char* path, int flags, Table* t) {
    t->fd = open_regular(path, flags);
    if (t->fd < 0) return errno == ENOENT ? kTableMissing : kLastReadError;
    struct stat st;
    uint8_t h[kLastReadHeaderSize];
    if (fstat(t->fd, &st) != 0 || !read_at(t->fd, 0, h, sizeof h)) return kLastReadError;
    t->length = st.st_size;
    // An empty file holds nothing to lose (the writers never leave one): no table yet.
    if (t->length == 0) return kTableMissing;
    return decode_header(h, &t->slots) ? kTableOpen : kTableBadHeader;
}

void close_table(Table* t) {
    if (t->fd >= 0) close(t->fd);
    t->fd = -1;
}

int read_slot(const Table& t, int64_t i, Slot* slot) {
    uint8_t rec[kLastReadRecordSize];
    if (!read_at(t.fd, slot_offset(i), rec, sizeof rec)) return 0;
    decode_record(rec, slot);
    return 1;
}

int write_slot(const Table& t, int64_t i, uint8_t state, const char* name, const char* key) {
    uint8_t rec[kLastReadRecordSize];
    encode_record(rec, state, name, key);
    if (last_read_place_write_hook) {
        return last_read_place_write_hook(t.fd, slot_offset(i), rec, sizeof rec);
    }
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
            encode_record(rec, kLastReadStatePlace, p.name.c_str(), p.key.c_str());
            break;
        }
        if (step == kLastReadMaxProbe) return false;
    }
    return true;
}

// Writes the table under the work name, makes it durable and moves it over the file.
int replace_table(const char* path, const std::vector<uint8_t>& bytes) {
    std::string work = std::string(path) + kLastReadWorkSuffix;
    int fd = open_regular(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return 0;
    int ok = write_at(fd, 0, bytes.data(), bytes.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (ok) ok = rename(work.c_str(), path) == 0;
    if (ok) ok = sync_directory_of(path);
    if (!ok) unlink(work.c_str());
    return ok;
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

// Every place that verifies, in slot order, from a scan of the whole file at record steps
// (the header is not needed: a repair uses this when it does not verify).
int read_all_places(int fd, int64_t length, std::vector<Place>* places, LastReadReport* report) {
    for (int64_t at = kLastReadHeaderSize; at < length; at += kLastReadRecordSize) {
        uint8_t rec[kLastReadRecordSize];
        if (!read_at(fd, at, rec, sizeof rec)) return 0;
        Slot slot;
        decode_record(rec, &slot);
        if (slot.kind == SlotKind::kPlace) places->push_back({slot.name, slot.key});
        if (report && slot.kind == SlotKind::kDamaged) report->damaged++;
    }
    return 1;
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
        } else if (strcmp(p.key.c_str(), kept[it->second].key.c_str()) > 0) {
            kept[it->second].key = p.key;
        }
    }
    return kept;
}

// The insertion that found no slot within reach: the table again, twice the size.
int grow_with(const char* path, const Table& t, const Place& added) {
    std::vector<Place> places;
    if (!read_all_places(t.fd, t.length, &places, nullptr)) return 0;
    places.push_back(added);
    return build_table(path, one_place_per_name(places), t.slots * 2);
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

int last_read_get(const char* path, const char* name, char* key, size_t key_capacity) {
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0') return 0;
    Table t;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened != kTableOpen) {
        close_table(&t);
        return opened == kLastReadError ? kLastReadError : 0;
    }
    Probe p;
    int ok = probe_for(t, cut, &p);
    close_table(&t);
    if (!ok) return kLastReadError;
    if (p.found < 0 || p.slot.kind != SlotKind::kPlace) return 0;
    snprintf(key, key_capacity, "%s", p.slot.key);
    return 1;
}

int last_read_advance(const char* path, const char* name, const char* key) {
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0' || !last_read_key_well_formed(key)) return 0;
    Table t;
    int opened = open_table(path, O_RDWR, &t);
    if (opened == kTableMissing) {
        close_table(&t);
        return build_table(path, {{cut, key}}, kLastReadFirstSlots) ? 1 : kLastReadError;
    }
    Probe p;
    int result = kLastReadError;
    if (opened == kTableOpen && probe_for(t, cut, &p)) {
        bool has_place = p.found >= 0 && p.slot.kind == SlotKind::kPlace;
        int64_t target = p.found >= 0 ? p.found : (p.reusable >= 0 ? p.reusable : p.empty);
        if (has_place && strcmp(p.slot.key, key) >= 0) {
            result = 0;
        } else if (target >= 0) {
            result = write_slot(t, target, kLastReadStatePlace, cut, key) ? 1 : kLastReadError;
        } else {
            result = grow_with(path, t, {cut, key}) ? 1 : kLastReadError;
        }
    }
    close_table(&t);
    return result;
}

int last_read_forget(const char* path, const char* name) {
    char cut[kNameBuffer];
    cut_name(name, cut);
    if (cut[0] == '\0') return 0;
    Table t;
    int opened = open_table(path, O_RDWR, &t);
    Probe p;
    int result = opened == kTableMissing ? 0 : kLastReadError;
    if (opened == kTableOpen && probe_for(t, cut, &p)) {
        result = 0;
        if (p.found >= 0 && p.slot.kind == SlotKind::kPlace) {
            result = write_slot(t, p.found, kLastReadStateForgotten, p.slot.name, "")
                         ? 1
                         : kLastReadError;
        }
    }
    close_table(&t);
    return result;
}

int last_read_forget_all(const char* path) {
    return build_table(path, {}, kLastReadFirstSlots) ? 1 : kLastReadError;
}

int last_read_check(const char* path, LastReadReport* report) {
    *report = LastReadReport();
    Table t;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened == kTableMissing || opened == kLastReadError) {
        close_table(&t);
        return opened == kTableMissing ? 1 : kLastReadError;
    }
    if (opened == kTableBadHeader) {
        report->damaged++;
        add_fault(report, "the last-read file's header does not verify");
        std::vector<Place> places;
        read_all_places(t.fd, t.length, &places, report);
        report->places = (int64_t)places.size();
        close_table(&t);
        return 0;
    }
    report->slots = t.slots;
    if (t.length != slot_offset(t.slots)) {
        report->damaged++;
        add_fault(report, "the last-read file is " + std::to_string(t.length) +
                              " bytes long; its table takes " +
                              std::to_string(slot_offset(t.slots)));
    }
    std::map<std::string, int64_t> names;
    for (int64_t i = 0; i < t.slots; i++) check_slot(t, i, &names, report);
    close_table(&t);
    return report->damaged == 0 ? 1 : 0;
}

int last_read_repair(const char* path, LastReadReport* report) {
    *report = LastReadReport();
    Table t;
    int opened = open_table(path, O_RDONLY, &t);
    if (opened == kTableMissing || opened == kLastReadError) {
        close_table(&t);
        return opened == kTableMissing ? 0 : kLastReadError;
    }
    std::vector<Place> places;
    int ok = read_all_places(t.fd, t.length, &places, report);
    close_table(&t);
    if (!ok) return kLastReadError;
    std::vector<Place> kept = one_place_per_name(places);
    report->places = (int64_t)kept.size();
    if (!build_table(path, kept, kLastReadFirstSlots)) return kLastReadError;
    return (int)kept.size();
}

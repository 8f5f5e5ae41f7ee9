// kovchk -R: copies kept first, recovery, then a new index salvaged from the old one or
// rebuilt from the data file, and put in place (check/repair.h).
//
// Invariants: nothing of the database changes before its copies are whole on the disk; the
// repair itself never writes the data file; the new index replaces the old one in one
// rename, so that some index always lies under the database's name.
#include "check/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "base/clock.h"
#include "base/database_names.h"
#include "base/path_capacity.h"
#include "check/repair_saved.h"
#include "store/check.h"
#include "store/data_file.h"
#include "store/durable.h"
#include "store/index.h"
#include "store/journal.h"
#include "store/layout.h"
#include "store/lock.h"
#include "store/recovery.h"

namespace {

constexpr int kMaxCopyNumbers = 100;    // .damaged, .damaged.1, ... before giving up
constexpr int kMaxKnownKeyDigits = 18;  // a key read as a number fits 64 bits
constexpr char kCopyJournalSuffix[] = ".jnl";
constexpr char kCopyPackSuffix[] = ".pak";
constexpr unsigned char kFirstPrintable = 0x20;  // title and author characters are never below

using Bytes = std::vector<uint8_t>;

// One entry as found in a node of the old file, with the rank of the place it was found:
// entries the tree reaches come first, in the tree's own order.
struct Salvaged {
    std::string key;
    int32_t offset;
    int64_t rank;
    bool unreachable;  // from a node the tree does not reach
    int64_t end;       // once chosen: the end of the whole record at offset
};

bool read_file(const char* path, Bytes* out) {
    return read_whole_file(path, out) == 1;
}

// What lies under a name, told apart from a name that cannot be looked at: a look that
// fails (EIO, ESTALE) is never taken for "not there", which would leave a file uncopied, or
// an index taken for lost and rebuilt.  1 there, 0 not there (ENOENT), -1 cannot tell.
int there(const std::string& path) {
    int kind = file_kind(path.c_str());
    return kind == kFileCannotTell ? -1 : kind != kFileMissing;
}

// The sentence for a name whose look failed, with errno as the look left it.
std::string cannot_look_at(const std::string& path) {
    return path + " cannot be looked at (" + strerror(errno) + ")";
}

// The refusal's sentence for such a name before anything changed.
std::string untold(const std::string& path) {
    return cannot_look_at(path) + ", so what the repair would copy or change cannot be told";
}

// A FIFO or a device under a database name would make every read below wait or run for ever.
bool present_but_not_regular(const std::string& path) {
    return file_kind(path.c_str()) == kFileNotRegular;
}

bool refuse_untold(const char* index_path, const std::string& why, RepairReport* report);

// The end of the whole record at offset (store/data_file.h), or -1.
int64_t whole_record_end(BulletinReader* data, int64_t offset) {
    RecordExtent x;
    return bulletin_reader_extent(data, offset, &x) == kRecordWhole ? x.end : -1;
}

// --- Reading the nodes of the old index ---

// The keys a node's entries lie between, by its parent's entries; empty: no bound.
struct KeyRange {
    std::string above;
    std::string below;
};

struct Child {
    int64_t position;
    KeyRange range;
};

struct NodeRead {
    std::vector<Salvaged> entries;
    std::vector<Child> children;  // left child first, where known
    bool header_damaged = false;  // used, own position or left child out of bounds
    bool damaged = false;         // that, or entries that stop before used
};

bool node_fits(const Bytes& file, int64_t position) {
    if (position == 0) return file.size() >= (size_t)kRootBlockSize;
    return is_node_position(position) && position + kNodeSize <= (int64_t)file.size();
}

bool is_free_node(const Bytes& file, int64_t position) {
    return get_le32(file.data() + position + kNodeLeftChildOffset) == kFreeMark;
}

// Every key this system makes is text; a byte outside printable ASCII is a key read from
// bytes that were never one (a damaged entry running into the next).
bool printable(const uint8_t* key, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (key[i] <= ' ' || key[i] > '~') return false;
    }
    return true;
}

bool header_sound(const uint8_t* node, int64_t position) {
    int16_t used = get_le16(node + kNodeUsedOffset);
    int32_t left_child = get_le32(node + kNodeLeftChildOffset);
    return used >= 0 && used <= kEntryAreaSize &&
           (position == 0 || get_le32(node + kNodePosOffset) == position) &&
           (left_child == kNoNode || is_node_position(left_child));
}

bool in_range(const std::string& key, const KeyRange& range) {
    return (range.above.empty() || key > range.above) && (range.below.empty() || key < range.below);
}

// The entries at the start of the entry area as far as they are well formed and ascend:
// within `used` when the header can be trusted, else as far as they go and stay inside the
// range the parent gives.  Stale bytes after the last entry (a removal leaves a copy of the
// entries it moved; a split leaves the half it moved out) end the walk, as they repeat, break
// the order or leave the range; a stale tail that does none of these (the newest entries of a
// root leaf, removed) cannot be told from live entries.
NodeRead read_node(const Bytes& file, int64_t position, const KeyRange& range) {
    NodeRead r;
    const uint8_t* node = file.data() + position;
    r.header_damaged = !header_sound(node, position);
    int limit = r.header_damaged ? kEntryAreaSize : get_le16(node + kNodeUsedOffset);
    const uint8_t* area = node + kNodeEntriesOffset;
    std::vector<int32_t> child_of_entry;
    std::string last;
    int at = 0;
    EntryView e;
    while (entry_at(area, limit, at, &e) &&
           printable((const uint8_t*)e.key, (size_t)e.key_length)) {
        std::string k(e.key, (size_t)e.key_length);
        if (!last.empty() && k <= last) break;
        if (r.header_damaged && !in_range(k, range)) break;
        r.entries.push_back({k, e.data_offset, 0, false, -1});
        child_of_entry.push_back(e.child);
        last = k;
        at += e.size;
    }
    r.damaged = r.header_damaged || at != limit;
    int32_t left_child = get_le32(node + kNodeLeftChildOffset);
    std::string first = r.entries.empty() ? range.below : r.entries[0].key;
    if (is_node_position(left_child)) r.children.push_back({left_child, {range.above, first}});
    for (size_t i = 0; i < r.entries.size(); i++) {
        std::string next = i + 1 < r.entries.size() ? r.entries[i + 1].key : range.below;
        if (is_node_position(child_of_entry[i]))
            r.children.push_back({child_of_entry[i], {r.entries[i].key, next}});
    }
    return r;
}

struct Salvage {
    const Bytes* file;
    std::set<int64_t> seen;  // node positions already read
    std::vector<Salvaged> entries;
    RepairReport* report;
    std::vector<KeyRange> lost;  // key ranges of subtrees the tree shows lost
};

bool all_zero(const Bytes& file, int64_t position) {
    const uint8_t* node = file.data() + position;
    return std::all_of(node, node + kNodeSize, [](uint8_t b) { return b == 0; });
}

// A child of a node the tree reaches that lies past the end of the file (a tail cut off), or
// a node that is all zeros (a sector lost): the tree itself shows that the keys of the
// parent's range below it are lost, whatever the data file holds there.
bool shows_loss(const Salvage& s, int64_t position, int depth, bool unreachable) {
    if (unreachable || depth == 0 || !is_node_position(position)) return false;
    return !node_fits(*s.file, position) || all_zero(*s.file, position);
}

void visit(Salvage* s, int64_t position, const KeyRange& range, int depth, bool unreachable) {
    if (depth < kMaxDepth && !s->seen.count(position) &&
        shows_loss(*s, position, depth, unreachable)) {
        s->seen.insert(position);
        s->lost.push_back(range);
        return;
    }
    if (depth >= kMaxDepth || !node_fits(*s->file, position) || s->seen.count(position)) return;
    s->seen.insert(position);
    if (position != 0 && is_free_node(*s->file, position)) {
        s->report->free_nodes_skipped++;
        return;
    }
    NodeRead node = read_node(*s->file, position, range);
    s->report->nodes_read++;
    if (node.damaged) s->report->nodes_malformed++;
    if (node.header_damaged) s->report->entries_of_damaged_headers += (int64_t)node.entries.size();
    for (Salvaged& e : node.entries) {
        e.rank = (int64_t)s->entries.size();
        e.unreachable = unreachable;
        s->entries.push_back(e);
    }
    for (const Child& c : node.children) visit(s, c.position, c.range, depth + 1, unreachable);
}

// The nodes on the free list, as far as its links lead: a free node whose mark was lost is
// still no live node.
std::set<int64_t> free_list(const Bytes& file) {
    std::set<int64_t> free;
    int64_t at = get_le32(file.data() + kFreeHeadOffset);
    while (node_fits(file, at) && at != 0 && !free.count(at)) {
        free.insert(at);
        at = get_le32(file.data() + at + kNodePosOffset);
    }
    return free;
}

// The tree as far as it reaches; then every live node it does not reach, when take_unreachable
// (else their entries are only counted), so that an entry found twice is taken from the tree.
std::vector<Salvaged> salvage_entries(const Bytes& file, bool take_unreachable,
                                      RepairReport* report, std::vector<KeyRange>* lost) {
    Salvage s{&file, {}, {}, report, {}};
    if (file.size() < (size_t)kRootBlockSize) return s.entries;
    visit(&s, 0, KeyRange(), 0, false);
    std::set<int64_t> free = free_list(file);
    for (int64_t at = kRootBlockSize; at + kNodeSize <= (int64_t)file.size(); at += kNodeSize) {
        if (s.seen.count(at)) continue;
        if (free.count(at) || is_free_node(file, at)) {
            s.seen.insert(at);
            report->free_nodes_skipped++;
        } else if (take_unreachable) {
            visit(&s, at, KeyRange(), 0, true);
        } else {
            report->unreachable_left_out += (int64_t)read_node(file, at, KeyRange()).entries.size();
        }
    }
    report->entries_found = (int64_t)s.entries.size();
    *lost = s.lost;
    return s.entries;
}

void note(RepairReport* report, const std::string& key, const char* why) {
    if ((int)report->notes.size() < kRepairMaxNotes) report->notes.push_back(key + ": " + why);
}

// --- Choosing the entries against the data file ---

using Chosen = std::map<std::string, int32_t>;

// The first entry of each key that has a whole record, in the order the entries were found.
std::vector<Salvaged> first_whole_per_key(const std::vector<Salvaged>& entries,
                                          BulletinReader* data, RepairReport* report) {
    std::map<std::string, std::vector<const Salvaged*>> keys;
    for (const Salvaged& e : entries) keys[e.key].push_back(&e);
    std::vector<Salvaged> firsts;
    for (const auto& k : keys) {
        const Salvaged* pick = nullptr;
        int64_t end = -1;
        for (const Salvaged* e : k.second) {
            end = whole_record_end(data, e->offset);
            if (end >= 0) {
                pick = e;
                break;
            }
        }
        if (!pick) {
            report->dropped_not_whole++;
            note(report, k.first, "no whole record at its offset");
            continue;
        }
        report->dropped_duplicates += (int64_t)k.second.size() - 1;
        firsts.push_back(*pick);
        firsts.back().end = end;
    }
    std::sort(firsts.begin(), firsts.end(),
              [](const Salvaged& a, const Salvaged& b) { return a.rank < b.rank; });
    return firsts;
}

// Then, in the order found, each record that overlaps none kept before it.
Chosen choose_entries(const std::vector<Salvaged>& entries, BulletinReader* data,
                      RepairReport* report) {
    std::map<int64_t, int64_t> taken;  // start -> end of the records kept
    Chosen chosen;
    for (const Salvaged& e : first_whole_per_key(entries, data, report)) {
        auto after = taken.lower_bound(e.offset);
        bool overlaps = (after != taken.end() && after->first < e.end) ||
                        (after != taken.begin() && std::prev(after)->second > e.offset);
        if (overlaps) {
            report->dropped_overlapping++;
            note(report, e.key, "its record overlaps another bulletin's");
            continue;
        }
        taken[e.offset] = e.end;
        chosen[e.key] = e.offset;
        if (e.unreachable) report->unreachable_kept++;
    }
    return chosen;
}

// --- Rebuilding a lost index from the data file ---

// One whole record of the data file, in file order, and the key it gets (-1 while none).
struct Dated {
    int64_t offset;
    int64_t end;
    int64_t key;
};

// A key as a posting time: decimal digits without a leading zero; -1 when it is not one.
int64_t posting_seconds(const std::string& key) {
    if (key.empty() || (int)key.size() > kMaxKnownKeyDigits || key[0] == '0') return -1;
    int64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A field as the programs write it: characters (no control bytes), then NULs to its end, with
// at least one NUL.  Text read as a header has no NULs, so it never passes for one.
bool field_as_written(const char* field, int size) {
    int i = 0;
    while (i < size && field[i] != '\0') {
        if ((unsigned char)field[i] < kFirstPrintable) return false;
        i++;
    }
    if (i == size) return false;
    for (; i < size; i++) {
        if (field[i] != '\0') return false;
    }
    return true;
}

bool header_as_written(const BulletinHeader& h) {
    return h.line_count >= 0 && field_as_written(h.title, kBulletinTitleSize) &&
           field_as_written(h.author, kBulletinAuthorSize);
}

// The first offset from `from` on where a header as the programs write it starts a whole
// record, and that record's end; -1 when there is none before the end of the file.
int64_t next_record_start(BulletinReader* data, int64_t from, int64_t data_size, int64_t* end) {
    for (int64_t at = from; at + kBulletinHeaderSize <= data_size && at <= INT32_MAX; at++) {
        BulletinHeader h;
        if (!bulletin_reader_header(data, (int32_t)at, &h) || !header_as_written(h)) continue;
        *end = whole_record_end(data, at);
        if (*end >= 0) return at;
    }
    return -1;
}

// The whole records of the file in file order: back to back from the start and, past a
// record that is not whole (a damaged line count), again from the next header as the
// programs write it; `unread` counts the bytes in none of them.
std::vector<Dated> records_in_file_order(BulletinReader* data, int64_t data_size, int64_t* unread) {
    std::vector<Dated> records;
    *unread = 0;
    int64_t at = 0;
    while (at < data_size) {
        int64_t end = whole_record_end(data, at);
        if (end < 0) {
            int64_t found = next_record_start(data, at + 1, data_size, &end);
            *unread += (found < 0 ? data_size : found) - at;
            if (found < 0) break;
            at = found;
        }
        records.push_back({at, end, -1});
        at = end;
    }
    return records;
}

// Whether [offset, end) overlaps one of the first `count` records, which are in file order.
bool overlaps_any(const std::vector<Dated>& records, size_t count, int64_t offset, int64_t end) {
    auto first = records.begin();
    auto last = records.begin() + (std::ptrdiff_t)count;
    auto after = std::upper_bound(first, last, offset,
                                  [](int64_t at, const Dated& d) { return at < d.offset; });
    if (after != last && after->offset < end) return true;
    return after != first && std::prev(after)->end > offset;
}

// Keys for the run [from, to) of records that have none, one second apart, after `low` and
// before `high` (-1: no bound); when no key bounds them at all they end one second before
// now.  Returns false when there is no room there.
bool date_run(std::vector<Dated>* records, size_t from, size_t to, int64_t low, int64_t high,
              int64_t now, const std::set<int64_t>& used) {
    int64_t count = (int64_t)(to - from);
    int64_t start = low >= 0 ? low + 1 : (high >= 0 ? high - count : now - count);
    if (start < 1 || (high >= 0 && start + count > high)) return false;
    auto clash = used.lower_bound(start);
    if (clash != used.end() && *clash < start + count) return false;
    for (size_t i = from; i < to; i++) (*records)[i].key = start + (int64_t)(i - from);
    return true;
}

// Every record without a known key gets one that keeps the file's order where the keys around
// it leave room, else one after every other key.
void choose_keys(std::vector<Dated>* records, int64_t now, RepairReport* report) {
    std::set<int64_t> used;
    for (const Dated& d : *records) {
        if (d.key >= 0) used.insert(d.key);
    }
    std::vector<size_t> no_room;
    int64_t low = -1;
    for (size_t i = 0; i < records->size();) {
        if ((*records)[i].key >= 0) {
            low = (*records)[i++].key;
            continue;
        }
        size_t j = i;
        while (j < records->size() && (*records)[j].key < 0) j++;
        int64_t high = j < records->size() ? (*records)[j].key : -1;
        if (date_run(records, i, j, low, high, now, used)) {
            for (size_t k = i; k < j; k++) used.insert((*records)[k].key);
            report->keys_chosen += (int64_t)(j - i);
            low = (*records)[j - 1].key;
        } else {
            for (size_t k = i; k < j; k++) no_room.push_back(k);
        }
        i = j;
    }
    int64_t next = used.empty() ? now - (int64_t)no_room.size() : *used.rbegin() + 1;
    for (size_t k : no_room) (*records)[k].key = next++;
    report->keys_out_of_order = (int64_t)no_room.size();
}

// The records of the data file in file order, with the keys that entries of the old index
// still give them; entries at whole records the walk does not reach are kept too, where they
// overlap none of those.
Chosen rebuild_from_data(const std::vector<Salvaged>& entries, BulletinReader* data,
                         int64_t data_size, RepairReport* report) {
    std::vector<Dated> records = records_in_file_order(data, data_size, &report->unread_bytes);
    const size_t walked = records.size();  // entries past the walk are added after these
    std::map<int64_t, size_t> at_offset;
    for (size_t i = 0; i < records.size(); i++) at_offset[records[i].offset] = i;
    std::set<int64_t> keys_taken;
    for (const Salvaged& e : first_whole_per_key(entries, data, report)) {
        int64_t seconds = posting_seconds(e.key);
        if (seconds < 0 || keys_taken.count(seconds)) continue;
        auto found = at_offset.find(e.offset);
        if (found != at_offset.end()) {
            if (records[found->second].key >= 0) continue;
            records[found->second].key = seconds;
        } else if (!overlaps_any(records, walked, e.offset, e.end)) {
            records.push_back({e.offset, e.end, seconds});
        } else {
            continue;
        }
        keys_taken.insert(seconds);
        report->keys_known++;
    }
    std::sort(records.begin(), records.end(),
              [](const Dated& a, const Dated& b) { return a.offset < b.offset; });
    choose_keys(&records, (int64_t)clock_now(), report);
    Chosen chosen;
    int64_t covered = 0;
    for (const Dated& d : records) {
        if (d.offset < covered) continue;  // past the walk: an entry's record inside another's
        covered = d.end;
        chosen[std::to_string(d.key)] = (int32_t)d.offset;
    }
    return chosen;
}

// --- A pack cut short whose old data file is gone ---

// The pack copies the records in key order to the start of its new data file and repoints
// each entry as it goes, but the repointed nodes reach the disk only as the cache lets them
// go: an entry on the disk may still hold its offset in the old file, and that offset may
// fall on the start of another bulletin's record in the new one.  So an entry is kept only
// where the pack put its record: the n-th key's at the n-th record of the new file.  The
// records of the others are saved (step 6); the keys past the new file's last record were
// never copied and are what cannot be had back.  Only the tree's own entries count: the pack
// walks the tree, and a node the tree does not reach was never part of it.
std::vector<Salvaged> where_the_pack_put_them(const std::vector<Salvaged>& entries,
                                              BulletinReader* data, int64_t data_size,
                                              RepairReport* report) {
    std::map<std::string, size_t> rank;
    for (const Salvaged& e : entries) {
        if (!e.unreachable) rank[e.key] = 0;
    }
    size_t n = 0;
    for (auto& k : rank) k.second = n++;
    int64_t unread = 0;
    std::vector<Dated> records = records_in_file_order(data, data_size, &unread);
    std::vector<Salvaged> kept;
    for (const Salvaged& e : entries) {
        if (e.unreachable) continue;  // the pack neither makes nor repoints such nodes
        size_t r = rank[e.key];
        if (r < records.size() && records[r].offset == e.offset) {
            kept.push_back(e);
        } else if (r < records.size()) {
            note(report, e.key, "not where the pack put its record (the record is saved)");
        }
    }
    report->pack_keys_not_copied =
        (int64_t)(rank.size() > records.size() ? rank.size() - records.size() : 0);
    return kept;
}

// Whether the data file may be a pack's new one under an index the pack left half repointed.
bool keeps_where_the_pack_put_them(const RepairReport& report) {
    return report.pack_work_file_gone || report.pack_may_have_replaced_data;
}

// How the index is lost outright, if it is; index_there as the caller's look found it.
int index_lost(bool index_there, const Bytes& index) {
    if (!index_there) return kIndexMissing;
    if (index.size() < (size_t)kRootBlockSize) return kIndexTooShort;
    NodeRead root = read_node(index, 0, KeyRange());
    return root.damaged && root.entries.empty() ? kIndexRootUnreadable : kIndexPresent;
}

// --- Files ---

// The pack record's name: the index's ".idx" (any case) replaced, as the lock file's is.
std::string pack_record_path(const std::string& index_path) {
    char path[kPathCapacity];
    if (!db_sibling_path(index_path.c_str(), kPackRecordSuffix, path, sizeof path)) return "";
    return path;
}

// A name for the copies that is free under every kind; false with the refusal, or the error,
// in report when none is, or a name cannot be looked at.
bool free_copy_name(const std::string& path, std::initializer_list<const char*> kinds,
                    std::string* name, RepairReport* report) {
    std::string base = path + kRepairCopySuffix;
    for (int i = 0; i < kMaxCopyNumbers; i++) {
        *name = i == 0 ? base : base + "." + std::to_string(i);
        bool taken = false;
        for (const char* kind : kinds) {
            int is = there(*name + kind);
            if (is < 0) return refuse_untold(path.c_str(), untold(*name + kind), report);
            taken = taken || is == 1;
        }
        if (!taken) return true;
    }
    name->clear();
    report->error = "no free name for the copy of the damaged index";
    return false;
}

// The index, its journal and the pack record as they are, before anything changes.
bool keep_copies(const std::string& index_path, RepairReport* report) {
    char journal[kPathCapacity];
    std::string journal_name;
    if (journal_path(index_path.c_str(), journal, (int)sizeof journal) == 1) journal_name = journal;
    const std::pair<std::string, const char*> files[] = {
        {index_path, ""},
        {journal_name, kCopyJournalSuffix},
        {pack_record_path(index_path), kCopyPackSuffix},
    };
    std::string name;
    if (!free_copy_name(index_path, {"", kCopyJournalSuffix, kCopyPackSuffix}, &name, report))
        return false;
    for (const auto& f : files) {
        if (f.first.empty()) continue;
        int is = there(f.first);
        if (is < 0) return refuse_untold(index_path.c_str(), untold(f.first), report);
        if (is == 0) continue;
        // An emptied journal holds no change: there is nothing of it to keep.
        if (f.first == journal_name && journal_present(index_path.c_str()) == 0) continue;
        std::string to = name + f.second;
        if (repair_copy_file(f.first, to) != 1) {
            report->error = "cannot keep a copy of " + f.first + " as " + to;
            return false;
        }
        report->copies.push_back(to);
    }
    if (!report->copies.empty() && sync_directory_of(index_path) != 1) {
        report->error = "cannot make the copies of the damaged index durable";
        return false;
    }
    return true;
}

// The repair's own work files: the new index, a journal an earlier build of it may have left
// (builds before this one journalled it) and the saved records' work file.  Nothing else ever
// writes them, so what an earlier repair left there is stale and goes; what is not a regular
// file was put there by someone else and is refused, untouched.
bool remove_stale_work_files(const char* index_path, RepairReport* report) {
    std::string new_path = std::string(index_path) + kRepairNewIndexSuffix;
    for (const std::string& name :
         {new_path, new_path + kJournalSuffix, saved_records_work_name(index_path)}) {
        if (name.empty()) continue;
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            report->error = "cannot look at the work file " + name;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            report->error = "the work file " + name +
                            " is not a regular file, so it was left as it is: move it away and "
                            "repair again";
            return false;
        }
        if (unlink(name.c_str()) != 0) {
            report->error = "cannot remove the stale work file " + name;
            return false;
        }
        report->stale_work_files_removed++;
    }
    return true;
}

// Built through the store's own insertion, in key order, in a file made new here.  The file
// is no database until it is renamed into place, so it needs no journal: a build cut short
// leaves only a stale work file, which the next repair removes.
bool write_new_index(const std::string& path, const Chosen& chosen) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || close(fd) != 0) return false;
    IndexFile ix;
    index_create(path.c_str(), &ix, 0);
    journal_detach(ix.handle);
    for (const auto& c : chosen) {
        IndexEntry entry;
        index_entry_set(&entry, c.first.c_str(), c.second);
        if (index_insert(&entry, &ix) != kIndexOk) {
            index_close(&ix);
            return false;
        }
    }
    index_close(&ix);
    return sync_file_named(path) == 1;
}

// The new index is whole on the disk (file synced) before the rename, and the rename is on
// the disk (directory synced) before the repair says it is done.
bool replace_index(const std::string& index_path, const Chosen& chosen, RepairReport* report) {
    std::string new_path = index_path + kRepairNewIndexSuffix;
    if (!write_new_index(new_path, chosen)) {
        report->error = "cannot build the new index " + new_path;
        return false;
    }
    if (rename(new_path.c_str(), index_path.c_str()) != 0 || sync_directory_of(index_path) != 1) {
        report->error = "cannot move the new index into place";
        return false;
    }
    return true;
}

// -1 when the index cannot be looked at.
int sound(const char* index_path, const char* data_path) {
    int is = there(index_path);
    if (is <= 0) return is;
    IndexCheckReport check;
    return index_check(index_path, data_path, 0, &check) == 1;
}

// Moves a leftover of the pack aside under a free name beside it, never over a file.
bool move_aside(const std::string& path, std::string* to) {
    to->clear();
    int is = there(path);
    if (is <= 0) return is == 0;
    *to = repair_free_copy_name(path, {""});
    return !to->empty() && rename(path.c_str(), to->c_str()) == 0;
}

// Recovery tells this case by its flag; the record and the journal must both be there too,
// so that nothing but such a pack's own leftovers is ever moved.  -1 when one of them cannot
// be looked at (*unreadable names it).
int pack_work_file_gone(const char* index_path, int state, const RecoverReport& r,
                        std::string* unreadable) {
    char journal[kPathCapacity];
    if (state != kRecoverUntrusted || !r.pack_old_data_gone ||
        journal_path(index_path, journal, (int)sizeof journal) != 1)
        return 0;
    for (const std::string& name : {std::string(journal), pack_record_path(index_path)}) {
        int kind = file_kind(name.c_str());
        if (kind == kFileCannotTell) {
            *unreadable = untold(name);
            return -1;
        }
        if (kind != kFileRegular) return 0;
    }
    return 1;
}

bool set_aside_pack(const char* index_path, RepairReport* report) {
    char journal[kPathCapacity];
    if (journal_path(index_path, journal, (int)sizeof journal) != 1 ||
        !move_aside(pack_record_path(index_path), &report->pack_record_set_aside) ||
        !move_aside(journal, &report->pack_journal_set_aside) ||
        sync_directory_of(index_path) != 1) {
        report->error = "cannot set aside the record of the pack that was cut short";
        return false;
    }
    report->pack_work_file_gone = 1;
    return true;
}

// What was left cannot be told: the copies this run made go again, so that the refusal
// leaves the directory as it found it.
bool refuse_untold(const char* index_path, const std::string& why, RepairReport* report) {
    std::vector<std::string> kept;
    for (const std::string& copy : report->copies) {
        if (unlink(copy.c_str()) != 0) kept.push_back(copy);
    }
    if (kept.size() < report->copies.size()) sync_directory_of(index_path);
    report->copies = kept;
    report->cannot_tell = 1;
    report->error = why;
    return false;
}

// Step 3: undoes what was cut short, or sets aside what cannot be trusted.  `found` is what
// recovery's look under this hold found (state).
bool recover(const char* index_path, const char* data_path, int state, const RecoverReport& found,
             RepairReport* report) {
    RecoverReport r;
    // A pack whose old data file is gone cannot be undone: there is nothing to put back, so
    // its record and the index's journal go aside and the salvage keeps only what the pack
    // had put in place in the data file that is there.
    std::string unreadable;
    int gone = pack_work_file_gone(index_path, state, found, &unreadable);
    if (gone < 0) return refuse_untold(index_path, unreadable, report);
    if (gone == 1) {
        report->recovery = found.what;
        return set_aside_pack(index_path, report);
    }
    if (state == kRecoverUntrusted) {
        report->set_aside = db_set_aside_untrusted(index_path, data_path, &r);
        report->recovery = r.what;
        if (!report->set_aside) report->error = "cannot move the untrusted journal aside";
        report->pack_may_have_replaced_data = report->set_aside && found.pack_record_beside_journal;
        return report->set_aside == 1;
    }
    int done = db_recover(index_path, data_path, &r);
    if (done == kRecoverNothing) return true;
    if (done == kRecoverCannotTell) return refuse_untold(index_path, r.what, report);
    report->recovery = r.what;
    if (done == kRecoverDone) {
        report->recovered = 1;
        return true;
    }
    report->undo_failed = 1;
    report->error = "undoing the change that was cut short failed (" + r.what + "); run again";
    return false;
}

// --- Records in the key range of a lost subtree ---

// The data file is in the order the bulletins were posted, and so are the keys, so the
// records of a lost subtree lie between the records of the keys around its range.  Those no
// kept entry reaches are indexed again with keys spread between the keys around them: their
// dates are estimates.  A range is left to step 6 (the saved records) where that reading does
// not hold: keys around it that are no posting times, records around it out of key order, no
// room for the keys, or a chosen key in the way.
struct Span {
    int64_t low_key = -1, high_key = -1;  // posting times around the range; -1: no bound
    int64_t low_offset = -1, high_offset = INT64_MAX;
};

bool span_of(const KeyRange& range, const Chosen& chosen, Span* span) {
    for (const auto& bound :
         {std::make_pair(&range.above, true), std::make_pair(&range.below, false)}) {
        if (bound.first->empty()) continue;
        auto found = chosen.find(*bound.first);
        int64_t key = posting_seconds(*bound.first);
        if (found == chosen.end() || key < 0) return false;
        (bound.second ? span->low_key : span->high_key) = key;
        (bound.second ? span->low_offset : span->high_offset) = found->second;
    }
    return span->low_offset < span->high_offset;
}

// Keys for `count` records strictly inside the span, ascending as text too; empty when there
// is no room.
std::vector<std::string> keys_inside(const Span& span, const KeyRange& range, size_t count,
                                     const Chosen& chosen) {
    std::vector<std::string> keys;
    int64_t n = (int64_t)count;
    for (int64_t i = 1; i <= n; i++) {
        int64_t key;
        if (span.low_key >= 0 && span.high_key >= 0) {
            if (span.high_key - span.low_key <= n) return {};
            key = span.low_key + i * (span.high_key - span.low_key) / (n + 1);
        } else if (span.low_key >= 0) {
            key = span.low_key + i;
        } else {
            key = span.high_key - (n + 1 - i);
        }
        std::string text = std::to_string(key);
        if (key < 1 || chosen.count(text) || !in_range(text, range) ||
            (!keys.empty() && text <= keys.back()))
            return {};
        keys.push_back(text);
    }
    return keys;
}

void reindex_lost_ranges(const std::vector<KeyRange>& lost, BulletinReader* data, int64_t data_size,
                         Chosen* chosen, RepairReport* report) {
    if (lost.empty()) return;
    std::map<int64_t, int64_t> taken;  // start -> end of the records kept
    for (const auto& c : *chosen) taken[c.second] = whole_record_end(data, c.second);
    int64_t unread = 0;
    std::vector<Dated> records = records_in_file_order(data, data_size, &unread);
    for (const KeyRange& range : lost) {
        Span span;
        if (!span_of(range, *chosen, &span)) continue;
        std::vector<const Dated*> inside;
        for (const Dated& d : records) {
            if (d.offset <= span.low_offset || d.offset >= span.high_offset) continue;
            auto after = taken.lower_bound(d.offset);
            bool overlaps = (after != taken.end() && after->first < d.end) ||
                            (after != taken.begin() && std::prev(after)->second > d.offset);
            if (!overlaps) inside.push_back(&d);
        }
        std::vector<std::string> keys = keys_inside(span, range, inside.size(), *chosen);
        for (size_t i = 0; i < keys.size(); i++) {
            (*chosen)[keys[i]] = (int32_t)inside[i]->offset;
            taken[inside[i]->offset] = inside[i]->end;
        }
        report->reindexed += (int64_t)keys.size();
    }
}

// Step 6: every whole record of the data file that no kept entry reaches goes to a new file
// the sysop can import, before the new index replaces the old one.  From the data file alone
// a record killed before cannot be told from one whose entry was lost, so all of them go.
bool save_unreached(const char* index_path, const Chosen& chosen, BulletinReader* data,
                    int64_t data_size, RepairReport* report) {
    std::set<int64_t> reached;
    for (const auto& c : chosen) reached.insert(c.second);
    int64_t unread = 0;
    std::vector<int64_t> unreached;
    for (const Dated& d : records_in_file_order(data, data_size, &unread)) {
        if (!reached.count(d.offset)) unreached.push_back(d.offset);
    }
    if (data->read_error != 0) return false;
    if (unreached.empty()) return true;
    if (save_records(index_path, data, unreached, &report->saved_file, &report->error) != 1)
        return false;
    report->saved = (int64_t)unreached.size();
    return true;
}

// Steps 4 and 5: a new index from the entries of the old one, or from the data file when the
// old one is lost, put in place.  False with report->error set, or with it empty when the data
// file cannot be read.
bool salvage_into_place(const char* index_path, bool index_there, const Bytes& old_index,
                        BulletinReader* data, RepairReport* report) {
    int64_t data_size = bulletin_reader_file_size(data);
    if (data_size < 0) return false;
    // Refused before anything is written, the saved records included.
    if (!remove_stale_work_files(index_path, report)) return false;
    report->index_lost = index_lost(index_there, old_index);
    bool take_unreachable = !report->recovered || report->index_lost != kIndexPresent;
    std::vector<KeyRange> lost;
    std::vector<Salvaged> entries = salvage_entries(old_index, take_unreachable, report, &lost);
    // With the index lost too, its readable entries still could name the wrong records: the
    // rule leaves none of those the tree does not reach, and the rebuild dates the rest.
    bool pack_rule = keeps_where_the_pack_put_them(*report);
    if (pack_rule) entries = where_the_pack_put_them(entries, data, data_size, report);
    Chosen chosen = report->index_lost != kIndexPresent
                        ? rebuild_from_data(entries, data, data_size, report)
                        : choose_entries(entries, data, report);
    if (report->index_lost == kIndexPresent && !pack_rule)
        reindex_lost_ranges(lost, data, data_size, &chosen, report);
    // A read that failed looks like the end of the file: what lies after it would be dropped.
    if (data->read_error != 0) return false;
    if (!save_unreached(index_path, chosen, data, data_size, report)) return false;
    if (!replace_index(index_path, chosen, report)) return false;
    report->kept = (int64_t)chosen.size();
    return true;
}

}  // namespace

int repair_copy_file(const std::string& from, const std::string& to) {
    Bytes bytes;
    if (!read_file(from.c_str(), &bytes)) return 0;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok ? 1 : 0;
}

std::string repair_free_copy_name(const std::string& path,
                                  std::initializer_list<const char*> kinds) {
    std::string name;
    RepairReport unused;
    return free_copy_name(path, kinds, &name, &unused) ? name : std::string();
}

int repair_database(const char* index_path, const char* data_path, RepairReport* report) {
    *report = RepairReport();
    for (const std::string& name : {std::string(index_path), std::string(data_path)}) {
        if (present_but_not_regular(name)) {
            report->error = name + " is not a regular file";
            return 0;
        }
    }
    RecoverReport state_report;
    int state = db_recovery_state(index_path, data_path, &state_report);
    // What cannot be told is never repaired: no copy is made, nothing is changed.
    if (state == kRecoverCannotTell) return refuse_untold(index_path, state_report.what, report);
    int index_is = there(index_path);
    if (index_is < 0) return refuse_untold(index_path, untold(index_path), report);
    int data_is = there(data_path);
    if (data_is < 0) return refuse_untold(index_path, untold(data_path), report);
    int was_sound = state == kRecoverNothing ? sound(index_path, data_path) : 0;
    if (was_sound < 0) return refuse_untold(index_path, untold(index_path), report);
    if (state == kRecoverNothing && ((!index_is && !data_is) || was_sound == 1)) {
        report->was_sound = 1;
        report->ok = 1;
        return 1;
    }
    if (!keep_copies(index_path, report)) return 0;
    if (!recover(index_path, data_path, state, state_report, report)) return 0;
    // From here on a look that fails ends the repair with what it changed so far said.
    if (state != kRecoverNothing && !keeps_where_the_pack_put_them(*report)) {
        int now_sound = sound(index_path, data_path);
        if (now_sound < 0) return (report->error = cannot_look_at(index_path)), 0;
        if (now_sound == 1) {
            report->sound_after_recovery = 1;
            report->ok = 1;
            return 1;
        }
    }
    data_is = there(data_path);
    if (data_is < 0) return (report->error = cannot_look_at(data_path)), 0;
    if (data_is == 0) {
        report->error = std::string("the data file ") + data_path +
                        " is missing, so no entry can be checked: put it back and repair again";
        return 0;
    }
    index_is = there(index_path);
    if (index_is < 0) return (report->error = cannot_look_at(index_path)), 0;
    Bytes old_index;
    if (index_is == 1 && !read_file(index_path, &old_index)) {
        report->error = std::string("cannot read the index ") + index_path;
        return 0;
    }
    // The data file is read through the store's window, so that memory stays flat however
    // large it is.
    std::unique_ptr<BulletinReader> data = std::make_unique<BulletinReader>();
    bool ok = bulletin_reader_open(data.get(), data_path).ok() &&
              salvage_into_place(index_path, index_is == 1, old_index, data.get(), report);
    bulletin_reader_close(data.get());
    if (!ok && report->error.empty()) {
        report->error = std::string("cannot read the data file ") + data_path;
    }
    report->ok = ok ? 1 : 0;
    return report->ok;
}

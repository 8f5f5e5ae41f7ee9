// kovchk -R, step 4: the entries salvaged from the nodes of the old index (every node the
// tree reaches, then the live nodes it does not), and the choice among them against the data
// file: the first entry of each key with a whole record, none whose record overlaps a kept one
// (check/repair.h).
//
// Invariants: the old index is only read, as a copy in memory, and no byte of it is trusted:
// a node is read only where it lies whole inside that copy, an entry only through entry_at.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check/repair_parts.h"
#include "store/layout.h"

using namespace repair_part;

namespace {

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

// The node at `position` of the copy: false when it does not lie whole inside it.
bool view_node(const Bytes& file, int64_t position, NodeView* n) {
    return node_view_at(file.data(), (int64_t)file.size(), position, n) == 1;
}

bool is_free_node(const Bytes& file, int64_t position) {
    NodeView n;
    return view_node(file, position, &n) && n.left_child == kFreeMark;
}

// Every key this system makes is text; a byte outside printable ASCII is a key read from
// bytes that were never one (a damaged entry running into the next).
bool printable(const uint8_t* key, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (key[i] <= ' ' || key[i] > '~') return false;
    }
    return true;
}

// The entries at the start of the entry area as far as they are well formed and ascend:
// within `used` when the header can be trusted, else as far as they go and stay inside the
// range the parent gives.  Stale bytes after the last entry (a removal leaves a copy of the
// entries it moved; a split leaves the half it moved out) end the walk, as they repeat, break
// the order or leave the range; a stale tail that does none of these (the newest entries of a
// root leaf, removed) cannot be told from live entries.
NodeRead read_node(const Bytes& file, int64_t position, const KeyRange& range) {
    NodeRead r;
    NodeView node;
    if (!view_node(file, position, &node)) {
        r.header_damaged = r.damaged = true;
        return r;
    }
    r.header_damaged = !node_header_sound(node, position);
    int limit = r.header_damaged ? kEntryAreaSize : node.used;
    const uint8_t* area = node.entries;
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
    int32_t left_child = node.left_child;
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
    NodeView node;
    while (node_fits(file, at) && at != 0 && !free.count(at) && view_node(file, at, &node)) {
        free.insert(at);
        at = node.node_pos;
    }
    return free;
}

}  // namespace

namespace repair_part {

bool in_range(const std::string& key, const KeyRange& range) {
    return (range.above.empty() || key > range.above) && (range.below.empty() || key < range.below);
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

// --- Choosing the entries against the data file ---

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

// How the index is lost outright, if it is; index_there as the caller's look found it.
int index_lost(bool index_there, const Bytes& index) {
    if (!index_there) return kIndexMissing;
    if (index.size() < (size_t)kRootBlockSize) return kIndexTooShort;
    NodeRead root = read_node(index, 0, KeyRange());
    return root.damaged && root.entries.empty() ? kIndexRootUnreadable : kIndexPresent;
}

}  // namespace repair_part

// The structural check walk of an index file (the numbered checks are listed
// in store/check.h).  It reads the whole index into memory on its own,
// independent of the store's cache, and trusts none of its bytes.  The data
// file, which can be far larger, is read through the store's window
// (store/data_file.h), so memory stays flat whatever its size.
#include "store/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/data_file.h"
#include "store/durable.h"
#include "store/invariant.h"
#include "store/layout.h"

namespace {

// The bytes [start, end) of the data file that one entry's record takes.
struct EntryRecord {
    int64_t start;
    int64_t end;
    std::string key;
};

struct CheckWalk {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> seen;  // per node slot: 1 in tree, 2 on free list
    IndexCheckReport* report;
    int allow_duplicates;
    std::string last_key;
    bool have_last_key;
    std::unique_ptr<BulletinReader> data;  // null without the data file
    std::vector<EntryRecord> records;      // the whole records entries point at
};

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void fault(CheckWalk* w, const char* format, ...) {
    IndexCheckReport* r = w->report;
    if (r->fault_count < kCheckMaxFaults) {
        va_list args;
        va_start(args, format);
        vsnprintf(r->faults[r->fault_count], kCheckFaultTextSize, format, args);
        va_end(args);
    }
    r->fault_count++;
    r->ok = 0;
}

int64_t node_slot_count(const CheckWalk* w) {
    if ((int64_t)w->bytes.size() < kRootBlockSize) return 0;
    return ((int64_t)w->bytes.size() - kRootBlockSize) / kNodeSize;
}

// The node at a position the walk has found inside the file (the root's, or node_in_file).
NodeView view_at(const CheckWalk* w, int64_t position) {
    NodeView n{};
    bool inside = node_view_at(w->bytes.data(), (int64_t)w->bytes.size(), position, &n) == 1;
    KOV_INVARIANT(inside);
    (void)inside;
    return n;
}

bool node_in_file(const CheckWalk* w, int64_t position) {
    return is_node_position(position) && position + kNodeSize <= (int64_t)w->bytes.size();
}

int64_t slot_index(int64_t position) {
    return (position - kRootBlockSize) / kNodeSize;
}

// Check 12: the entry's record lies whole inside the data file.
void check_record(CheckWalk* w, int32_t data_offset, const char* key) {
    RecordExtent x;
    switch (bulletin_reader_extent(w->data.get(), data_offset, &x)) {
        case kRecordNoHeader:
            fault(w, "12 key %s: no whole header at data offset %ld", key, (long)data_offset);
            return;
        case kRecordNegativeCount:
            fault(w, "12 key %s: line_count %d below 0", key, x.line_count);
            return;
        case kRecordCutShort:
            fault(w, "12 key %s: line %d of %d missing", key, x.missing_line, x.line_count);
            return;
        case kRecordWhole:
            w->records.push_back({data_offset, x.end, key});
            return;
    }
}

// Counts the whole records back to back in [from, to) that no entry points
// at; what is left over belongs to no whole record (an append cut short).
void count_unreferenced(CheckWalk* w, int64_t from, int64_t to) {
    while (from < to) {
        RecordExtent x;
        if (bulletin_reader_extent(w->data.get(), from, &x) != kRecordWhole || x.end > to) {
            w->report->stray_bytes += to - from;
            return;
        }
        w->report->unreferenced_records++;
        from = x.end;
    }
}

// Check 13, and the records between the ones the entries point at.
void check_record_layout(CheckWalk* w) {
    std::sort(w->records.begin(), w->records.end(),
              [](const EntryRecord& a, const EntryRecord& b) { return a.start < b.start; });
    int64_t covered = 0;  // end of the records seen so far
    const EntryRecord* previous = nullptr;
    for (const EntryRecord& r : w->records) {
        if (r.start < covered) {
            fault(w, "13 the records of keys %s and %s overlap at data offset %ld",
                  previous->key.c_str(), r.key.c_str(), (long)r.start);
        } else {
            count_unreferenced(w, covered, r.start);
        }
        if (r.end > covered) {
            covered = r.end;
            previous = &r;
        }
    }
    int64_t size = bulletin_reader_file_size(w->data.get());
    if (size >= 0) count_unreferenced(w, covered, size);
}

// Checks 4 and 6 for one entry in walk order.
void visit_key(CheckWalk* w, const char* key, int32_t data_offset) {
    w->report->key_count++;
    if (w->have_last_key) {
        int order = strcmp(w->last_key.c_str(), key);
        if (order > 0 || (order == 0 && !w->allow_duplicates)) {
            fault(w, "6 key %s does not ascend after %s", key, w->last_key.c_str());
        }
    }
    w->last_key = key;
    w->have_last_key = true;
    if (w->data) check_record(w, data_offset, key);
}

// Check 4: the entries of one node, or false at the first malformed one.
bool split_entries(CheckWalk* w, const NodeView& n, int64_t position, std::vector<EntryView>* out) {
    if (!node_used_in_bounds(n.used)) {
        fault(w, "4 node %ld: used %d outside 0..%d", (long)position, (int)n.used, kEntryAreaSize);
        return false;
    }
    EntryView e;
    for (int offset = 0; offset < n.used; offset += e.size) {
        if (!entry_at(n.entries, n.used, offset, &e)) {
            fault(w, "4 node %ld: entry at %d malformed", (long)position, offset);
            return false;
        }
        out->push_back(e);
    }
    return true;
}

void walk_node(CheckWalk* w, int64_t position, int depth);

void walk_child(CheckWalk* w, int64_t parent, int32_t child, int depth) {
    if (child == kNoNode) return;
    if (!node_in_file(w, child)) {
        fault(w, "3 node %ld: child %ld is not a node of the file", (long)parent, (long)child);
        return;
    }
    walk_node(w, child, depth + 1);
}

// Check 5: leaf or inner throughout.
void check_node_kind(CheckWalk* w, const NodeView& n, const std::vector<EntryView>& entries,
                     int64_t position) {
    bool leaf = n.left_child == kNoNode;
    for (const EntryView& e : entries) {
        if ((e.child == kNoNode) != leaf) {
            fault(w, "5 node %ld: mixes leaf and inner children", (long)position);
            return;
        }
    }
}

void walk_node(CheckWalk* w, int64_t position, int depth) {
    IndexCheckReport* r = w->report;
    if (depth >= kMaxDepth) {
        fault(w, "7 node %ld: deeper than %d levels", (long)position, kMaxDepth);
        return;
    }
    if (position != 0) {
        int64_t slot = slot_index(position);
        if (w->seen[(size_t)slot]) {
            fault(w, "8 node %ld reached twice", (long)position);
            return;
        }
        w->seen[(size_t)slot] = 1;
    }
    NodeView n = view_at(w, position);
    r->node_count++;
    if (position != 0 && n.node_pos != position) {
        fault(w, "3 node %ld records position %ld", (long)position, (long)n.node_pos);
    }
    if (position != 0 && n.used < kMinFill) r->underfull_nodes++;
    std::vector<EntryView> entries;
    if (!split_entries(w, n, position, &entries)) return;
    check_node_kind(w, n, entries, position);
    if (n.left_child == kNoNode && depth + 1 != r->height) {
        fault(w, "7 leaf %ld at depth %d, height %d", (long)position, depth + 1, r->height);
    }
    if (position == 0 && entries.empty() && n.left_child != kNoNode) {
        fault(w, "9 the root has no entries but a child");
    }
    walk_child(w, position, n.left_child, depth);
    for (const EntryView& e : entries) {
        visit_key(w, e.key, e.data_offset);
        walk_child(w, position, e.child, depth);
    }
}

// Check 10.
void walk_free_list(CheckWalk* w, int32_t head) {
    int32_t position = head;
    while (position != kNoNode) {
        if (!node_in_file(w, position)) {
            fault(w, "10 free list: %ld is not a node of the file", (long)position);
            return;
        }
        uint8_t& mark = w->seen[(size_t)slot_index(position)];
        if (mark == 2) {
            fault(w, "10 free list: %ld appears twice", (long)position);
            return;
        }
        if (mark == 1) fault(w, "10 free list: %ld is also in the tree", (long)position);
        mark = 2;
        w->report->free_nodes++;
        NodeView n = view_at(w, position);
        if (n.left_child != kFreeMark) {
            fault(w, "10 free node %ld: left_child %ld, not -2", (long)position,
                  (long)n.left_child);
        }
        position = n.node_pos;
    }
}

// Check 11.
void count_leaked_nodes(CheckWalk* w) {
    for (size_t i = 0; i < w->seen.size(); i++) {
        if (w->seen[i] != 0) continue;
        w->report->leaked_nodes++;
        fault(w, "11 node %ld is neither in the tree nor free",
              (long)(kRootBlockSize + (int64_t)i * kNodeSize));
    }
}

}  // namespace

int index_check(const char* index_path, const char* data_path, int allow_duplicates,
                IndexCheckReport* report) {
    memset(report, 0, sizeof *report);
    report->ok = 1;
    CheckWalk w;
    w.report = report;
    w.allow_duplicates = allow_duplicates;
    w.have_last_key = false;
    if (!read_whole_file(index_path, &w.bytes).ok() || (int64_t)w.bytes.size() < kRootBlockSize) {
        fault(&w, "1 no root block: the file is missing or shorter than %d bytes", kRootBlockSize);
        return 0;
    }
    if ((w.bytes.size() - kRootBlockSize) % kNodeSize != 0) {
        fault(&w, "1 the file length %ld is not whole nodes", (long)w.bytes.size());
    }
    w.seen.assign((size_t)node_slot_count(&w), 0);
    report->height = get_le16(w.bytes.data() + kHeightOffset);
    if (report->height < 1 || report->height > kMaxDepth) {
        fault(&w, "2 height %d outside 1..%d", report->height, kMaxDepth);
    }
    if (data_path) {
        w.data = std::make_unique<BulletinReader>();
        if (!bulletin_reader_open(w.data.get(), data_path).ok()) {
            fault(&w, "12 the data file %s cannot be opened", data_path);
            w.data.reset();
        }
    }
    walk_node(&w, 0, 0);
    if (w.data) {
        check_record_layout(&w);
        // A read that failed ends the file where it failed: nothing after it was checked.
        if (w.data->read_error != 0) {
            fault(&w, "12 the data file %s cannot be read: %s", data_path,
                  strerror(w.data->read_error));
        }
        bulletin_reader_close(w.data.get());
    }
    walk_free_list(&w, get_le32(w.bytes.data() + kFreeHeadOffset));
    count_leaked_nodes(&w);
    return report->ok;
}

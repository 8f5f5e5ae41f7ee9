// The structural check walk of an index file (the numbered checks are listed
// in store/check.h).  It reads the whole file into memory on its own,
// independent of the store's cache, and trusts none of its bytes.
#include "store/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/bulletin.h"
#include "store/layout.h"

namespace {

struct NodeView {
    int32_t node_pos;
    int16_t used;
    int32_t left_child;
    const uint8_t* entries;
};

// The bytes [start, end) of the data file that one entry's record takes.
struct RecordExtent {
    int64_t start;
    int64_t end;
    std::string key;
};

// What lies at an offset of the data file.
enum class RecordState { kWhole, kNoHeader, kNegativeCount, kCutShort };

struct RecordProbe {
    RecordState state;
    int64_t end;       // kWhole: the offset just after the record's last line feed
    int line_count;    // from the header, when there is one
    int missing_line;  // kCutShort: number of the first line that is not there, from 1
};

struct CheckWalk {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> seen;  // per node slot: 1 in tree, 2 on free list
    IndexCheckReport* report;
    int allow_duplicates;
    std::string last_key;
    bool have_last_key;
    FILE* data;
    std::vector<RecordExtent> records;  // the whole records entries point at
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

NodeView view_at(const CheckWalk* w, int64_t position) {
    const uint8_t* p = w->bytes.data() + position;
    return {get_le32(p + kNodePosOffset), get_le16(p + kNodeUsedOffset),
            get_le32(p + kNodeLeftChildOffset), p + kNodeEntriesOffset};
}

bool node_in_file(const CheckWalk* w, int64_t position) {
    return is_node_position(position) && position + kNodeSize <= (int64_t)w->bytes.size();
}

int64_t slot_index(int64_t position) {
    return (position - kRootBlockSize) / kNodeSize;
}

// A line longer than the readers' buffer is still whole (the reader shows it
// in pieces and packing copies it byte for byte); only a record whose lines
// run out before line_count is cut short.
RecordProbe probe_record(FILE* data, int64_t offset) {
    RecordProbe p = {RecordState::kNoHeader, offset, 0, 0};
    BulletinHeader h;
    if (offset > INT32_MAX || !bulletin_read_header(data, (int32_t)offset, &h)) return p;
    p.line_count = h.line_count;
    if (h.line_count < 0) {
        p.state = RecordState::kNegativeCount;
        return p;
    }
    char line[kBulletinLineBufferSize];
    for (int i = 0; i < h.line_count; i++) {
        int got;
        do {
            got = bulletin_read_line(data, line, (int)sizeof line);
        } while (got > 0 && line[got - 1] != kBulletinLineEnd);
        if (got == 0) {
            p.state = RecordState::kCutShort;
            p.missing_line = i + 1;
            return p;
        }
    }
    p.state = RecordState::kWhole;
    p.end = (int64_t)ftell(data);
    return p;
}

// Check 12: the entry's record lies whole inside the data file.
void check_record(CheckWalk* w, int32_t data_offset, const char* key) {
    RecordProbe p = probe_record(w->data, data_offset);
    switch (p.state) {
        case RecordState::kNoHeader:
            fault(w, "12 key %s: no whole header at data offset %ld", key, (long)data_offset);
            return;
        case RecordState::kNegativeCount:
            fault(w, "12 key %s: line_count %d below 0", key, p.line_count);
            return;
        case RecordState::kCutShort:
            fault(w, "12 key %s: line %d of %d missing", key, p.missing_line, p.line_count);
            return;
        case RecordState::kWhole:
            w->records.push_back({data_offset, p.end, key});
            return;
    }
}

// Counts the whole records back to back in [from, to) that no entry points
// at; what is left over belongs to no whole record (an append cut short).
void count_unreferenced(CheckWalk* w, int64_t from, int64_t to) {
    while (from < to) {
        RecordProbe p = probe_record(w->data, from);
        if (p.state != RecordState::kWhole || p.end > to) {
            w->report->stray_bytes += to - from;
            return;
        }
        w->report->unreferenced_records++;
        from = p.end;
    }
}

// Check 13, and the records between the ones the entries point at.
void check_record_layout(CheckWalk* w) {
    std::sort(w->records.begin(), w->records.end(),
              [](const RecordExtent& a, const RecordExtent& b) { return a.start < b.start; });
    int64_t covered = 0;  // end of the records seen so far
    const RecordExtent* previous = nullptr;
    for (const RecordExtent& r : w->records) {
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
    if (fseek(w->data, 0, SEEK_END) == 0) count_unreferenced(w, covered, (int64_t)ftell(w->data));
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
    if (n.used < 0 || n.used > kEntryAreaSize) {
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

bool read_whole_file(const char* path, std::vector<uint8_t>* bytes) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    fclose(f);
    return true;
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
    w.data = nullptr;
    if (!read_whole_file(index_path, &w.bytes) || (int64_t)w.bytes.size() < kRootBlockSize) {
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
        w.data = fopen(data_path, "rb");
        if (!w.data) fault(&w, "12 the data file %s cannot be opened", data_path);
    }
    walk_node(&w, 0, 0);
    if (w.data) {
        check_record_layout(&w);
        fclose(w.data);
    }
    walk_free_list(&w, get_le32(w.bytes.data() + kFreeHeadOffset));
    count_leaked_nodes(&w);
    return report->ok;
}

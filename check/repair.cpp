// kovchk -R: salvaging the entries of a damaged index, finishing a pack that
// was cut short, and putting a new index in place (check/repair.h).
//
// Invariants: nothing of the old files changes until the new index is whole
// on the disk; the old index is then kept under a hard link before the new
// one replaces it in one rename, so that some index always lies under the
// database's name.  A cut-short pack's records are only ever appended to the
// new data file, in key order, so that a repair cut short in turn can be run
// again from where it stopped; the work file goes last.
#include "check/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "store/index.h"
#include "store/journal.h"
#include "store/layout.h"

namespace {

constexpr int kMaxOldIndexNames = 100;  // .damaged, .damaged.1, ... before giving up

using Bytes = std::vector<uint8_t>;

// One entry as found in a node of the old file, with the rank of the place it
// was found: entries the tree reaches come first, in the tree's own order.
struct Salvaged {
    std::string key;
    int32_t offset;
    int64_t rank;
};

// The bytes [start, end) a whole record takes.
struct Extent {
    int64_t start;
    int64_t end;
};

bool read_file(const char* path, Bytes* out) {
    out->clear();
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The end of the whole record at offset, or -1: a header inside the file, a
// line_count of 0 or more, and that many line feeds after it.
int64_t whole_record_end(const Bytes& data, int64_t offset) {
    if (offset < 0 || offset + kBulletinHeaderSize > (int64_t)data.size()) return -1;
    int16_t count = get_le16(data.data() + offset);
    if (count < 0) return -1;
    int64_t at = offset + kBulletinHeaderSize;
    for (int i = 0; i < count; i++) {
        const void* lf = at < (int64_t)data.size()
                             ? memchr(data.data() + at, kBulletinLineEnd, data.size() - (size_t)at)
                             : nullptr;
        if (!lf) return -1;
        at = (const uint8_t*)lf - data.data() + 1;
    }
    return at;
}

bool same_record(const Bytes& a, int64_t a_at, const Bytes& b, Extent in_b) {
    int64_t a_end = whole_record_end(a, a_at);
    return a_end >= 0 && a_end - a_at == in_b.end - in_b.start &&
           memcmp(a.data() + a_at, b.data() + in_b.start, (size_t)(in_b.end - in_b.start)) == 0;
}

// --- Salvaging the old index ---

struct Salvage {
    const Bytes* file;
    std::set<int64_t> seen;  // node positions already read
    std::vector<Salvaged> entries;
    RepairReport* report;
};

bool node_fits(const Bytes& file, int64_t position) {
    if (position == 0) return file.size() >= (size_t)kRootBlockSize;
    return is_node_position(position) && position + kNodeSize <= (int64_t)file.size();
}

// The entries of the node at position when it is well formed; its children
// (left child first) go to children.  A free node is read only when asked:
// its entries moved elsewhere when it was freed, but a change cut short may
// not have written their new node.
bool read_node(Salvage* s, int64_t position, bool take_free, std::vector<int64_t>* children) {
    const uint8_t* node = s->file->data() + position;
    int16_t used = get_le16(node + kNodeUsedOffset);
    int32_t left_child = get_le32(node + kNodeLeftChildOffset);
    if (left_child == kFreeMark && !take_free) return true;
    if (used < 0 || used > kEntryAreaSize) return false;
    const uint8_t* area = node + kNodeEntriesOffset;
    std::vector<Salvaged> found;
    std::vector<int64_t> below = {left_child};
    for (int at = 0; at < used;) {
        if (used - at < kEntryOverhead + 1) return false;
        const uint8_t* key = area + at + kEntryKeyOffset;
        const void* nul = memchr(key, '\0', (size_t)(used - at - kEntryKeyOffset));
        size_t length = nul ? (size_t)((const uint8_t*)nul - key) : 0;
        if (!nul || length == 0 || length > (size_t)kMaxKeyLength) return false;
        found.push_back(
            {std::string((const char*)key, length), get_le32(area + at + kEntryDataOffset), 0});
        below.push_back(get_le32(area + at + kEntryChildOffset));
        at += (int)length + kEntryOverhead;
    }
    for (Salvaged& e : found) {
        e.rank = (int64_t)s->entries.size();
        s->entries.push_back(e);
    }
    if (left_child != kNoNode && left_child != kFreeMark)
        children->insert(children->end(), below.begin(), below.end());
    return true;
}

void visit(Salvage* s, int64_t position, int depth, bool take_free) {
    if (depth >= kMaxDepth || !node_fits(*s->file, position) || s->seen.count(position)) return;
    bool is_free = get_le32(s->file->data() + position + kNodeLeftChildOffset) == kFreeMark;
    if (is_free && !take_free) return;
    s->seen.insert(position);
    std::vector<int64_t> children;
    if (!read_node(s, position, take_free, &children)) {
        s->report->nodes_malformed++;
        return;
    }
    s->report->nodes_read++;
    for (int64_t child : children) {
        if (child != 0) visit(s, child, depth + 1, take_free);
    }
}

// The tree as far as it reaches, then every live node it does not reach,
// then the free nodes, so that an entry found twice is taken from the tree.
std::vector<Salvaged> salvage_entries(const Bytes& file, RepairReport* report) {
    Salvage s{&file, {}, {}, report};
    visit(&s, 0, 0, false);
    for (bool take_free : {false, true}) {
        for (int64_t at = kRootBlockSize; at + kNodeSize <= (int64_t)file.size(); at += kNodeSize) {
            visit(&s, at, 0, take_free);
        }
    }
    report->entries_found = (int64_t)s.entries.size();
    return s.entries;
}

std::map<std::string, std::vector<Salvaged>> by_key(const std::vector<Salvaged>& entries) {
    std::map<std::string, std::vector<Salvaged>> keys;
    for (const Salvaged& e : entries) keys[e.key].push_back(e);
    return keys;
}

void note(RepairReport* report, const std::string& key, const char* why) {
    if ((int)report->notes.size() < kRepairMaxNotes) report->notes.push_back(key + ": " + why);
}

// --- Choosing the entries against one data file ---

using Chosen = std::map<std::string, int32_t>;

// Per key the first entry with a whole record; then, in the order the tree
// gave them, each record that overlaps none kept before it.
Chosen choose_entries(const std::vector<Salvaged>& entries, const Bytes& data,
                      RepairReport* report) {
    std::vector<Salvaged> firsts;
    for (const auto& k : by_key(entries)) {
        const Salvaged* pick = nullptr;
        for (const Salvaged& e : k.second) {
            if (whole_record_end(data, e.offset) >= 0) {
                pick = &e;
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
    }
    std::sort(firsts.begin(), firsts.end(),
              [](const Salvaged& a, const Salvaged& b) { return a.rank < b.rank; });
    std::map<int64_t, int64_t> taken;  // start -> end of the records kept
    Chosen chosen;
    for (const Salvaged& e : firsts) {
        int64_t end = whole_record_end(data, e.offset);
        auto after = taken.lower_bound(e.offset);
        bool overlaps = (after != taken.end() && after->first < end) ||
                        (after != taken.begin() && std::prev(after)->second > e.offset);
        if (overlaps) {
            report->dropped_overlapping++;
            note(report, e.key, "its record overlaps another bulletin's");
            continue;
        }
        taken[e.offset] = end;
        chosen[e.key] = e.offset;
    }
    return chosen;
}

// --- Finishing a pack that was cut short ---

// The whole records of the new data file, back to back from its start; what
// follows the last of them is an append cut short.
std::vector<Extent> copied_records(const Bytes& data) {
    std::vector<Extent> records;
    int64_t at = 0;
    for (;;) {
        int64_t end = whole_record_end(data, at);
        if (end < 0) return records;
        records.push_back({at, end});
        at = end;
    }
}

struct PackState {
    const Bytes* work;           // the old data file
    const Bytes* data;           // the new one, as far as the pack wrote it
    std::vector<Extent> copied;  // its whole records, in key order
    size_t next = 0;             // the first copied record no key has claimed yet
    Bytes appended;              // records still to be copied from the work file
    Chosen chosen;
};

// The copied record of a key.  The pack copied the keys in ascending order,
// so it is the first record no key has claimed yet when one of the key's
// entries points at it or its record in the work file is the same; a key
// that no node holds any more may have left a record between, so further on
// only the same bytes count.
bool claim_copy(PackState* p, const std::vector<Salvaged>& entries, int32_t* offset) {
    for (size_t i = p->next; i < p->copied.size(); i++) {
        const Extent& r = p->copied[i];
        bool match = false;
        for (const Salvaged& e : entries) {
            match = match || (i == p->next && e.offset == r.start) ||
                    same_record(*p->work, e.offset, *p->data, r);
        }
        if (!match) continue;
        p->next = i + 1;
        *offset = (int32_t)r.start;
        return true;
    }
    return false;
}

void copy_from_work_file(PackState* p, const Salvaged& old, int32_t* offset) {
    int64_t end = whole_record_end(*p->work, old.offset);
    int64_t base = p->copied.empty() ? 0 : p->copied.back().end;
    *offset = (int32_t)(base + (int64_t)p->appended.size());
    p->appended.insert(p->appended.end(), p->work->begin() + old.offset, p->work->begin() + end);
}

// Keys in ascending order, as the pack took them: a key whose record the pack
// already copied gets the copy; the others get a copy made now.
bool finish_pack(PackState* p, const std::vector<Salvaged>& entries, RepairReport* report) {
    for (const auto& k : by_key(entries)) {
        const Salvaged* old = nullptr;
        for (const Salvaged& e : k.second) {
            if (whole_record_end(*p->work, e.offset) >= 0) {
                old = &e;
                break;
            }
        }
        int32_t offset;
        if (claim_copy(p, k.second, &offset)) {
            p->chosen[k.first] = offset;
        } else if (old) {
            copy_from_work_file(p, *old, &offset);
            p->chosen[k.first] = offset;
            report->copied_from_work_file++;
        } else {
            report->dropped_not_whole++;
            note(report, k.first, "no whole record in either data file");
            continue;
        }
        report->dropped_duplicates += (int64_t)k.second.size() - 1;
    }
    // Every record the pack copied belongs to a key of this index; otherwise
    // the work file is some other database's.
    return p->next == p->copied.size();
}

// The new data file: its whole records, then the ones copied now.
bool write_finished_data(const char* data_path, const PackState& p, std::string* error) {
    int64_t keep = p.copied.empty() ? 0 : p.copied.back().end;
    int fd = open(data_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && ftruncate(fd, (off_t)keep) == 0;
    size_t done = 0;
    while (ok && done < p.appended.size()) {
        ssize_t n = pwrite(fd, p.appended.data() + done, p.appended.size() - done,
                           (off_t)(keep + (int64_t)done));
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    ok = ok && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) *error = std::string("cannot write the data file ") + data_path;
    return ok;
}

// --- Putting the new index in place ---

bool sync_file(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Built through the store's own insertion, in key order.
bool write_new_index(const std::string& path, const Chosen& chosen) {
    unlink(path.c_str());  // index_create keeps a file that already holds an index
    IndexFile ix;
    index_create(path.c_str(), &ix, 0);
    for (const auto& c : chosen) {
        IndexEntry entry;
        index_entry_set(&entry, c.first.c_str(), c.second);
        if (index_insert(&entry, &ix) != kIndexOk) {
            index_close(&ix);
            return false;
        }
    }
    index_close(&ix);
    return sync_file(path, O_RDONLY);
}

std::string free_old_index_name(const std::string& index_path) {
    std::string base = index_path + kRepairOldIndexSuffix;
    if (!exists(base)) return base;
    for (int i = 1; i < kMaxOldIndexNames; i++) {
        std::string name = base + "." + std::to_string(i);
        if (!exists(name)) return name;
    }
    return "";
}

bool replace_index(const std::string& index_path, const std::string& new_path,
                   RepairReport* report) {
    if (exists(index_path)) {
        report->old_index_name = free_old_index_name(index_path);
        if (report->old_index_name.empty() ||
            link(index_path.c_str(), report->old_index_name.c_str()) != 0) {
            report->error = "cannot keep the old index beside the new one";
            return false;
        }
    }
    if (rename(new_path.c_str(), index_path.c_str()) != 0) {
        report->error = "cannot move the new index into place";
        return false;
    }
    return sync_file(directory_of(index_path), O_RDONLY | O_DIRECTORY);
}

}  // namespace

int repair_database(const char* index_path, const char* data_path, const char* work_path,
                    RepairReport* report) {
    *report = RepairReport();
    report->rolled_back = journal_rollback(index_path);
    if (report->rolled_back < 0) {
        report->error = "cannot roll back the journal of the change that was cut short";
        return 0;
    }
    Bytes old_index, data, work;
    read_file(index_path, &old_index);
    read_file(data_path, &data);
    std::vector<Salvaged> entries = salvage_entries(old_index, report);
    Chosen chosen;
    PackState pack;
    bool pack_cut_short = work_path && read_file(work_path, &work);
    if (pack_cut_short) {
        pack.work = &work;
        pack.data = &data;
        pack.copied = copied_records(data);
        if (!finish_pack(&pack, entries, report)) {
            report->error = std::string("the work file ") + work_path +
                            " holds no pack of this database; move it away and repair again";
            return 0;
        }
        if (!write_finished_data(data_path, pack, &report->error)) return 0;
        chosen = pack.chosen;
    } else {
        chosen = choose_entries(entries, data, report);
    }
    std::string new_path = std::string(index_path) + kRepairNewIndexSuffix;
    if (!write_new_index(new_path, chosen)) {
        report->error = "cannot build the new index " + new_path;
        return 0;
    }
    if (!replace_index(index_path, new_path, report)) return 0;
    if (pack_cut_short) {
        unlink(work_path);
        report->pack_finished = 1;
    }
    report->kept = (int64_t)chosen.size();
    report->ok = 1;
    return 1;
}

// The workloads on the bulletin store, each doing what the programs do:
// the import inserts each key before writing its record, the walks read every
// header as the reading loop does, the deletion and the pack walk with
// index_next and delete (or re-point in place) the entry just returned.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench.h"
#include "store/index.h"

namespace bench {

namespace {

constexpr int kNoDuplicates = 0;
constexpr char kWorkName[] = "kov_dat.bak";

std::string index_path(const Fixture& f) {
    return f.dir + kIndexName;
}

void entry_for(int64_t number, int32_t offset, IndexEntry* entry) {
    char key[kKeySize];
    bulletin_key(number, key);
    index_entry_set(entry, key, offset);
}

int64_t number_of(const IndexEntry& entry) {
    return atoll(entry.key) - kFirstKey;
}

void ours_import(const Fixture& f) {
    DataWriter* data = data_open_append(data_path(f));
    IndexFile ix;
    if (!index_create(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
    for (int64_t i = 0; i < f.count; i++) {
        IndexEntry entry;
        entry_for(i, data_end_offset(data), &entry);
        if (!index_insert(&entry, &ix).ok()) fail("insert refused", entry.key);
        data_write(data, i);
    }
    data_close(data);
    if (!index_close(&ix).ok()) abort();
}

void ours_walk(const Fixture& f) {
    IndexFile ix;
    IndexEntry entry;
    if (!index_open(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
    DataReader* data = data_open_read(data_path(f));
    int64_t seen = 0;
    if (!index_first(&ix).ok()) abort();
    while (index_next(&entry, &ix).ok()) seen += data_read_header(data, entry.data_offset) > 0;
    if (!index_last(&ix).ok()) abort();
    while (index_prev(&entry, &ix).ok()) seen += data_read_header(data, entry.data_offset) > 0;
    data_close(data);
    if (!index_close(&ix).ok()) abort();
    if (seen != 2 * (int64_t)f.count) fail("walk", "missed bulletins");
}

void ours_find(const Fixture& f, const std::vector<int>& numbers) {
    IndexFile ix;
    if (!index_open(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
    for (int n : numbers) {
        IndexEntry entry;
        entry_for(n, 0, &entry);
        if (!index_find(&entry, &ix).ok()) fail("find", entry.key);
    }
    if (!index_close(&ix).ok()) abort();
}

// kovdelp -K: every key is visited; the old ones are deleted on the way.
void delete_while_walking(const Fixture& f, bool (*doomed)(int64_t number, int count)) {
    IndexFile ix;
    IndexEntry entry;
    if (!index_open(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
    if (!index_first(&ix).ok()) abort();
    while (index_next(&entry, &ix).ok()) {
        if (!doomed(number_of(entry), f.count)) continue;
        if (!index_delete(&entry, &ix).ok()) fail("delete", entry.key);
    }
    if (!index_close(&ix).ok()) abort();
}

bool in_older_half(int64_t number, int count) {
    return number < count / 2;
}
bool every_third(int64_t number, int) {
    return number % 3 == 0;
}

void ours_delete_half(const Fixture& f) {
    delete_while_walking(f, in_older_half);
}
void ours_delete_thirds(const Fixture& f) {
    delete_while_walking(f, every_third);
}

// kovdelp -P: the old data file moved aside, every live record copied in key
// order, each entry deleted and inserted again with its new offset, and the
// new files synced before the work file goes.
void ours_pack(const Fixture& f) {
    std::string work = f.dir + kWorkName;
    IndexFile ix;
    IndexEntry entry;
    if (!index_open(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
    if (!index_first(&ix).ok()) abort();
    if (rename(data_path(f).c_str(), work.c_str()) != 0) fail("cannot move", work);
    DataReader* from = data_open_read(work);
    DataWriter* to = data_open_append(data_path(f));
    while (index_next(&entry, &ix).ok()) {
        // As kovdelp -P: the entry takes its new offset where it stands.
        entry.data_offset = data_copy_record(from, entry.data_offset, to);
        if (!index_repoint(&entry, &ix).ok()) abort();
    }
    data_close(from);
    data_sync(to);
    data_close(to);
    if (!index_close(&ix).ok()) abort();
    FILE* idx = fopen(index_path(f).c_str(), "rb");
    if (!idx || fsync(fileno(idx)) != 0) fail("cannot sync", index_path(f));
    fclose(idx);
    unlink(work.c_str());
}

// The door's posting: the record appended and synced, then the index opened
// for the one key and closed again.
void ours_post(const Fixture& f, int64_t first, int cycles) {
    for (int64_t i = first; i < first + cycles; i++) {
        DataWriter* data = data_open_append(data_path(f));
        int32_t offset = data_append(data, i);
        data_sync(data);
        data_close(data);
        IndexFile ix;
        IndexEntry entry;
        if (!index_open(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
        entry_for(i, offset, &entry);
        if (!index_insert(&entry, &ix).ok()) fail("insert refused", entry.key);
        if (!index_close(&ix).ok()) abort();
    }
}

int64_t ours_key_count(const Fixture& f) {
    IndexFile ix;
    IndexEntry entry;
    if (!index_open(index_path(f).c_str(), &ix, kNoDuplicates).ok()) abort();
    int64_t n = 0;
    while (index_next(&entry, &ix).ok()) n++;
    if (!index_close(&ix).ok()) abort();
    return n;
}

}  // namespace

const StoreBench ours_bench = {"kov",     ours_import,      ours_walk,
                               ours_find, ours_delete_half, ours_delete_thirds,
                               ours_pack, ours_post,        ours_key_count};

}  // namespace bench

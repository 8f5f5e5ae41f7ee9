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
    index_create(index_path(f).c_str(), &ix, kNoDuplicates);
    for (int64_t i = 0; i < f.count; i++) {
        IndexEntry entry;
        entry_for(i, data_end_offset(data), &entry);
        if (index_insert(&entry, &ix) != 1) fail("insert refused", entry.key);
        data_write(data, i);
    }
    data_close(data);
    index_close(&ix);
}

void ours_walk(const Fixture& f) {
    IndexFile ix;
    IndexEntry entry;
    index_open(index_path(f).c_str(), &ix, kNoDuplicates);
    DataReader* data = data_open_read(data_path(f));
    int64_t seen = 0;
    index_first(&ix);
    while (index_next(&entry, &ix) == 1) seen += data_read_header(data, entry.data_offset) > 0;
    index_last(&ix);
    while (index_prev(&entry, &ix) == 1) seen += data_read_header(data, entry.data_offset) > 0;
    data_close(data);
    index_close(&ix);
    if (seen != 2 * (int64_t)f.count) fail("walk", "missed bulletins");
}

void ours_find(const Fixture& f, const std::vector<int>& numbers) {
    IndexFile ix;
    index_open(index_path(f).c_str(), &ix, kNoDuplicates);
    for (int n : numbers) {
        IndexEntry entry;
        entry_for(n, 0, &entry);
        if (index_find(&entry, &ix) != 1) fail("find", entry.key);
    }
    index_close(&ix);
}

// kovdelp -K: every key is visited; the old ones are deleted on the way.
void delete_while_walking(const Fixture& f, bool (*doomed)(int64_t number, int count)) {
    IndexFile ix;
    IndexEntry entry;
    index_open(index_path(f).c_str(), &ix, kNoDuplicates);
    index_first(&ix);
    while (index_next(&entry, &ix) == 1) {
        if (!doomed(number_of(entry), f.count)) continue;
        if (index_delete(&entry, &ix) != 1) fail("delete", entry.key);
    }
    index_close(&ix);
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
    index_open(index_path(f).c_str(), &ix, kNoDuplicates);
    index_first(&ix);
    if (rename(data_path(f).c_str(), work.c_str()) != 0) fail("cannot move", work);
    DataReader* from = data_open_read(work);
    DataWriter* to = data_open_append(data_path(f));
    while (index_next(&entry, &ix) == 1) {
        // As kovdelp -P: the entry takes its new offset where it stands.
        entry.data_offset = data_copy_record(from, entry.data_offset, to);
        index_repoint(&entry, &ix);
    }
    data_close(from);
    data_sync(to);
    data_close(to);
    index_close(&ix);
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
        index_open(index_path(f).c_str(), &ix, kNoDuplicates);
        entry_for(i, offset, &entry);
        if (index_insert(&entry, &ix) != 1) fail("insert refused", entry.key);
        index_close(&ix);
    }
}

int64_t ours_key_count(const Fixture& f) {
    IndexFile ix;
    IndexEntry entry;
    index_open(index_path(f).c_str(), &ix, kNoDuplicates);
    int64_t n = 0;
    while (index_next(&entry, &ix) == 1) n++;
    index_close(&ix);
    return n;
}

}  // namespace

const StoreBench ours_bench = {"kov",     ours_import,      ours_walk,
                               ours_find, ours_delete_half, ours_delete_thirds,
                               ours_pack, ours_post,        ours_key_count};

}  // namespace bench

// The database image the data-file targets share.  Input: byte 0 gives the
// number of index entries (0..15), then 4 bytes per entry (little-endian; the
// data offset, folded into the data file's size plus a little), then the data
// file's bytes.  The index is made through the store itself, so only the data
// file is hostile; the offsets may point anywhere, also into the middle of a
// record or at the same record twice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "store/index.h"
#include "store/layout.h"
#include "tests/support/record_oracle.h"

namespace fuzz {

constexpr int kMaxEntries = 15;
constexpr int kOffsetSlack = 16;  // offsets may lie a little past the end of the file

struct FuzzEntry {
    std::string key;
    int32_t offset;
};

struct FuzzDatabase {
    std::vector<FuzzEntry> entries;  // in key order
    std::string data;                // the data file's bytes
};

// Splits the input; false when it is too short for its own entry count.
inline bool parse_database(const uint8_t* in, size_t size, FuzzDatabase* db) {
    if (size < 1) return false;
    size_t count = in[0] % (kMaxEntries + 1);
    if (size < 1 + 4 * count) return false;
    const uint8_t* image = in + 1 + 4 * count;
    db->data.assign((const char*)image, size - 1 - 4 * count);
    uint32_t range = (uint32_t)db->data.size() + kOffsetSlack;
    db->entries.clear();
    for (size_t i = 0; i < count; i++) {
        uint32_t raw = (uint32_t)get_le32(in + 1 + 4 * i);
        char key[kKeyBufferSize];
        snprintf(key, sizeof key, "17000000%02u", (unsigned)i);
        db->entries.push_back({key, (int32_t)(raw % range)});
    }
    return true;
}

// Writes the data file and an index holding the entries.
inline void write_database(const FuzzDatabase& db, const std::string& data_path,
                           const std::string& index_path) {
    write_file(data_path, (const uint8_t*)db.data.data(), db.data.size());
    // index_create keeps an index that is already whole.
    unlink(index_path.c_str());
    IndexFile ix;
    if (!index_create(index_path.c_str(), &ix, 0).ok()) abort();
    for (const FuzzEntry& e : db.entries) {
        IndexEntry entry;
        index_entry_set(&entry, e.key.c_str(), e.offset);
        if (!index_insert(&entry, &ix).ok()) abort();
    }
    if (!index_close(&ix).ok()) abort();
}

// The record at `offset` as a reader that trusts nothing finds it: the tests' own reading.
inline std::string whole_record(const std::string& data, int64_t offset, bool* whole) {
    return kovtest::record_bytes(data, offset, whole);
}

}  // namespace fuzz

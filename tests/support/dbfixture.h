// Small bulletin databases for tests, built through the store's own API: the
// data file with bulletin_append, the index with index_create and
// index_insert. A bulletin marked not indexed is written to the data file
// without an index entry, as a killed or deleted one is left behind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovtest {

struct FixtureBulletin {
    std::string key;                 // decimal posting time, the index key
    std::vector<std::string> lines;  // text lines, without their line feeds
    bool indexed = true;             // false: record only, no index entry
    std::string title = "Title";
    std::string author = "Author";
};

// (key, data_offset) pairs in index order.
using IndexEntries = std::vector<std::pair<std::string, int32_t>>;

struct FixtureDatabase {
    std::vector<int32_t> offsets;  // record offset of each bulletin, in the order given
    IndexEntries entries;          // what was inserted into the index, in key order
};

// Appends the bulletins, in the order given, to the data file at data_path
// (created when missing) and creates the index at index_path with an entry
// for each indexed one.
FixtureDatabase write_database(const std::string& data_path, const std::string& index_path,
                               const std::vector<FixtureBulletin>& bulletins);

// Creates the index at path holding exactly these entries (any order).
void write_index(const std::string& path, const IndexEntries& entries);

// Every (key, data_offset) of the index at path, by a forward walk.
IndexEntries read_index(const std::string& path);

// The bytes of one record as the writers lay it out.
std::string record_bytes(const FixtureBulletin& bulletin);

// The key of a posting time.
std::string key_of(long long seconds);

}  // namespace kovtest

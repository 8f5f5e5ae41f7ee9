// Test databases through the store's API; see dbfixture.h.
#include "tests/support/dbfixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/bulletin.h"
#include "store/index.h"
#include "tests/support/stdio_records.h"

namespace kovtest {

namespace {

// Builds test bulletin databases and reads their indexes back. Each bulletin becomes a header plus
// text lines appended to the data file, and the offset reported for it is paired with its key for
// the index. The index is written in one pass after the data file is closed, then walked again to
// give the entries returned.
BulletinHeader header_of(const FixtureBulletin& b) {
    BulletinHeader h;
    bulletin_header_clear(&h);
    bulletin_set_title(&h, b.title.c_str());
    bulletin_set_author(&h, b.author.c_str());
    h.line_count = (int16_t)b.lines.size();
    return h;
}

}  // namespace

FixtureDatabase write_database(const std::string& data_path, const std::string& index_path,
                               const std::vector<FixtureBulletin>& bulletins) {
    FixtureDatabase db;
    FILE* data = bulletin_open_append(data_path.c_str());
    IndexEntries to_index;
    for (const FixtureBulletin& b : bulletins) {
        BulletinHeader h = header_of(b);
        std::vector<const char*> lines;
        for (const std::string& line : b.lines) lines.push_back(line.c_str());
        // Stays -1 when the data file could not be opened, so offsets still holds one element per
        // bulletin.
        int32_t offset = -1;
        if (data) bulletin_append(data, &h, lines.data(), (int)lines.size(), &offset);
        db.offsets.push_back(offset);
        if (b.indexed) to_index.emplace_back(b.key, offset);
    }
    if (data) fclose(data);
    write_index(index_path, to_index);
    // Read back rather than copied from to_index, so the result has index order and no repeated
    // key.
    db.entries = read_index(index_path);
    return db;
}

void write_index(const std::string& path, const IndexEntries& entries) {
    IndexFile ix;
    if (!index_create(path.c_str(), &ix, 0).ok()) abort();
    for (const auto& e : entries) {
        IndexEntry entry;
        index_entry_set(&entry, e.first.c_str(), e.second);
        // A key given twice stays once, as the index refuses the second.
        if (index_insert(&entry, &ix).code == StoreCode::kDamaged) abort();
    }
    if (!index_close(&ix).ok()) abort();
}

IndexEntries read_index(const std::string& path) {
    IndexEntries out;
    // A missing index gives an empty result; without this probe the failed open below would abort.
    FILE* probe = fopen(path.c_str(), "rb");
    if (!probe) return out;
    fclose(probe);
    IndexFile ix;
    IndexEntry entry;
    if (!index_open(path.c_str(), &ix, 0).ok()) abort();
    StoreStatus stepped;
    while ((stepped = index_next(&entry, &ix)).ok()) out.emplace_back(entry.key, entry.data_offset);
    // Only kEnd is a normal finish; another code means the walk broke off early.
    if (stepped.code != StoreCode::kEnd || !index_close(&ix).ok()) abort();
    return out;
}

std::string record_bytes(const FixtureBulletin& bulletin) {
    BulletinHeader h = header_of(bulletin);
    uint8_t raw[kBulletinHeaderSize];
    bulletin_header_encode(&h, raw);
    // The explicit length keeps zero bytes in the header from cutting the string short.
    std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
    // Lines "ab" and "" add "ab\n\n".
    for (const std::string& line : bulletin.lines) bytes += line + "\n";
    return bytes;
}

std::string key_of(long long seconds) {
    return std::to_string(seconds);
}

}  // namespace kovtest

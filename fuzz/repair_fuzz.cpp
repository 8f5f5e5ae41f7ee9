// libFuzzer target: kovchk -R's repair over a damaged index beside a data file of known
// records.  Input: byte 0 gives the number of records (0..127, enough for a tree of two
// levels), byte 1 how the index is made, byte 2 where it is cut, then the damage:
//   byte 1 bit 0 set:   the store's own index of the records, the rest of the input XORed
//                       onto it from its start (so that most inputs are a sound tree with a
//                       few bytes changed, as a bad sector leaves it);
//   byte 1 bit 0 clear: the rest of the input is the index file itself.
//   byte 2 above 0:     the index is then cut to byte2/256 of its length.
// After the repair the database is sound when it says so and, when the repair changed it,
// every record of the data file is reached by an entry of the new index or is in the file of
// saved records: nothing whole is lost without a copy.  A damaged index inside the repair ends
// it through its exit, which the fuzzer takes for a finding.
//
// The files live in a directory made with mkdtemp under /tmp and emptied before each input.
// fuzz-libs: kov_check kov_store
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "check/repair.h"
#include "fuzz/fuzz_support.h"
#include "store/bulletin.h"
#include "store/check.h"
#include "store/index.h"
#include "store/store_io.h"

namespace {

constexpr int kMaxRecords = 128;
constexpr int kHeaderBytes = 3;
constexpr long long kFirstKey = 1700000000;

std::string g_dir;

std::string file(const char* name) {
    return g_dir + "/" + name;
}

// Every file an earlier input left: copies, saved records, work files.
void empty_directory() {
    DIR* d = opendir(g_dir.c_str());
    if (!d) abort();
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") unlink((g_dir + "/" + name).c_str());
    }
    closedir(d);
}

void remove_directory() {
    empty_directory();
    rmdir(g_dir.c_str());
}

void init_once() {
    if (!g_dir.empty()) return;
    char path[] = "/tmp/kov_repair_fuzz.XXXXXX";
    if (!mkdtemp(path)) abort();
    g_dir = path;
    atexit(remove_directory);
}

// The data file: `count` records of known titles and lines, back to back, and the store's own
// index of them.  Their offsets.
std::vector<int64_t> write_records(int count) {
    std::string bytes;
    std::vector<int64_t> offsets;
    IndexFile ix;
    if (!index_create(file("KOV.idx").c_str(), &ix, 0).ok()) abort();
    for (int i = 0; i < count; i++) {
        BulletinHeader h;
        bulletin_header_clear(&h);
        h.line_count = (int16_t)(i % 4);
        bulletin_set_title(&h, ("Bulletin " + std::to_string(i)).c_str());
        bulletin_set_author(&h, "Sysop");
        uint8_t header[kBulletinHeaderSize];
        bulletin_header_encode(&h, header);
        offsets.push_back((int64_t)bytes.size());
        IndexEntry entry;
        index_entry_set(&entry, std::to_string(kFirstKey + i).c_str(), (int32_t)bytes.size());
        if (!index_insert(&entry, &ix).ok()) abort();
        bytes.append((const char*)header, sizeof header);
        for (int j = 0; j < h.line_count; j++) bytes += "line " + std::to_string(j) + "\n";
    }
    if (!index_close(&ix).ok()) abort();
    fuzz::write_file(file("KOV.dat"), (const uint8_t*)bytes.data(), bytes.size());
    return offsets;
}

void make_index(const uint8_t* data, size_t size) {
    std::string idx = fuzz::read_file(file("KOV.idx"));
    const uint8_t* damage = data + kHeaderBytes;
    size_t damage_size = size - kHeaderBytes;
    if (data[1] & 1) {
        for (size_t i = 0; i < damage_size && i < idx.size(); i++) idx[i] ^= (char)damage[i];
    } else {
        idx.assign((const char*)damage, damage_size);
    }
    if (data[2] > 0) idx.resize(idx.size() * data[2] / 256);
    fuzz::write_file(file("KOV.idx"), (const uint8_t*)idx.data(), idx.size());
}

void expect_nothing_lost(const std::vector<int64_t>& offsets, const RepairReport& report) {
    std::set<int64_t> reached;
    IndexFile ix;
    if (!index_open(file("KOV.idx").c_str(), &ix, 0).ok()) abort();
    IndexEntry e;
    while (index_next(&e, &ix).ok()) reached.insert(e.data_offset);
    if (!index_close(&ix).ok()) abort();
    std::string saved = report.saved_file.empty() ? "" : fuzz::read_file(report.saved_file);
    for (int64_t at : offsets) {
        if (reached.count(at)) continue;
        std::string mark = ", at offset " + std::to_string(at) + " of the data file\n";
        if (saved.find(mark) == std::string::npos) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < (size_t)kHeaderBytes) return 0;
    init_once();
    empty_directory();
    std::vector<int64_t> offsets = write_records(data[0] % kMaxRecords);
    make_index(data, size);
    RepairReport report;
    if (repair_database(file("KOV.idx").c_str(), file("KOV.dat").c_str(), &report) != 1) {
        return 0;  // refused or failed: its copies are kept and nothing else counts
    }
    IndexCheckReport check;
    if (index_check(file("KOV.idx").c_str(), file("KOV.dat").c_str(), 0, &check) != 1) abort();
    // A database that passes the check is left as it is: a record no entry reaches there is
    // one killed since the last pack, as far as anything can tell.
    if (!report.was_sound) expect_nothing_lost(offsets, report);
    return 0;
}

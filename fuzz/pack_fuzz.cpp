// libFuzzer target: kovdelp's pack over a hostile data file (layout in
// fuzz/fuzz_database.h).  The pack must end normally, never through the exit
// of a damaged index; afterwards the index holds exactly the entries whose records were
// whole, each pointing at a byte-for-byte copy of its record, in key order
// and back to back, and the store's check walk finds nothing wrong but the
// header-alone records a negative line count gives.
// fuzz-libs: kov_maint kov_store
#include <cstring>

#include "fuzz/fuzz_database.h"
#include "maint/maint.h"
#include "store/check.h"
#include "store/store_io.h"

namespace {

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::quiet_stdout();
    // A damaged index ends the program through its exit, which the fuzzer takes for a finding.
    maint.data_file_name = fuzz::scratch_file("KOV.dat");
    maint.index_file_name = fuzz::scratch_file("KOV.idx");
}

bool only_negative_count_faults(const IndexCheckReport& r) {
    for (int i = 0; i < r.fault_count && i < kCheckMaxFaults; i++) {
        if (!strstr(r.faults[i], "below 0")) return false;
    }
    return r.fault_count <= kCheckMaxFaults;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzDatabase db;
    if (!fuzz::parse_database(data, size, &db)) return 0;
    setup_once();
    fuzz::write_database(db, maint.data_file_name, maint.index_file_name);
    // The pack's work file lies in the current directory; the fuzzer's own
    // paths may be relative to the one it was started in.
    static char started_in[4096];
    if (!getcwd(started_in, sizeof started_in)) abort();
    if (chdir(fuzz::scratch_dir().c_str()) != 0) abort();
    pack_data_file();
    if (access("kov_dat.bak", F_OK) == 0) abort();  // the work file is gone
    if (chdir(started_in) != 0) abort();

    std::string expected;
    std::vector<std::string> kept;
    for (const fuzz::FuzzEntry& e : db.entries) {
        bool whole;
        std::string record = fuzz::whole_record(db.data, e.offset, &whole);
        if (!whole) continue;
        expected += record;
        kept.push_back(e.key);
    }
    if (fuzz::read_file(maint.data_file_name) != expected) abort();
    IndexFile ix;
    if (!index_open(maint.index_file_name.c_str(), &ix, 0).ok()) abort();
    IndexEntry entry;
    size_t i = 0;
    while (index_next(&entry, &ix).ok()) {
        if (i >= kept.size() || kept[i] != entry.key) abort();
        i++;
    }
    if (!index_close(&ix).ok()) abort();
    if (i != kept.size()) abort();
    static IndexCheckReport report;
    index_check(maint.index_file_name.c_str(), maint.data_file_name.c_str(), 0, &report);
    if (!report.ok && !only_negative_count_faults(report)) abort();
    return 0;
}

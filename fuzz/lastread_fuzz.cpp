// libFuzzer target: arbitrary bytes as the last-read file.  Whatever it holds, the check,
// a lookup and a move of a place end cleanly; a repair that takes the file leaves a table the
// check finds sound, holding as many places as the repair said; a repair that refuses the file
// as no table leaves its bytes as they were; and a place moved is found again, never behind
// the key it was moved to.
// fuzz-libs: kov_store
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "store/lastread.h"

namespace {

constexpr char kName[] = "Ann Reader";
constexpr char kKey[] = "1700000000";

std::string read_back(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::scratch_file("KOV.lrd");
    fuzz::write_file(path, data, size);
    LastReadReport report;
    StoreStatus checked = last_read_check(path.c_str(), &report);
    if (!checked.ok() && checked.code != StoreCode::kFailed) abort();
    char key[kLastReadKeySize + 1] = "";
    StoreStatus got = last_read_get(path.c_str(), kName, key, sizeof key);
    if (got.ok() && key[0] != '\0' && !last_read_key_well_formed(key)) abort();

    StoreStatus rebuilt = last_read_repair(path.c_str(), &report);
    if (rebuilt.code == StoreCode::kRefused) {
        if (read_back(path) != std::string((const char*)data, size)) abort();
        return 0;
    }
    if (rebuilt.ok() && size > 0) {
        LastReadReport after;
        if (!last_read_check(path.c_str(), &after).ok() || after.damaged != 0 ||
            after.places != report.places)
            abort();
    }
    if (last_read_advance(path.c_str(), kName, kKey).ok()) {
        if (!last_read_get(path.c_str(), kName, key, sizeof key).ok() || key[0] == '\0') abort();
        if (strcmp(key, kKey) < 0 || strlen(key) != strlen(kKey)) abort();
    }
    return 0;
}

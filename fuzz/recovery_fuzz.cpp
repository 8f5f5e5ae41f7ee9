// libFuzzer target: what a dead writer may leave, made hostile: a journal of the index and a
// pack record of any bytes beside a small sound database, then the recovery a writer runs
// at the lock.  Recovery must never end through a fatal exit; when it refuses (untrusted,
// or cannot tell) every file is as it was; a rollback never makes the index longer; and
// whatever it did, no journal is left under its own name.
//
// Input: byte 0 holds flags (bit 0: a pack record is written; bit 1: the journal's header
// checksum is made right; bit 2: the old journal format's; bit 3: the pack record's checksum
// is made right), bytes 1..2 the journal's length (little-endian), then the journal, then
// the pack record.
#include <unistd.h>

#include <cstring>
#include <map>

#include "fuzz/fuzz_support.h"
#include "store/checksum.h"
#include "store/index.h"
#include "store/journal.h"
#include "store/layout.h"
#include "store/recovery.h"
#include "store/store_io.h"

namespace {

constexpr int kBulletins = 40;
constexpr int kHeaderChecksumAt = 76;
constexpr int kOldHeaderChecksumAt = 28;
constexpr int kPackPathLengthAt = 24;
constexpr int kPackPathAt = 28;

void store_fatal_is_a_finding(int32_t, int) {
    abort();
}

struct Files {
    std::string index, data, journal, pack;
};

const Files& files() {
    static Files f = {fuzz::scratch_file("KOV.idx"), fuzz::scratch_file("KOV.dat"),
                      fuzz::scratch_file("KOV.idx.jnl"), fuzz::scratch_file("KOV.pak")};
    return f;
}

// The sound database every input starts from, made once through the store.
const std::map<std::string, std::string>& database() {
    static std::map<std::string, std::string> image;
    if (!image.empty()) return image;
    fuzz::quiet_stdout();
    store_fatal_hook = store_fatal_is_a_finding;
    unlink(files().index.c_str());
    std::string data;
    IndexFile ix;
    index_create(files().index.c_str(), &ix, 0);
    for (int i = 0; i < kBulletins; i++) {
        IndexEntry e;
        char key[kKeyBufferSize];
        snprintf(key, sizeof key, "17000000%02d", i);
        index_entry_set(&e, key, (int32_t)data.size());
        if (index_insert(&e, &ix) != kIndexOk) abort();
        std::string record(kBulletinHeaderSize, '\0');  // no lines
        snprintf(&record[kBulletinTitleOffset], kBulletinTitleSize, "Bulletin %d", i);
        snprintf(&record[kBulletinAuthorOffset], kBulletinAuthorSize, "Sysop");
        data += record;
    }
    index_close(&ix);
    image[files().index] = fuzz::read_file(files().index);
    image[files().data] = data;
    return image;
}

void put(const std::string& path, const std::string& bytes) {
    fuzz::write_file(path, (const uint8_t*)bytes.data(), bytes.size());
}

void fix_checksum(std::string* b, size_t at) {
    if (b->size() < at + 4) return;
    uint32_t sum = checksum_update(kChecksumStart, b->data(), at);
    for (int i = 0; i < 4; i++) (*b)[at + i] = (char)(sum >> (8 * i));
}

std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> now;
    for (const std::string& p : {files().index, files().data, files().journal, files().pack})
        if (access(p.c_str(), F_OK) == 0) now[p] = fuzz::read_file(p);
    return now;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 3) return 0;
    const auto& db = database();
    uint8_t flags = in[0];
    size_t journal_size = std::min<size_t>(size - 3, (size_t)in[1] | (size_t)in[2] << 8);
    std::string journal((const char*)in + 3, journal_size);
    std::string pack((const char*)in + 3 + journal_size, size - 3 - journal_size);
    if (flags & 2) fix_checksum(&journal, kHeaderChecksumAt);
    if (flags & 4) fix_checksum(&journal, kOldHeaderChecksumAt);
    if ((flags & 8) && pack.size() >= (size_t)kPackPathAt + 4) {
        size_t n = pack.size() - kPackPathAt - 4;
        for (int i = 0; i < 4; i++) pack[kPackPathLengthAt + i] = (char)(n >> (8 * i));
        fix_checksum(&pack, kPackPathAt + n);
    }
    for (const auto& f : db) put(f.first, f.second);
    put(files().journal, journal);
    unlink(files().pack.c_str());
    if (flags & 1) put(files().pack, pack);
    for (const char* aside : {".foreign", ".damaged"}) unlink((files().journal + aside).c_str());

    const auto before = snapshot();
    RecoverReport report;
    StoreStatus result = db_recover(files().index.c_str(), files().data.c_str(), &report);
    if (result.code == StoreCode::kUntrusted || result.code == StoreCode::kCannotTell) {
        if (snapshot() != before) abort();
        return 0;
    }
    if (fuzz::read_file(files().index).size() > db.at(files().index).size()) abort();
    // A recovery that undid something leaves no journal that holds a change; an empty one or
    // the mark a commit leaves may stay, as they hold none.
    if (result.ok() && report.cut_short && journal_present(files().index.c_str()) != 0) abort();
    return 0;
}

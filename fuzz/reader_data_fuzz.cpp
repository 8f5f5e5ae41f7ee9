// libFuzzer target: the reading of a hostile data file (layout in
// fuzz/fuzz_database.h) by every reader of the suite: the door's reading
// loop (local mode, a caller pressing Enter at every prompt, so every
// bulletin and every page is shown), the store's check walk, and the
// windowed reader, which must give the same headers, lines and record copies
// as the plain stdio steps it stands in for.  The keyboard is the door tests'
// scripted world (tests/support/door_world.h).
// fuzz-libs: kov_door kov_reader kov_editor kov_call kov_terminal kov_settings kov_store
#include <cstring>

#include "fuzz/door_target.h"
#include "fuzz/fuzz_database.h"
#include "reader/reader.h"
#include "settings/settings.h"
#include "store/bulletin.h"
#include "store/check.h"
#include "store/data_file.h"
#include "tests/support/stdio_reader.h"

FUZZ_DEFINE_ESCAPE();

namespace {

constexpr int kEnter = 13;
constexpr int kLinesPerRecord = 64;  // lines compared per record, enough to leave the window
constexpr uint64_t kScreenLimit = 64u << 20;

void read_in_the_door(uint8_t options) {
    door_world::DoorWorld& w = fuzz::fresh_door_world();
    w.repeat_key = kEnter;
    DoorSettings& s = door_settings;
    s.local_mode = 1;
    s.colour_mode = options & 1;
    s.page_lines = (int16_t)((options >> 1) % 8) * 3 - 2;
    read_bulletins((options >> 4) & 1);
    if (w.screen_bytes > kScreenLimit) abort();
}

// The windowed reader against the stdio steps, record by record in the
// entries' order, which jumps back and forth through the file.
void compare_readers(const fuzz::FuzzDatabase& db) {
    const std::string& data_path = fuzz::door_files().data;
    FILE* plain = bulletin_open_read(data_path.c_str());
    static BulletinReader windowed;
    static BulletinAppender copy;
    if (!plain || !bulletin_reader_open(&windowed, data_path.c_str()).ok()) abort();
    std::string copy_path = fuzz::scratch_file("copy.dat");
    unlink(copy_path.c_str());
    if (!bulletin_appender_open(&copy, copy_path.c_str()).ok()) abort();
    for (const fuzz::FuzzEntry& e : db.entries) {
        BulletinHeader a, b;
        int ra = bulletin_read_header(plain, e.offset, &a);
        int rb = bulletin_reader_header(&windowed, e.offset, &b).ok() ? 1 : 0;
        if (ra != rb || memcmp(&a, &b, sizeof a) != 0) abort();
        for (int i = 0; ra && i < kLinesPerRecord; i++) {
            char la[kBulletinLineBufferSize], lb[kBulletinLineBufferSize];
            int na = bulletin_read_line(plain, la, sizeof la);
            int nb = bulletin_reader_line(&windowed, lb, sizeof lb);
            if (na != nb || memcmp(la, lb, (size_t)na) != 0) abort();
            if (na == 0) break;
        }
        bool whole;
        std::string record = fuzz::whole_record(db.data, e.offset, &whole);
        int32_t at = 0;
        bool copied_whole = false;
        StoreStatus copied = bulletin_reader_copy(&windowed, e.offset, &copy, &at, &copied_whole);
        if (copied.ok() != (ra == 1) || copied_whole != whole) abort();
        if (!bulletin_appender_flush(&copy).ok()) abort();
        if (whole && fuzz::read_file(copy_path).substr((size_t)at) != record) abort();
    }
    if (!bulletin_appender_close(&copy).ok()) abort();
    bulletin_reader_close(&windowed);
    fclose(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzDatabase db;
    if (!fuzz::parse_database(data, size, &db)) return 0;
    const fuzz::DoorFiles& files = fuzz::door_files();
    fuzz::write_database(db, files.data, files.index);
    static IndexCheckReport report;
    index_check(files.index.c_str(), files.data.c_str(), 0, &report);
    compare_readers(db);
    read_in_the_door(data[0] / (fuzz::kMaxEntries + 1) | (uint8_t)(size & 0x10));
    return 0;
}

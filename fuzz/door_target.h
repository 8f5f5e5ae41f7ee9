// What the door's fuzz targets share.  Once per process: a quiet standard output (the door's
// end on a damaged index is an exit, which the fuzzer takes as a finding), the door tests' scripted
// world (tests/support/door_world.h) behind the door's seams, and scratch names for the database
// and the no-news screen.  For every input: a fresh door and world, its clock standing at kDoorNow,
// the door's output only counted (FUZZ_SHOW_SCREEN=1 copies the local screen to standard error, to
// see what an input does), and the door's settings naming that database.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz/fuzz_support.h"
#include "settings/settings.h"
#include "store/store_io.h"
#include "tests/support/door_world.h"

namespace fuzz {

constexpr time_t kDoorNow = 1700000000;

struct DoorFiles {
    std::string data;
    std::string index;
    std::string no_news;  // the sysop's no-news screen, which the door needs
};

inline const DoorFiles& door_files() {
    static DoorFiles files;
    if (!files.data.empty()) return files;
    // A damaged index ends the door through its exit (call/store_fault.h), which the fuzzer
    // takes for a finding: the door's own database is never damaged.
    quiet_stdout();
    door_world::install_door_world();
    files.data = scratch_file("KOV.dat");
    files.index = scratch_file("KOV.idx");
    files.no_news = scratch_file("kov_no.bbs");
    static const uint8_t kNoNews[] = "No news.\r\n";
    write_file(files.no_news, kNoNews, sizeof kNoNews - 1);
    return files;
}

inline door_world::DoorWorld& fresh_door_world() {
    const DoorFiles& files = door_files();
    door_world::fresh_door();
    door_world::DoorWorld& w = door_world::world;
    w.now = kDoorNow;
    w.keep_output = false;
    static FILE* const show = getenv("FUZZ_SHOW_SCREEN") ? stderr : nullptr;
    w.screen_copy = show;
    DoorSettings& s = door_settings;
    snprintf(s.data_file_name, sizeof s.data_file_name, "%s", files.data.c_str());
    snprintf(s.index_file_name, sizeof s.index_file_name, "%s", files.index.c_str());
    snprintf(s.no_new_file_name, sizeof s.no_new_file_name, "%s", files.no_news.c_str());
    return w;
}

}  // namespace fuzz

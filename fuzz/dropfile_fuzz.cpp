// libFuzzer target: arbitrary bytes as a host's dropfile, read by the door as
// DOOR32.SYS, DOOR.SYS or DORINFO1.DEF (byte 0 picks which; the rest is the
// file).  A file that lacks a line or a number ends through usage_exit, which
// jumps back here; a file that is taken leaves the caller's name inside its
// field, colour 0 or 1, and a deadline at least a minute after now.
// fuzz-libs: kov_door kov_store
#include <cstdarg>
#include <cstring>

#include "base/clock.h"
#include "door/dropfile.h"
#include "fuzz/fuzz_support.h"
#include "settings/settings.h"
#include "tests/support/test_env.h"

FUZZ_DEFINE_ESCAPE();

namespace {

constexpr time_t kNow = 1700000000;
constexpr const char* kNames[] = {"door32.sys", "DOOR.SYS", "dorinfo1.def"};

time_t fixed_now() {
    return kNow;
}

}  // namespace

// The file's name and values pass through the message formatting too.
FUZZ_DEFINE_FORMATTING_USAGE_EXIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::quiet_stdout();
    kovtest::fake_env().now = fixed_now;
    std::string path = fuzz::scratch_file(kNames[data[0] % 3]);
    fuzz::write_file(path, data + 1, size - 1);
    reset_door_settings();
    DoorSettings& s = door_settings;
    s.port_number = -1;
    snprintf(s.dropfile_name, sizeof s.dropfile_name, "%s", path.c_str());
    fuzz::escape_armed = 1;
    if (setjmp(fuzz::escape) != 0) return 0;  // refused, as it may be
    read_dropfile();
    fuzz::escape_armed = 0;
    if (!memchr(s.caller_name, '\0', sizeof s.caller_name)) abort();
    if (s.colour_mode != 0 && s.colour_mode != 1) abort();
    if ((long long)(s.call_deadline - kNow) < 60) abort();
    return 0;
}

// libFuzzer target: arbitrary bytes as the host's last-caller record, read by
// the door for the node named by byte 0 (the rest is the file).  Whatever the
// record holds, the caller's name stays inside its field, the colour flag is 0
// or 1, and the deadline lies between one minute and 65536 minutes after now.
// fuzz-libs: kov_door kov_store
#include <cstdarg>
#include <cstring>

#include "base/clock.h"
#include "door/startup.h"
#include "fuzz/fuzz_support.h"
#include "settings/settings.h"
#include "tests/support/test_env.h"

FUZZ_DEFINE_ESCAPE();

namespace {

constexpr time_t kNow = 1700000000;
constexpr long long kMaxMinutes = 65535;

time_t fixed_now() {
    return kNow;
}

}  // namespace

void usage_exit(const char*, ...) {
    fuzz::escape_now();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::quiet_stdout();
    kovtest::fake_env().now = fixed_now;
    reset_door_settings();
    door_settings.task_number = data[0] % 100;
    char base[64];
    lastuser_base_name(door_settings.task_number, base, sizeof base);
    fuzz::write_file(fuzz::scratch_file(base), data + 1, size - 1);
    snprintf(door_settings.lastuser_file_name, sizeof door_settings.lastuser_file_name, "%s/",
             fuzz::scratch_dir().c_str());
    fuzz::escape_armed = 1;
    if (setjmp(fuzz::escape) != 0) abort();  // every record is readable
    read_lastuser_record();
    fuzz::escape_armed = 0;
    unlink(fuzz::scratch_file(base).c_str());
    const DoorSettings& s = door_settings;
    if (!memchr(s.caller_name, '\0', sizeof s.caller_name)) abort();
    if (s.colour_mode != 0 && s.colour_mode != 1) abort();
    long long allowed = (long long)(s.call_deadline - kNow);
    if (allowed < 60 || allowed > 60 * (kMaxMinutes + 1)) abort();
    if (s.page_lines < -2 || s.page_lines > 253) abort();
    return 0;
}

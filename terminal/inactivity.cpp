// The inactivity timeout: the quiet spell is measured from the last key on the clock seam,
// and its messages look like the time limit's, bells and blinking colour included.
#include "terminal/inactivity.h"

#include "base/clock.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace {

constexpr long long kSecondsPerMinute = 60;
constexpr long long kGraceSeconds = 60;  // between the warning and the end

const char kInactivityWarning[] = "\r\n\a\a\aPress a key within 1 minute or the call ends\r\n";
const char kInactivityEnd[] = "\r\n\a\aINACTIVITY TIMEOUT\r\n";

void show_alarm(const char* text) {
    set_colour(kColourAlarm);
    door_puts(text);
    set_colour(kColourNormal);
}

bool timeout_on() {
    return door_settings.local_mode != 1 && door_settings.inactivity_minutes > 0;
}

}  // namespace

void note_caller_key() {
    terminal.last_key_time = clock_now();
    terminal.idle_warning_armed = 1;
}

int check_inactivity() {
    if (!timeout_on()) return 0;
    long long now = static_cast<long long>(clock_now());
    // The call's first check starts the first quiet spell.
    if (terminal.last_key_time == 0) note_caller_key();
    long long quiet = now - static_cast<long long>(terminal.last_key_time);
    long long allowed = kSecondsPerMinute * door_settings.inactivity_minutes;
    if (quiet >= allowed + kGraceSeconds) {
        show_alarm(kInactivityEnd);
        return 1;
    }
    if (quiet >= allowed && terminal.idle_warning_armed == 1) {
        terminal.idle_warning_armed = 0;
        show_alarm(kInactivityWarning);
        reshow_prompt();
    }
    return 0;
}

int inactivity_over() {
    if (!timeout_on() || terminal.last_key_time == 0) return 0;
    long long quiet =
        static_cast<long long>(clock_now()) - static_cast<long long>(terminal.last_key_time);
    return quiet >= kSecondsPerMinute * door_settings.inactivity_minutes + kGraceSeconds ? 1 : 0;
}

long long inactivity_next_moment() {
    if (!timeout_on() || terminal.last_key_time == 0) return -1;
    long long allowed = kSecondsPerMinute * door_settings.inactivity_minutes;
    if (terminal.idle_warning_armed != 1) allowed += kGraceSeconds;
    return static_cast<long long>(terminal.last_key_time) + allowed;
}

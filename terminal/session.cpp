// The caller's terminal, the session's rules: the carrier, the hang-up signals, the time limit
// and inactivity, the port, and the one end of the call.
// Invariants: in local mode no COMM operation is made; a hang-up signal only sets a flag and
// wakes the wait, and the waits act on it; the end of a call is noted once (call_end), with
// its message, after which no key is read and no byte reaches either side; in local mode
// (without a dropfile's time limit) neither the deadline nor the inactivity timeout is ever
// checked.  A line that stops taking output still ends the call at its time limit and by the
// inactivity rule (the comm layer's stall hook).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/exit_codes.h"
#include "settings/settings.h"
#include "terminal/caller_wait.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/inactivity.h"
#include "terminal/terminal.h"
#include "terminal/terminal_parts.h"

using namespace terminal_part;

namespace {

constexpr int kWarningSeconds = 60;    // the warning comes this long before the end
constexpr int kCommBufferSize = 2100;  // passed to the comm layer's open
constexpr int kCommOption = 3;         // passed once after the open
constexpr int kOpenFailed = 255;
constexpr size_t kDeviceNameCapacity = 16;

const char kCarrierLost[] = "\r\nCarrier Lost...... forced exit!\r\n\r\n";

void on_hangup_signal(int) {
    hangup_signalled = 1;
    caller_wait_wake_from_signal();
}

// The message goes to the local screen like every other local text, after what was waiting.
void say_carrier_lost() {
    local_write(kCarrierLost, sizeof kCarrierLost - 1);
    hand_gathered_to_console();
    console.flush();
}

bool time_limited() {
    return door_settings.local_mode != 1 || door_settings.local_time_limit == 1;
}

bool deadline_passed() {
    return time_limited() && static_cast<long long>(door_settings.call_deadline) <=
                                 static_cast<long long>(clock_now());
}

// From here on nothing reaches either side: the line's queued bytes go (a real line as far as
// it takes them), the screen gets what was gathered, and both are shut.
void fall_silent() {
    flush_local();
    terminal.local_screen_on = false;
    if (remote() && line_is_real()) comm_end_output();
}

// The comm layer's stall hook: the line has taken no output for a moment.  At the time limit
// or the end of the inactivity grace the call ends as it would at a key wait, with its
// message on the local screen; the line's queued output is dropped, since the caller takes
// none of it and the way out must not wait for it.  The output under way goes nowhere from
// here, and the next key read or listing check finds the call over.
void on_line_stalled() {
    if (terminal.call_end != 0) return;
    if (!deadline_passed() && inactivity_over() != 1) return;
    comm_drop_output();
    terminal.gathering = 0;
    time_check();
}

}  // namespace

namespace terminal_part {

volatile sig_atomic_t hangup_signalled = 0;

bool remote() {
    return door_settings.local_mode != 1;
}

// In local mode a keyboard that can give no more keys ends the call like a hang-up.
bool local_caller_gone() {
    return door_settings.local_mode == 1 && (!terminal.local_keys_on || console.ended());
}

// The end of the call, noted once with its message (shown by whoever found it: the carrier's
// here, the time limit's and inactivity's by check_time_limit).
int note_call_end(int why) {
    if (terminal.call_end != 0) return terminal.call_end;
    if (why == kKeyCarrierLost) say_carrier_lost();
    terminal.call_end = why;
    fall_silent();
    return why;
}

// check_time_limit's verdict as the end it is: the time limit when the deadline has passed,
// inactivity otherwise.
int time_check() {
    if (check_time_limit() != 1) return 0;
    return note_call_end(deadline_passed() ? kKeyTimeOver : kKeyInactive);
}

// The next wall-clock moment (ms) a check has something to do at, or -1: the warning and
// the end of the time limit, the inactivity warning and end.  A moment already passed is
// acted on by the check before the wait, so it never comes back here.
long long next_moment_ms() {
    long long moment = -1;
    auto consider = [&moment](long long seconds) {
        if (seconds >= 0 && (moment < 0 || seconds * 1000 < moment)) moment = seconds * 1000;
    };
    if (time_limited()) {
        long long deadline = static_cast<long long>(door_settings.call_deadline);
        if (door_settings.time_warning_armed == 1) consider(deadline - kWarningSeconds);
        consider(deadline);
    }
    consider(inactivity_next_moment());
    return moment;
}

}  // namespace terminal_part

int call_over() {
    return terminal.call_end;
}
int watch_call() {
    if (terminal.call_end != 0) return terminal.call_end;
    if (hangup_signalled || local_caller_gone()) return note_call_end(kKeyCarrierLost);
    if (remote() && check_carrier() == 0) return terminal.call_end;
    return time_check();
}
int check_carrier() {
    if (terminal.call_end == kKeyCarrierLost) return 0;
    if (!hangup_signalled && comm.carrier(terminal.port_handle)) return 1;
    note_call_end(kKeyCarrierLost);
    return 0;
}
void watch_caller_while_waiting() {
    flush_local();
    if (watch_call() != 0) door_end_call();
}

int check_time_limit() {
    if (door_settings.local_mode == 1 && door_settings.local_time_limit != 1) return 0;
    long long remaining =
        static_cast<long long>(door_settings.call_deadline) - static_cast<long long>(clock_now());
    if (remaining <= 0) {
        set_colour(kColourAlarm);
        door_printf("\r\n\a\aTIME LIMIT\r\n");
        set_colour(kColourNormal);
        return 1;
    }
    if (remaining <= kWarningSeconds && door_settings.time_warning_armed == 1) {
        door_settings.time_warning_armed = 0;
        set_colour(kColourAlarm);
        door_printf("\r\n\a\a\a2 minutes remaining\r\n");
        set_colour(kColourNormal);
        reshow_prompt();
    }
    return check_inactivity();
}

int open_comm_port() {
    int result;
    if (door_settings.open_by_name == 1) {
        char device[kDeviceNameCapacity];
        snprintf(device, sizeof device, "com%1u",
                 static_cast<unsigned>(door_settings.port_number) + 1u);
        result = comm.open_by_name(device, &terminal.port_handle, kCommBufferSize, kCommBufferSize);
    } else {
        long long number = static_cast<long long>(door_settings.port_number) + 1;
        result = (number > INT32_MAX)
                     ? kCommFailed
                     : comm.open_by_number(static_cast<int>(number), &terminal.port_handle,
                                           kCommBufferSize, kCommBufferSize);
    }
    if (result != kCommOk) {
        fputs("! Trouble openning comm port.\n", stdout);
        return kOpenFailed;
    }
    comm.set_option(terminal.port_handle, kCommOption);
    comm_output_stalled = on_line_stalled;
    return 0;
}

void close_comm_port() {
    if (remote()) comm.close(terminal.port_handle);
    flush_local();
}
void open_local_console() {
    if (remote() && comm_line_is_stdio(terminal.port_handle)) {
        terminal.local_screen_on = false;
        terminal.local_keys_on = false;
        return;
    }
    console_open();
    choose_screen_charset();
}

int end_call_if_over() {
    if (terminal.call_end != 0) return 1;
    if (remote()) {
        bool lost = hangup_signalled || (line_is_real() ? comm_line_lost() == 1
                                                        : comm.carrier(terminal.port_handle) == 0);
        if (lost) return note_call_end(kKeyCarrierLost) != 0;
    }
    return time_check() != 0;
}

void door_end_call() {
    flush_local();
    exit(kExitOk);
}

void end_on_carrier_loss() {
    note_call_end(kKeyCarrierLost);
    door_end_call();
}

void install_hangup_signals() {
    caller_wait_open_signal_pipe();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_hangup_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

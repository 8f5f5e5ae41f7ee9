// The door's one wait (see terminal/caller_wait.h): one poll() on what can wake the door.
//
// The moments the door acts at are seconds of the wall clock (a call's deadline is a time of
// day), but a poll's timeout runs on the monotonic clock.  The two run at one rate unless the
// wall clock is slewed, or run fast or pinned by a test's clock shim, so the rate between
// them is measured from the first wait on: a moment is slept towards at that rate, and until
// the rate is known the wait looks again after kRateSampleMs.  A wake-up a little early
// costs a look and a shorter wait; a wall clock that stands still brings no moment at all.
// Invariants: the signal pipe's ends are non-blocking and close on exec; the handler only
// writes one byte to it, and a wait drains it, so a signal wakes one wait at least.
#include "terminal/caller_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "settings/settings.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/terminal.h"

namespace {

constexpr int kRateSampleMs = 200;       // the rate is measured over at least this long
constexpr int kLongestSleepMs = 600000;  // a wall clock stepped far is met within this
constexpr int kDrainBytes = 64;

struct WaitState {
    int signal_pipe[2] = {-1, -1};  // read end, write end
    long long rate_wall_ms = -1;    // the wall clock at the first wait
    long long rate_mono_ms = -1;    // the monotonic clock then
};

WaitState wait_state;

// Real milliseconds until the wall clock shows moment_ms: 0 once it does, -1 when it never
// will (a pinned clock).
long long real_ms_until(long long moment_ms) {
    long long wall = clock_now_ms();
    long long mono = clock_monotonic_ms();
    if (wait_state.rate_mono_ms < 0) {
        wait_state.rate_wall_ms = wall;
        wait_state.rate_mono_ms = mono;
    }
    long long remaining = moment_ms - wall;
    if (remaining <= 0) return 0;
    long long mono_span = mono - wait_state.rate_mono_ms;
    long long wall_span = wall - wait_state.rate_wall_ms;
    if (mono_span < kRateSampleMs) return remaining < kRateSampleMs ? remaining : kRateSampleMs;
    if (wall_span <= 0) return -1;
    // One past the moment, so the wake-up finds the second turned.
    return remaining * mono_span / wall_span + 1;
}

// The shorter of two timeouts, -1 standing for none.
long long shorter(long long a, long long b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

void drain_signal_pipe() {
    char bytes[kDrainBytes];
    while (read(wait_state.signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

struct PollSet {
    struct pollfd fds[3];
    int count = 0;
    int devices = 0;         // descriptors of the line or the keyboard among fds
    bool must_look = false;  // something can only be seen by looking again

    void add(int fd) {
        fds[count].fd = fd;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        count++;
    }
};

void add_line(PollSet* set) {
    if (door_settings.local_mode == 1) return;
    int must_look = 0;
    int fd = comm.wait_descriptor != nullptr
                 ? comm.wait_descriptor(terminal.port_handle, &must_look)
                 : -1;
    if (fd < 0 || must_look) set->must_look = true;
    if (fd >= 0) {
        set->add(fd);
        set->devices++;
    }
}

void add_keyboard(PollSet* set) {
    if (!terminal.local_keys_on || console.ended()) return;
    int fd = console.wait_descriptor != nullptr ? console.wait_descriptor() : -1;
    if (fd < 0) {
        set->must_look = true;
        return;
    }
    set->add(fd);
    set->devices++;
}

}  // namespace

int caller_wait(long long moment_ms, int timeout_ms, WaitOn on) {
    PollSet set;
    add_line(&set);
    if (on == WaitOn::kLineAndKeyboard) add_keyboard(&set);
    long long wait_ms = timeout_ms;
    if (moment_ms >= 0) wait_ms = shorter(wait_ms, real_ms_until(moment_ms));
    if (set.must_look || set.devices == 0) wait_ms = shorter(wait_ms, kWaitLookMs);
    wait_ms = shorter(wait_ms, kLongestSleepMs);
    if (set.devices == 0) {
        // Nothing to poll: a scripted line and keyboard, looked at through the clock seam.
        clock_sleep_ms(static_cast<int>(wait_ms));
        return static_cast<int>(wait_ms);
    }
    if (wait_state.signal_pipe[0] >= 0) set.add(wait_state.signal_pipe[0]);
    long long started = clock_monotonic_ms();
    int n = poll(set.fds, static_cast<nfds_t>(set.count), static_cast<int>(wait_ms));
    if (n > 0 && wait_state.signal_pipe[0] >= 0 && set.fds[set.count - 1].revents != 0) {
        drain_signal_pipe();
    }
    return static_cast<int>(clock_monotonic_ms() - started);
}

void caller_wait_open_signal_pipe() {
    if (wait_state.signal_pipe[0] >= 0) return;
    if (pipe2(wait_state.signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wait_state.signal_pipe[0] = -1;
        wait_state.signal_pipe[1] = -1;
    }
}

void caller_wait_wake_from_signal() {
    if (wait_state.signal_pipe[1] < 0) return;
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(wait_state.signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

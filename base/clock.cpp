// The real clock and sleep behind store/clock.h.
#include "base/clock.h"

#include <cerrno>
#include <ctime>

// Gives the time and the sleep from a hook when one is set, else from the system.
time_t (*clock_now_hook)() = nullptr;
void (*clock_sleep_hook)(int milliseconds) = nullptr;

time_t clock_now() {
    if (clock_now_hook) return clock_now_hook();
    return time(nullptr);
}

void clock_sleep_ms(int milliseconds) {
    if (clock_sleep_hook) {
        clock_sleep_hook(milliseconds);
        return;
    }
    if (milliseconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // nanosleep leaves the unslept time in ts, so a wait cut by a signal resumes with the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

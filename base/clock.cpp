// The clock and sleep of base/clock.h, on the world of base/env.h.
#include "base/clock.h"

#include <cerrno>
#include <ctime>

#include "base/env.h"

// Forwards wall-clock time and sleeps to the installed world, but reads the monotonic clock
// straight from the system, so a fake world does not pin it.
time_t clock_now() {
    return env().now();
}

long long clock_now_ms() {
    return env().now_ms();
}

long long clock_monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void clock_sleep_ms(int milliseconds) {
    env().sleep_ms(milliseconds);
}

void clock_sleep_us(long microseconds) {
    // A replaced sleep takes whole milliseconds, so 1 microsecond becomes 1 ms and 1001 become 2.
    if (env().sleep_ms != kRealEnv.sleep_ms) {
        env().sleep_ms(static_cast<int>((microseconds + 999) / 1000));
        return;
    }
    if (microseconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = microseconds / 1000000;
    ts.tv_nsec = (microseconds % 1000000) * 1000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

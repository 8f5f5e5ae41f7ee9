// The real clock and sleep behind store/clock.h.
#include "base/clock.h"

#include <cerrno>
#include <ctime>

time_t (*clock_now_hook)() = nullptr;
void (*clock_sleep_hook)(int milliseconds) = nullptr;

time_t clock_now() {
    if (clock_now_hook) return clock_now_hook();
    return time(nullptr);
}

long long clock_now_ms() {
    if (clock_now_hook) return static_cast<long long>(clock_now_hook()) * 1000;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long clock_monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void clock_sleep_us(long microseconds) {
    if (clock_sleep_hook) {
        clock_sleep_hook(static_cast<int>((microseconds + 999) / 1000));
        return;
    }
    if (microseconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = microseconds / 1000000;
    ts.tv_nsec = (microseconds % 1000000) * 1000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

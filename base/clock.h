// The time source and the sleep that every program of the suite goes
// through.  Unit tests replace the two hooks to pin the clock and to make
// waits instant; the programs themselves always run on the real ones.
#pragma once

#include <ctime>

// The current calendar time in seconds since 1970, 64-bit.
time_t clock_now();

// The same in milliseconds (the hook's seconds times 1000 while it is set), for waits that
// must wake at a second of the wall clock rather than somewhere inside it.
long long clock_now_ms();

// Milliseconds on a clock that only runs forward, for measuring how long something took.
long long clock_monotonic_ms();

// Sleeps for the given number of milliseconds.
void clock_sleep_ms(int milliseconds);

// Sleeps for the given number of microseconds; through the sleep hook, while it is set, as
// whole milliseconds rounded up.
void clock_sleep_us(long microseconds);

// Test seams: when set, these replace the real clock and sleep.
extern time_t (*clock_now_hook)();
extern void (*clock_sleep_hook)(int milliseconds);

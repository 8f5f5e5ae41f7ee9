// The time source and the sleep that every program of the suite goes
// through.  Unit tests replace the two hooks to pin the clock and to make
// waits instant; the programs themselves always run on the real ones.
#pragma once

#include <ctime>

// The current calendar time in seconds since 1970, 64-bit.
time_t clock_now();

// Sleeps for the given number of milliseconds.
void clock_sleep_ms(int milliseconds);

// Test seams: when set, these replace the real clock and sleep.
extern time_t (*clock_now_hook)();
extern void (*clock_sleep_hook)(int milliseconds);

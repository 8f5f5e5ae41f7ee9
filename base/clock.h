// The time source and the sleep that every program of the suite goes
// through, on the world of base/env.h: a test that puts a fake world in place
// pins the clock and makes waits instant.
#pragma once

#include <ctime>

// The current calendar time in seconds since 1970, 64-bit.
time_t clock_now();

// The same in milliseconds, for waits that must wake at a second of the wall clock rather
// than somewhere inside it.
long long clock_now_ms();

// Milliseconds on a clock that only runs forward, for measuring how long something took.
long long clock_monotonic_ms();

// Sleeps for the given number of milliseconds.
void clock_sleep_ms(int milliseconds);

// Sleeps for the given number of microseconds; in a world a test put in place, through its
// sleep as whole milliseconds rounded up.
void clock_sleep_us(long microseconds);

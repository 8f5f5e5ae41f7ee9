// The outside world as the programs meet it: the clock and sleeping.  Everything below
// reaches them through env(), which is the real world unless a test has put a fake in its
// place (tests/support/test_env.h); the programs themselves never change it.
//
// Each entry behaves as the system call it stands for, errno included, so that a fake can
// make any one of them fail as the system would.
#pragma once

#include <ctime>

struct Env {
    time_t (*now)();           // seconds since 1970, as time(2)
    long long (*now_ms)();     // milliseconds since 1970, on the same clock as now
    void (*sleep_ms)(int ms);  // a pause of ms milliseconds; none for ms <= 0
};

// The system's own calls.
extern const Env kRealEnv;

// The world in use.
const Env& env();

// Puts a world in place of the real one; nullptr puts the real one back.  The world must
// outlive its use.
void env_install(const Env* world);

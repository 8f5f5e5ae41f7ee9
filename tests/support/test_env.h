// The one fake of the outside world (base/env.h) that the tests use.  Each part is the real
// one until a test sets it: a pinned or scripted clock, a sleep that moves that clock or
// feeds a key instead of waiting.  use_real_env() puts all of the real world back.
#pragma once

#include <ctime>

#include "base/env.h"

namespace kovtest {

struct TestEnv {
    time_t (*now)() = nullptr;           // the clock; its milliseconds are its seconds * 1000
    void (*sleep_ms)(int ms) = nullptr;  // called instead of pausing
};

inline TestEnv test_env;

namespace test_env_calls {

inline time_t now() {
    return test_env.now ? test_env.now() : kRealEnv.now();
}

inline long long now_ms() {
    return test_env.now ? static_cast<long long>(test_env.now()) * 1000 : kRealEnv.now_ms();
}

inline void sleep_ms(int ms) {
    if (test_env.sleep_ms) {
        test_env.sleep_ms(ms);
    } else {
        kRealEnv.sleep_ms(ms);
    }
}

inline const Env kWorld = {now, now_ms, sleep_ms};

}  // namespace test_env_calls

// The fake in place, as test_env says it (and says it later).
inline TestEnv& fake_env() {
    env_install(&test_env_calls::kWorld);
    return test_env;
}

// Every part real again.
inline void use_real_env() {
    test_env = TestEnv();
    env_install(nullptr);
}

}  // namespace kovtest

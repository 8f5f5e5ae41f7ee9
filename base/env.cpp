// The real world behind base/env.h.
#include "base/env.h"

#include <cerrno>
#include <ctime>

namespace {

time_t real_now() {
    return time(nullptr);
}

long long real_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void real_sleep_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const Env* world_in_use = &kRealEnv;

}  // namespace

const Env kRealEnv = {real_now, real_now_ms, real_sleep_ms};

const Env& env() {
    return *world_in_use;
}

void env_install(const Env* world) {
    world_in_use = world ? world : &kRealEnv;
}

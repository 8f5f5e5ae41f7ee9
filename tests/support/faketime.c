/* Test-only clock shim, preloaded into the real programs by the test harness.
 *
 * The wall clock seen through time(), gettimeofday(), clock_gettime() with
 * CLOCK_REALTIME or CLOCK_REALTIME_COARSE, and timespec_get() becomes
 *     KOVTEST_TIME + (elapsed real time since load) * KOVTEST_SPEED
 * so a test can pin the date (speed 0) or let minutes pass in seconds.
 * Monotonic clocks and every kind of sleep are left alone, so timeouts that
 * are measured on them still run at real speed.
 * Without KOVTEST_TIME the calls pass straight through.  Nothing is printed
 * and nothing is allocated once the real functions have been looked up.
 */
#define _GNU_SOURCE
/* Keep the system's declaration of gettimeofday out of the way: its second
 * parameter's type differs between C library versions. */
#define gettimeofday kov_system_gettimeofday_decl
#include <sys/time.h>
#undef gettimeofday

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#define NS_PER_SECOND 1000000000LL
#define NS_PER_MICROSECOND 1000LL

typedef time_t (*time_fn)(time_t *);
typedef int (*gettimeofday_fn)(struct timeval *, void *);
typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*timespec_get_fn)(struct timespec *, int);

static struct {
    int ready;            /* real functions looked up, settings read */
    int active;           /* KOVTEST_TIME was given */
    int64_t base_ns;      /* KOVTEST_TIME in nanoseconds */
    double speed;         /* KOVTEST_SPEED, 1 when absent */
    int64_t load_mono_ns; /* real monotonic time when the shim was set up */
    time_fn real_time;
    gettimeofday_fn real_gettimeofday;
    clock_gettime_fn real_clock_gettime;
    timespec_get_fn real_timespec_get;
} faketime;

static int64_t timespec_ns(const struct timespec *ts) {
    return (int64_t)ts->tv_sec * NS_PER_SECOND + ts->tv_nsec;
}

static void faketime_read_settings(void) {
    const char *at = getenv("KOVTEST_TIME");
    const char *speed = getenv("KOVTEST_SPEED");
    struct timespec now;
    if (at == NULL || *at == '\0') return;
    faketime.base_ns = (int64_t)strtoll(at, NULL, 10) * NS_PER_SECOND;
    faketime.speed = (speed != NULL && *speed != '\0') ? strtod(speed, NULL) : 1.0;
    if (faketime.speed < 0) faketime.speed = 0;
    faketime.real_clock_gettime(CLOCK_MONOTONIC, &now);
    faketime.load_mono_ns = timespec_ns(&now);
    faketime.active = 1;
}

/* Runs from the constructor, and from the first call if some other
 * constructor asks for the time before ours has run. */
static void faketime_setup(void) {
    if (faketime.ready) return;
    faketime.real_time = (time_fn)dlsym(RTLD_NEXT, "time");
    faketime.real_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    faketime.real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    faketime.real_timespec_get = (timespec_get_fn)dlsym(RTLD_NEXT, "timespec_get");
    if (faketime.real_clock_gettime != NULL) faketime_read_settings();
    faketime.ready = 1;
}

__attribute__((constructor)) static void faketime_init(void) {
    faketime_setup();
}

static int64_t fake_now_ns(void) {
    struct timespec now;
    faketime.real_clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = (double)(timespec_ns(&now) - faketime.load_mono_ns);
    return faketime.base_ns + (int64_t)(elapsed * faketime.speed);
}

static void fill_timespec(struct timespec *ts) {
    int64_t ns = fake_now_ns();
    ts->tv_sec = (time_t)(ns / NS_PER_SECOND);
    ts->tv_nsec = (long)(ns % NS_PER_SECOND);
}

static int is_wall_clock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

time_t time(time_t *out) {
    faketime_setup();
    if (!faketime.active) return faketime.real_time(out);
    time_t now = (time_t)(fake_now_ns() / NS_PER_SECOND);
    if (out != NULL) *out = now;
    return now;
}

int gettimeofday(struct timeval *tv, void *tz) {
    faketime_setup();
    if (!faketime.active) return faketime.real_gettimeofday(tv, tz);
    if (tz != NULL) {
        struct timezone *zone = (struct timezone *)tz;
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    if (tv != NULL) {
        int64_t ns = fake_now_ns();
        tv->tv_sec = (time_t)(ns / NS_PER_SECOND);
        tv->tv_usec = (suseconds_t)((ns % NS_PER_SECOND) / NS_PER_MICROSECOND);
    }
    return 0;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    faketime_setup();
    if (!faketime.active || !is_wall_clock(id)) return faketime.real_clock_gettime(id, ts);
    fill_timespec(ts);
    return 0;
}

int timespec_get(struct timespec *ts, int base) {
    faketime_setup();
    if (!faketime.active || base != TIME_UTC) return faketime.real_timespec_get(ts, base);
    fill_timespec(ts);
    return base;
}

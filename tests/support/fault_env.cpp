// Linked only into the test builds of the programs (build/bin/test/): makes
// the N-th transfer of the index file fail when KOVTEST_FAIL_TRANSFER=N is set,
// as a disk that stops answering would; with KOVTEST_CRASH_AT_TRANSFER=N the
// process is killed by SIGKILL instead, just before that transfer, as a
// crash or a power cut at that moment would end it (KOVTEST_CRASH_AT_WRITE=N: just before the
// N-th write of the index, whatever was read before; KOVTEST_FAIL_WRITE=N: that write fails, as
// a full disk would fail it; KOVTEST_FAIL_DATA_READ=N: the N-th read of the data file fails with
// EIO; KOVTEST_FAIL_LOCK_RAISE=1: every raise of the lock file's change counter fails with EIO);
// and writes the number of transfers the run made to the file named by KOVTEST_TRANSFER_LOG when
// the process ends, so that a test can try every N of a run.  KOVTEST_CRASH_AT_PLACE_WRITE=N kills
// the process in the middle of its N-th write of a caller's place in the last-read file, after
// KOVTEST_TORN_PLACE_BYTES of the record (0 when unset).  The production programs
// never contain this file.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "store/data_file.h"
#include "store/lastread.h"
#include "store/lock.h"
#include "store/store_io.h"

namespace {

const char* g_log_path = nullptr;
unsigned long long g_place_writes_left = 0;
size_t g_torn_place_bytes = 0;

int torn_place_write(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
    if (--g_place_writes_left > 0) return pwrite(fd, bytes, count, offset) == (ssize_t)count;
    size_t part = g_torn_place_bytes < count ? g_torn_place_bytes : count;
    if (part > 0 && pwrite(fd, bytes, part, offset) != (ssize_t)part) abort();
    raise(SIGKILL);
    return 0;
}

void crash_now(int32_t, int) {
    raise(SIGKILL);
}

void write_transfer_count() {
    FILE* log = fopen(g_log_path, "w");
    if (!log) return;
    fprintf(log, "%llu\n", (unsigned long long)(store_stats.node_reads + store_stats.node_writes));
    fclose(log);
}

struct FaultEnvironment {
    FaultEnvironment() {
        const char* fail = getenv("KOVTEST_FAIL_TRANSFER");
        if (fail) store_fail_transfer = strtoull(fail, nullptr, 10);
        const char* crash = getenv("KOVTEST_CRASH_AT_TRANSFER");
        if (crash) {
            store_fail_transfer = strtoull(crash, nullptr, 10);
            store_fatal_hook = crash_now;
        }
        const char* crash_write = getenv("KOVTEST_CRASH_AT_WRITE");
        if (crash_write) {
            store_fail_write = strtoull(crash_write, nullptr, 10);
            store_fatal_hook = crash_now;
        }
        const char* fail_write = getenv("KOVTEST_FAIL_WRITE");
        if (fail_write) store_fail_write = strtoull(fail_write, nullptr, 10);
        const char* fail_data = getenv("KOVTEST_FAIL_DATA_READ");
        if (fail_data) data_file_fail_read = strtoull(fail_data, nullptr, 10);
        if (getenv("KOVTEST_FAIL_LOCK_RAISE")) db_lock_fail_raise = EIO;
        const char* crash_place = getenv("KOVTEST_CRASH_AT_PLACE_WRITE");
        if (crash_place) {
            g_place_writes_left = strtoull(crash_place, nullptr, 10);
            const char* torn = getenv("KOVTEST_TORN_PLACE_BYTES");
            g_torn_place_bytes = torn ? strtoull(torn, nullptr, 10) : 0;
            last_read_place_write_hook = torn_place_write;
        }
        g_log_path = getenv("KOVTEST_TRANSFER_LOG");
        if (g_log_path) atexit(write_transfer_count);
    }
};

FaultEnvironment fault_environment;

}  // namespace

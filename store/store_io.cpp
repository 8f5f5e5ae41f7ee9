// The store's fatal exit and the only two functions that touch an index
// file's descriptor (the journal saves the old bytes of a write first, in one
// batch with those of the writes the change has pending).  Each transfer is
// one pread or pwrite at an absolute position, unbuffered; a short or failed
// transfer is fatal, with no retry.  The journal's own reads of old bytes are
// not transfers: they neither count nor fail by injection.
#include "store/store_io.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "store/index_internal.h"
#include "store/invariant.h"
#include "store/journal.h"

void (*store_fatal_hook)(int32_t position, int kind) = nullptr;
StoreStats store_stats = {0, 0};
uint64_t store_fail_transfer = 0;
uint64_t store_fail_write = 0;

namespace {

const char* fatal_message(int kind) {
    switch (kind) {
        case kFatalOpenClose:
            return "ERROR - CANNOT OPEN/CLOSE FILE";
        case kFatalRead:
            return "ERROR WHILE READING FILE";
        default:
            return "ERROR WHILE WRITING FILE";
    }
}

// The transfer that store_fail_transfer names is made to fail.
bool injected_failure() {
    return store_fail_transfer != 0 &&
           store_stats.node_reads + store_stats.node_writes == store_fail_transfer;
}

// The write's own range first, then what the change is about to overwrite:
// the root block (written at every close or commit of a change) and this
// file's dirty nodes (written when their slots are taken, or at close).
void save_old_bytes_with_pending(int32_t handle, int32_t position, int count) {
    JournalRange ranges[kCacheSlots + 2];
    int n = 0;
    ranges[n++] = {position, count};
    ranges[n++] = {0, kRootBlockSize};
    n += cache_dirty_ranges(handle, ranges + n, kCacheSlots);
    journal_save(handle, ranges, n);
}

}  // namespace

void store_fatal(int32_t position, int kind) {
    printf("\n  %s - Record Number %ld\n", fatal_message(kind), (long)position);
    fflush(stdout);
    if (store_fatal_hook) store_fatal_hook(position, kind);
    exit(kExitFault);
}

void store_refuse(const char* sentence) {
    printf("\n  %s\n", sentence);
    fflush(stdout);
    if (store_fatal_hook) store_fatal_hook(0, kFatalOpenClose);
    exit(kExitFault);
}

void store_read(int32_t position, void* buffer, int count) {
    int fd = store_state.current_index->handle;
    store_stats.node_reads++;
    ssize_t got = injected_failure() ? -1 : pread(fd, buffer, (size_t)count, (off_t)position);
    if (position < 0 || got != count) store_fatal(position, kFatalRead);
}

void store_write(int32_t handle, int32_t position, const void* buffer, int count) {
    store_stats.node_writes++;
    if (journal_needs_save(handle, position, count)) {
        save_old_bytes_with_pending(handle, position, count);
    }
    KOV_INVARIANT(!journal_needs_save(handle, position, count));
    bool fail = injected_failure() ||
                (store_fail_write != 0 && store_stats.node_writes == store_fail_write);
    ssize_t put = fail ? -1 : pwrite(handle, buffer, (size_t)count, (off_t)position);
    if (position < 0 || put != count) store_fatal(position, kFatalWrite);
}

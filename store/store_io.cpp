// The only two functions that touch an index
// file's descriptor (the journal saves the old bytes of a write first, in one
// batch with those of the writes the change has pending).  Each transfer is
// one pread or pwrite at an absolute position, unbuffered; a short or failed
// transfer is fatal, with no retry.  The journal's own reads of old bytes are
// not transfers: they neither count nor fail by injection.
//
// Behind the node cache lies a buffer of whole nodes, placed by position (one
// place per position, kBufferedNodes of them), each either a copy of what the
// file holds or a held write: a node the current change wrote, not made in the
// file yet.  Once a change has begun (its journal is on the disk) every
// whole-node write over bytes the file has is held, and so are the nodes it
// adds at the end once it has added kBulkNewNodes of them (before that a new
// node is written at once, as the tree's algorithms write one).  The held
// writes wait until a save is due anyway (a write whose place holds another
// one, the root block, the end of the change); then the old bytes of every
// unit they overwrite are saved in that one journal batch and they are made in
// ascending order, neighbours in one system call.  So a change that overwrites
// many nodes syncs its journal a few times instead of once per handful of
// nodes, and a node written again and again goes out once.  Copies are kept
// only during a change: they serve the nodes it fetches again, and give the
// journal the old bytes of a node it then overwrites.
//
// Invariants: a held write is made only after the journal has saved its unit's
// old bytes (when the unit held bytes before the change); until then the file
// still holds those bytes; a clean copy is byte for byte what the file holds
// at its position; every read of the file's nodes looks at the buffer first,
// so a held write is seen as if it had been made, and during a change the
// file's end counts the held nodes past it; nothing is held past the end of
// the change (store_flush), and the buffer forgets a file whenever the cache
// does (store_forget).
#include "store/store_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/index_internal.h"
#include "store/invariant.h"
#include "store/journal.h"

StoreStats store_stats = {0, 0};
uint64_t store_fail_transfer = 0;
uint64_t store_fail_write = 0;

namespace {

// The transfer that store_fail_transfer names is made to fail.
bool injected_failure() {
    return store_fail_transfer != 0 &&
           store_stats.node_reads + store_stats.node_writes == store_fail_transfer;
}

// All zero is an empty place, so that the buffer lies in zero-filled memory that costs a
// process nothing until a change uses it.
struct BufferedNode {
    int32_t file;  // the file's handle + 1; 0: the place is empty
    int32_t position;
    bool held;  // a write not made yet
    uint8_t bytes[kNodeSize];
};

BufferedNode buffered[kBufferedNodes];
int held_count = 0;
int places_in_use = 0;

bool holds_file(const BufferedNode& b, int32_t handle) {
    return b.file != 0 && b.file == handle + 1;
}

void take_place(BufferedNode& b, int32_t handle, int32_t position) {
    if (b.file == 0) places_in_use++;
    b.file = handle + 1;
    b.position = position;
}

// The end of the last byte the current change of a file has written or held, per file.
struct WrittenEnd {
    int32_t handle = -1;
    int64_t end = 0;
};
std::vector<WrittenEnd> written_ends;  // a few: one per file a change writes at once

WrittenEnd* written_end_of(int32_t handle) {
    for (WrittenEnd& w : written_ends) {
        if (w.handle == handle) return &w;
    }
    return nullptr;
}

void note_written_end(int32_t handle, int32_t position, int count) {
    WrittenEnd* w = written_end_of(handle);
    if (!w) w = written_end_of(-1);
    if (!w) {
        written_ends.emplace_back();
        w = &written_ends.back();
    }
    if (w->handle != handle) *w = {handle, 0};
    w->end = std::max(w->end, (int64_t)position + count);
}

void forget_written_end(int32_t handle) {
    for (WrittenEnd& w : written_ends) {
        if (w.handle == handle || handle < 0) w.handle = -1;
    }
}

BufferedNode& place_of(int32_t position) {
    return buffered[((position - kRootBlockSize) / kNodeSize) % kBufferedNodes];
}

// The buffered node that holds all of [position, position + count), or nullptr.
BufferedNode* buffered_node(int32_t handle, int32_t position, int count) {
    if (position < kRootBlockSize || count <= 0) return nullptr;
    int32_t start = position - (position - kRootBlockSize) % kNodeSize;
    BufferedNode& b = place_of(start);
    if (!holds_file(b, handle) || b.position != start) return nullptr;
    if ((int64_t)position + count > (int64_t)start + kNodeSize) return nullptr;
    return &b;
}

void drop(BufferedNode& b) {
    if (b.held) held_count--;
    if (b.file != 0) places_in_use--;
    b.file = 0;
    b.held = false;
}

// Keeps a copy of a whole node just read or written during a change, unless its place holds
// a write.  A reader that changes nothing keeps no copies: it reads each node once anyway.
void keep_copy(int32_t handle, int32_t position, const void* bytes, int count) {
    if (count != kNodeSize || !is_node_position(position)) return;
    if (journal_change_start_length(handle) < 0) return;
    BufferedNode& b = place_of(position);
    if (b.held) return;
    take_place(b, handle, position);
    memcpy(b.bytes, bytes, kNodeSize);
}

// After a write made in the file: a copy of the whole node, and no stale copy of what it covered.
void refresh_after_write(int32_t handle, int32_t position, const void* bytes, int count) {
    if (position < kRootBlockSize) return;
    if (count == kNodeSize && is_node_position(position)) {
        BufferedNode& b = place_of(position);
        KOV_INVARIANT(!(b.held && holds_file(b, handle) && b.position == position));
        if (!b.held && holds_file(b, handle) && b.position == position) drop(b);
        keep_copy(handle, position, bytes, count);
        return;
    }
    for (int64_t at = position; at < (int64_t)position + count; at += kNodeSize) {
        BufferedNode* b = buffered_node(handle, (int32_t)at, 1);
        if (b) {
            KOV_INVARIANT(!b->held);
            drop(*b);
        }
    }
}

// Holds a whole-node write of the change; false when its place holds another
// write (then a save is due).
bool hold(int32_t handle, int32_t position, const void* bytes) {
    BufferedNode& b = place_of(position);
    bool same = holds_file(b, handle) && b.position == position;
    if (b.held && !same) return false;
    // The copy there is what the file holds: the journal takes the old bytes from it.
    if (same && !b.held) journal_note_old(handle, position, b.bytes);
    if (!b.held) held_count++;
    take_place(b, handle, position);
    b.held = true;
    memcpy(b.bytes, bytes, kNodeSize);
    return true;
}

// A change that has grown the file by this many nodes is taken for a bulk load (an import):
// from then on the nodes it adds wait like its other writes.  Until then a new node is
// written at once, as the tree's algorithms write a new node.
constexpr int64_t kBulkNewNodes = 16;

// Whether a whole-node write at `position` may wait: the change has begun, and the write
// overwrites bytes the file has or the change is a bulk load.
bool may_hold(int32_t handle, int32_t position) {
    int64_t start = journal_change_start_length(handle);
    if (start < 0) return false;
    int64_t end = store_file_end(handle);
    return (int64_t)position + kNodeSize <= end || end - start >= kBulkNewNodes * kNodeSize;
}

bool by_position(const BufferedNode* a, const BufferedNode* b) {
    return a->position < b->position;
}

// Makes the held writes of `handle`, whose units the journal has just saved:
// in ascending position, neighbours in one system call.
void write_held(int32_t handle) {
    if (held_count == 0) return;
    static BufferedNode* order[kBufferedNodes];
    int n = 0;
    for (BufferedNode& b : buffered) {
        if (b.held && holds_file(b, handle)) order[n++] = &b;
    }
    std::sort(order, order + n, by_position);
    constexpr int kMaxRun = 256;
    static struct iovec parts[kMaxRun];
    for (int i = 0; i < n;) {
        int run = 1;
        while (i + run < n && run < kMaxRun &&
               order[i + run]->position == order[i]->position + run * kNodeSize) {
            run++;
        }
        for (int k = 0; k < run; k++) parts[k] = {order[i + k]->bytes, (size_t)kNodeSize};
        ssize_t want = (ssize_t)run * kNodeSize;
        if (pwritev(handle, parts, run, (off_t)order[i]->position) != want) {
            store_fatal(order[i]->position, kFatalWrite);
        }
        for (int k = 0; k < run; k++) {
            order[i + k]->held = false;
            held_count--;
        }
        i += run;
    }
}

// The write's own range first (when there is one), then what the change is
// about to overwrite: the root block (written at every close or commit of a
// change), this file's dirty nodes (written when their slots are taken, or at
// close) and its held writes, which are then made.
void save_old_bytes_with_pending(int32_t handle, const JournalRange* own) {
    static JournalRange ranges[kBufferedNodes + kCacheSlots + 2];
    int n = 0;
    if (own) ranges[n++] = *own;
    ranges[n++] = {0, kRootBlockSize};
    n += cache_dirty_ranges(handle, ranges + n, kCacheSlots);
    if (held_count > 0) {
        for (const BufferedNode& b : buffered) {
            if (b.held && holds_file(b, handle)) ranges[n++] = {b.position, kNodeSize};
        }
    }
    journal_save(handle, ranges, n);
    write_held(handle);
}

}  // namespace

void store_read(int32_t position, void* buffer, int count) {
    int fd = store_state.current_index->handle;
    const BufferedNode* b = buffered_node(fd, position, count);
    if (b) {
        memcpy(buffer, b->bytes + (position - b->position), (size_t)count);
        return;
    }
    store_stats.node_reads++;
    ssize_t got = injected_failure() ? -1 : pread(fd, buffer, (size_t)count, (off_t)position);
    if (position < 0 || got != count) store_fatal(position, kFatalRead);
    keep_copy(fd, position, buffer, count);
}

void store_write(int32_t handle, int32_t position, const void* buffer, int count) {
    store_stats.node_writes++;
    bool fail = injected_failure() ||
                (store_fail_write != 0 && store_stats.node_writes == store_fail_write);
    if (!fail && count == kNodeSize && is_node_position(position) && may_hold(handle, position)) {
        // A place that holds another write gives it up first, with every write held with it.
        if (!hold(handle, position, buffer)) {
            save_old_bytes_with_pending(place_of(position).file - 1, nullptr);
            hold(handle, position, buffer);
        }
        note_written_end(handle, position, count);
        return;
    }
    if (journal_needs_save(handle, position, count)) {
        JournalRange own = {position, count};
        save_old_bytes_with_pending(handle, &own);
    }
    KOV_INVARIANT(!journal_needs_save(handle, position, count));
    ssize_t put = fail ? -1 : pwrite(handle, buffer, (size_t)count, (off_t)position);
    if (position < 0 || put != count) store_fatal(position, kFatalWrite);
    refresh_after_write(handle, position, buffer, count);
    note_written_end(handle, position, count);
}

// During a change every write of the file goes through here, so its end is known without
// asking the system.
int64_t store_file_end(int32_t handle) {
    int64_t start = journal_change_start_length(handle);
    if (start < 0) return (int64_t)lseek(handle, 0, SEEK_END);
    const WrittenEnd* w = written_end_of(handle);
    return w ? std::max(start, w->end) : start;
}

void store_flush(int32_t handle) {
    bool any = false;
    for (int i = 0; i < kBufferedNodes && held_count > 0 && !any; i++) {
        any = buffered[i].held && holds_file(buffered[i], handle);
    }
    if (any) save_old_bytes_with_pending(handle, nullptr);
    forget_written_end(handle);
}

void store_forget(int32_t handle) {
    for (BufferedNode& b : buffered) {
        if (places_in_use == 0) break;
        if (holds_file(b, handle) || (handle < 0 && b.file != 0)) drop(b);
    }
    forget_written_end(handle);
}

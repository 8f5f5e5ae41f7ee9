// The page table of the index files (store/pager.h): the 8 slots, the buffer of 2048 node
// places behind them, the journal states of the units the change overwrites, and the write
// path that moves pages between them.  Each transfer is one pread or pwrite at an absolute
// position, unbuffered; a short or failed transfer faults the file, with no retry.  The old
// bytes a save reads for the journal are not transfers: they neither count nor fail by
// injection.
//
// The fault: the first failed transfer, save or check of a file is recorded against it (its
// position and kind, store/status.h), its buffered places are dropped, and from then on the
// pager makes no write to that file or its journal, which stays on the disk for the rollback.
// A write of another file's pages that faults (a slot or a held write that file left) faults
// only that file: the operation at hand goes on.
#include "store/pager.h"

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
#include "store/store_io.h"

StoreState store_state;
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

// The read-ahead window (the read-ahead, below).
constexpr int kReadAhead = 64;

// Bytes the file holds at [start, start + count nodes): dropped at every write made in the
// file there and whenever the places forget the file.
struct ReadWindow {
    int32_t handle = -1;
    int32_t start = 0;
    int count = 0;
    uint8_t bytes[kReadAhead * kNodeSize];
};
ReadWindow window;

const uint8_t* window_copy(int32_t handle, int32_t position) {
    if (window.handle != handle || handle < 0 || position < window.start) return nullptr;
    int64_t k = ((int64_t)position - window.start) / kNodeSize;
    if (k >= window.count || (position - window.start) % kNodeSize != 0) return nullptr;
    return window.bytes + k * kNodeSize;
}

// A write made in the file over [position, position + count).
void window_written(int32_t handle, int64_t position, int64_t count) {
    if (window.handle != handle) return;
    int64_t end = (int64_t)window.start + (int64_t)window.count * kNodeSize;
    if (position < end && position + count > window.start) window.handle = -1;
}

void window_forget(int32_t handle) {
    if (handle < 0 || window.handle == handle) window.handle = -1;
}

bool holds_file(const BufferedNode& b, int32_t handle) {
    return b.file != 0 && b.file == handle + 1;
}

void take_place(BufferedNode& b, int32_t handle, int32_t position) {
    if (b.file == 0) places_in_use++;
    b.file = handle + 1;
    b.position = position;
}

// --- The faults, one per file at most ---

struct FileFault {
    int32_t handle = -1;
    StoreStatus status;
};
std::vector<FileFault> faults;  // a few: one per file that faulted and is still open

// The entry of `handle` (a descriptor, never -1), or with -1 a free entry; nullptr when none.
FileFault* entry_of(int32_t handle) {
    for (FileFault& f : faults) {
        if (f.handle == handle) return &f;
    }
    return nullptr;
}

FileFault* fault_of(int32_t handle) {
    return handle < 0 ? nullptr : entry_of(handle);
}

void forget_places(int32_t handle);

// Records the first fault of `handle` and gives back the recorded one.  A file not open has
// nothing to record it against: the status is given back as it is.
StoreStatus fault(int32_t handle, StoreStatus status) {
    if (handle < 0) return status;
    FileFault* f = fault_of(handle);
    if (f) return f->status;
    f = entry_of(-1);
    if (!f) {
        faults.emplace_back();
        f = &faults.back();
    }
    f->handle = handle;
    f->status = status;
    forget_places(handle);
    return status;
}

void forget_fault(int32_t handle) {
    for (FileFault& f : faults) {
        if (f.handle == handle || handle < 0) f.handle = -1;
    }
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

// The file being written whole with no journal (pager_write_whole) and its length then.
struct WholeFile {
    int32_t handle = -1;
    int64_t start = 0;
};
WholeFile whole_file;

// Where the change of `handle` began, as the buffer and the read-ahead see it: the journal's
// length before it, or the length of a file written whole, or -1 when no change has begun.
// Whatever saves old bytes asks the journal itself (a file written whole saves none).
int64_t change_start(int32_t handle) {
    int64_t start = journal_change_start_length(handle);
    if (start < 0 && handle >= 0 && whole_file.handle == handle) return whole_file.start;
    return start;
}

const uint8_t* clean_copy(int32_t handle, int32_t position);

// --- The units' journal states (store/pager.h) ---

constexpr uint8_t kUnitUnsaved = 0;
constexpr uint8_t kUnitNoted = 1;
constexpr uint8_t kUnitJournalled = 2;

constexpr int64_t kSweepLookBehind = 4;  // the sweep may step over the odd inner node
constexpr int64_t kSweepAhead = 64;

// The states of one file's units in its change; a unit past `state` is unsaved.
struct ChangeUnits {
    int32_t handle = -1;
    std::vector<uint8_t> state;
    int noted = 0;  // units in state kUnitNoted
};
std::vector<ChangeUnits> change_units;  // a few: one per file a change writes at once

ChangeUnits* units_of(int32_t handle) {
    for (ChangeUnits& c : change_units) {
        if (c.handle == handle) return &c;
    }
    return nullptr;
}

// A change begins with every unit unsaved (invariant 3).
void start_units(int32_t handle) {
    ChangeUnits* c = units_of(handle);
    if (!c) c = units_of(-1);
    if (!c) {
        change_units.emplace_back();
        c = &change_units.back();
    }
    c->handle = handle;
    c->state.clear();
    c->noted = 0;
}

uint8_t unit_state(int32_t handle, int64_t unit) {
    const ChangeUnits* c = units_of(handle);
    if (!c || unit >= (int64_t)c->state.size()) return kUnitUnsaved;
    return c->state[(size_t)unit];
}

// The one place a unit changes state: unsaved -> noted -> journalled, or unsaved ->
// journalled; a journalled unit stays so for the rest of the change.
void set_unit_state(int32_t handle, int64_t unit, uint8_t to) {
    ChangeUnits* c = units_of(handle);
    KOV_INVARIANT(c != nullptr);
    if (!c) return;
    uint8_t from = unit_state(handle, unit);
    KOV_INVARIANT(to > from);
    if ((int64_t)c->state.size() <= unit) c->state.resize((size_t)unit + 1, kUnitUnsaved);
    c->state[(size_t)unit] = to;
    if (from == kUnitNoted) c->noted--;
    if (to == kUnitNoted) c->noted++;
}

// The units of [position, position + count) that held bytes when the change began (of
// `length_before` bytes), as [*first, *last]; false when there are none.
bool old_units_of(int64_t length_before, int32_t position, int count, int64_t* first,
                  int64_t* last) {
    if (position < 0 || count <= 0 || position >= length_before) return false;
    int64_t end = std::min((int64_t)position + count, length_before);
    *first = unit_of(position);
    *last = unit_of(end - 1);
    return true;
}

// The bytes a unit had when the change began.
int unit_count(int64_t length_before, int64_t unit) {
    return (int)(std::min(unit_end(unit), length_before) - unit_start(unit));
}

// Whether a write of [position, position + count) must wait for a save (invariant 1): the
// change has not begun, or the write would overwrite old bytes not journalled yet.
bool needs_save(int32_t handle, int32_t position, int count) {
    if (!journal_is_attached(handle)) return false;
    int64_t length_before = journal_change_start_length(handle);
    // Until its header is on the disk a change makes no write in the file, not even past
    // its old end: the rollback could not cut the file back to a length it never read.
    if (length_before < 0 || !journal_change_is_durable(handle)) return true;
    int64_t first, last;
    if (!old_units_of(length_before, position, count, &first, &last)) return false;
    for (int64_t u = first; u <= last; u++) {
        if (unit_state(handle, u) != kUnitJournalled) return true;
    }
    return false;
}

// note: the old bytes of a node come from the buffer's clean copy of it (invariant 2)
// instead of being read back at the save.  Nothing happens before the change has begun.
void note_old(int32_t handle, int32_t position, const uint8_t* bytes) {
    int64_t length_before = journal_change_start_length(handle);
    if (length_before < 0 || !is_node_position(position)) return;
    int64_t unit = unit_of(position);
    if (unit_state(handle, unit) != kUnitUnsaved) return;
    if (unit_count(length_before, unit) != kNodeSize) return;
    journal_add_record(handle, position, bytes, kNodeSize);
    set_unit_state(handle, unit, kUnitNoted);
}

// A record of the unit's old bytes, read from the file, joins the batch; the unit counts as
// journalled from now, since the batch reaches the disk before any write it guards or the
// process ends.
bool add_unit_record(int32_t handle, int64_t length_before, int64_t unit) {
    if (unit_state(handle, unit) != kUnitUnsaved) return true;
    int64_t start = unit_start(unit);
    int count = unit_count(length_before, unit);
    const uint8_t* copy = count == kNodeSize ? clean_copy(handle, (int32_t)start) : nullptr;
    uint8_t old[kRootBlockSize];
    if (copy) {
        memcpy(old, copy, kNodeSize);
    } else if (pread(handle, old, (size_t)count, (off_t)start) != count) {
        return false;
    }
    journal_add_record(handle, (int32_t)start, old, count);
    set_unit_state(handle, unit, kUnitJournalled);
    return true;
}

bool add_range_records(int32_t handle, int64_t length_before, const PageRange& r) {
    int64_t first, last;
    if (!old_units_of(length_before, r.position, r.count, &first, &last)) return true;
    for (int64_t u = first; u <= last; u++) {
        if (!add_unit_record(handle, length_before, u)) return false;
    }
    return true;
}

// Whether a unit just before this one was journalled already in this change.
bool sweeping_forward(int32_t handle, int64_t unit) {
    for (int64_t u = std::max<int64_t>(1, unit - kSweepLookBehind); u < unit; u++) {
        if (unit_state(handle, u) == kUnitJournalled) return true;
    }
    return false;
}

// The units just after the write's own, when the change sweeps through the file.
bool add_sweep_records(int32_t handle, int64_t length_before, const PageRange& write) {
    int64_t first, last;
    if (!old_units_of(length_before, write.position, write.count, &first, &last)) return true;
    if (first == 0 || !sweeping_forward(handle, first)) return true;
    int64_t ahead_start = unit_start(last + 1);
    if (ahead_start >= length_before || ahead_start > INT32_MAX) return true;
    PageRange ahead = {(int32_t)ahead_start, (int)(kSweepAhead * kNodeSize)};
    return add_range_records(handle, length_before, ahead);
}

// Begins the change when it has not begun, with every unit unsaved.  A journal that refuses
// the change (it holds one cut short) faults the file with the refusal's sentence; any other
// failure with kind kFatalWrite at `where`, as the write it guards.
StoreStatus open_change(int32_t handle, int32_t where) {
    const char* refusal = nullptr;
    int began = journal_open_change(handle, &refusal);
    if (began == 1) start_units(handle);
    if (began >= 0) return store_ok();
    if (refusal) return fault(handle, store_untouchable(refusal));
    return fault(handle, store_damaged(where, kFatalWrite));
}

// save: begins the change when it has not begun, then journals, with one write and one
// sync, the old bytes of every unit the ranges touch that is not journalled yet (and the
// sweep's, ranges[0] being the write that asks), with the noted ones.  Faults the file (kind
// kFatalWrite, the first range's position) when the journal cannot be written, as the write it
// guards.
StoreStatus save_units(int32_t handle, const PageRange* ranges, int range_count) {
    if (!journal_is_attached(handle)) return store_ok();
    int32_t where = range_count > 0 ? ranges[0].position : 0;
    StoreStatus opened = open_change(handle, where);
    if (!opened.ok()) return opened;
    int64_t length_before = journal_change_start_length(handle);
    bool ok = range_count == 0 || add_sweep_records(handle, length_before, ranges[0]);
    for (int i = 0; ok && i < range_count; i++) {
        ok = add_range_records(handle, length_before, ranges[i]);
    }
    if (!ok || journal_write_batch(handle) != 1) {
        return fault(handle, store_damaged(where, kFatalWrite));
    }
    ChangeUnits* c = units_of(handle);
    for (size_t u = 0; c && c->noted > 0 && u < c->state.size(); u++) {
        if (c->state[u] == kUnitNoted) set_unit_state(handle, (int64_t)u, kUnitJournalled);
    }
    KOV_INVARIANT(!c || c->noted == 0);
    return store_ok();
}

// A node's places: kProbes of them, kProbeStride apart, so that a write whose first place holds
// another write waits in a later one.  A change that overwrites a run of neighbours fills the
// places of the run in order, and a node far away in the file (an inner node above the run)
// would otherwise meet one of them at its only place and force a save of every held write.
// A node is in at most one of its places.
constexpr int kProbes = 8;
constexpr int kProbeStride = 733;  // odd, and far from any run a change fills

BufferedNode& place_of(int32_t position, int probe) {
    int64_t home = ((int64_t)position - kRootBlockSize) / kNodeSize;
    return buffered[(home + (int64_t)probe * kProbeStride) % kBufferedNodes];
}

// The place that holds the node at `start` of `handle`, or nullptr.
BufferedNode* find_place(int32_t handle, int32_t start) {
    for (int p = 0; p < kProbes; p++) {
        BufferedNode& b = place_of(start, p);
        if (holds_file(b, handle) && b.position == start) return &b;
    }
    return nullptr;
}

// A place for a node that has none: an empty one, else one that holds a copy; nullptr when
// every place of the node holds a write.
BufferedNode* free_place(int32_t start) {
    BufferedNode* copy = nullptr;
    for (int p = 0; p < kProbes; p++) {
        BufferedNode& b = place_of(start, p);
        if (b.file == 0) return &b;
        if (!b.held && !copy) copy = &b;
    }
    return copy;
}

// The buffered node that holds all of [position, position + count), or nullptr.
BufferedNode* buffered_node(int32_t handle, int32_t position, int count) {
    if (position < kRootBlockSize || count <= 0) return nullptr;
    int32_t start = position - (position - kRootBlockSize) % kNodeSize;
    if ((int64_t)position + count > (int64_t)start + kNodeSize) return nullptr;
    return find_place(handle, start);
}

void drop(BufferedNode& b) {
    if (b.held) held_count--;
    if (b.file != 0) places_in_use--;
    b.file = 0;
    b.held = false;
}

// Keeps a copy of a whole node just read or written during a change, unless it is held or
// every place of it holds a write.  A reader that changes nothing keeps no copies: it reads
// each node once anyway.
void keep_copy(int32_t handle, int32_t position, const void* bytes, int count) {
    if (count != kNodeSize || !is_node_position(position)) return;
    if (change_start(handle) < 0) return;
    BufferedNode* b = find_place(handle, position);
    if (!b) b = free_place(position);
    if (!b || b->held) return;
    take_place(*b, handle, position);
    memcpy(b->bytes, bytes, kNodeSize);
}

// After a write made in the file: a copy of the whole node, and no stale copy of what it covered.
void refresh_after_write(int32_t handle, int32_t position, const void* bytes, int count) {
    if (position < kRootBlockSize) return;
    if (count == kNodeSize && is_node_position(position)) {
        BufferedNode* b = find_place(handle, position);
        KOV_INVARIANT(!(b && b->held));
        if (b && !b->held) drop(*b);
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

// Holds a whole-node write of the change; false when every place of the node holds another
// write (then a save is due).
bool hold(int32_t handle, int32_t position, const void* bytes) {
    BufferedNode* b = find_place(handle, position);
    // The copy there is what the file holds: the journal takes the old bytes from it.
    if (b && !b->held) note_old(handle, position, b->bytes);
    if (!b) b = free_place(position);
    if (!b) return false;
    KOV_INVARIANT(change_start(handle) >= 0);
    if (!b->held) held_count++;
    take_place(*b, handle, position);
    b->held = true;
    memcpy(b->bytes, bytes, kNodeSize);
    return true;
}

// A change that has grown the file by this many nodes is taken for a bulk load (an import):
// from then on the nodes it adds wait like its other writes.  Until then a new node is
// written at once, as the tree's algorithms write a new node.
constexpr int64_t kBulkNewNodes = 16;

// Whether a whole-node write at `position` may wait: the write overwrites bytes the file has,
// or the change is a bulk load.  An overwrite that comes before the change has begun begins
// it here, with its header only in the next batch: nothing is written in the file before that
// batch is saved, so the header reaches the disk in the same write and sync as the first old
// bytes instead of a sync of its own (a change begun by pager_begin_change has it there
// already).  A change that cannot begin faults the file: false, with its status in *failed.
bool may_hold(int32_t handle, int32_t position, StoreStatus* failed) {
    int64_t start = change_start(handle);
    if (start < 0) {
        if (!journal_is_attached(handle)) return false;
        if ((int64_t)position + kNodeSize > store_file_end(handle)) return false;
        *failed = open_change(handle, position);
        return failed->ok();
    }
    int64_t end = store_file_end(handle);
    return (int64_t)position + kNodeSize <= end || end - start >= kBulkNewNodes * kNodeSize;
}

#ifdef KOV_CHECK_INVARIANTS
// Invariant 6, and with `handle` >= 0 that nothing of that file is held.
bool counts_agree(int32_t handle) {
    int held = 0, in_use = 0;
    for (const BufferedNode& b : buffered) {
        if (b.file != 0) in_use++;
        if (b.held) held++;
        if (b.held && b.file == 0) return false;
        if (handle >= 0 && b.held && holds_file(b, handle)) return false;
    }
    return held == held_count && in_use == places_in_use;
}
#endif

bool by_position(const BufferedNode* a, const BufferedNode* b) {
    return a->position < b->position;
}

// Makes the held writes of `handle`, whose units the journal has just saved:
// in ascending position, neighbours in one system call.
StoreStatus write_held(int32_t handle) {
    if (held_count == 0) return store_ok();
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
        for (int k = 0; k < run; k++) {
            KOV_INVARIANT(!needs_save(handle, order[i + k]->position, kNodeSize));
            parts[k] = {order[i + k]->bytes, (size_t)kNodeSize};
        }
        ssize_t want = (ssize_t)run * kNodeSize;
        window_written(handle, order[i]->position, want);
        if (pwritev(handle, parts, run, (off_t)order[i]->position) != want) {
            return fault(handle, store_damaged(order[i]->position, kFatalWrite));
        }
        for (int k = 0; k < run; k++) {
            order[i + k]->held = false;
            held_count--;
        }
        i += run;
    }
    return store_ok();
}

// The ranges of `handle`'s dirty nodes (at most `max`), as the writes to come.
int cache_dirty_ranges(int32_t handle, PageRange* out, int max) {
    int n = 0;
    for (const CacheSlot& s : store_state.slots) {
        if (n >= max) break;
        if (s.owner != handle || !s.dirty || !is_node_position(s.node.node_pos)) continue;
        out[n++] = {s.node.node_pos, kNodeSize};
    }
    return n;
}

// The write's own range first (when there is one), then what the change is
// about to overwrite: the root block (written at every close or commit of a
// change), this file's dirty nodes (written when their slots are taken, or at
// close) and its held writes, which are then made.
StoreStatus save_old_bytes_with_pending(int32_t handle, const PageRange* own) {
    static PageRange ranges[kBufferedNodes + kCacheSlots + 2];
    int n = 0;
    if (own) ranges[n++] = *own;
    ranges[n++] = {0, kRootBlockSize};
    n += cache_dirty_ranges(handle, ranges + n, kCacheSlots);
    if (held_count > 0) {
        for (const BufferedNode& b : buffered) {
            if (b.held && holds_file(b, handle)) ranges[n++] = {b.position, kNodeSize};
        }
    }
    StoreStatus saved = save_units(handle, ranges, n);
    if (!saved.ok()) return saved;
    return write_held(handle);
}

// The read-ahead: a change that has written and reads from the file a node just after
// (within kSweepLookBehind nodes of) the last one it read there is taken for a sweep in
// ascending order that changes what it passes, and reads the next nodes with it in one system
// call into the read-ahead window.  The window is apart from the places, so that the held
// writes of the nodes behind the sweep never stand in its way; what a read finds there gets
// a place as any node read does, and the journal takes the old bytes of an unsaved unit from
// it.  After an import the leaves lie in key order, so a walk through the keys reads them so.

// Where the sweep stands: the node of the last read from the file, and the last node of the
// window (a walk through the leaves reads the inner nodes above the next ones before it goes
// on from there).
struct LastRead {
    int32_t handle = -1;
    int32_t latest = -1;
    int32_t front = -1;
};
LastRead last_read;

void note_read(int32_t handle, int32_t position, bool ahead) {
    if (last_read.handle != handle) last_read = LastRead();
    last_read.handle = handle;
    last_read.latest = position;
    if (ahead) last_read.front = position;
}

bool follows(int32_t before, int32_t position) {
    int64_t step = (int64_t)position - before;
    return before >= 0 && step > 0 && step <= kSweepLookBehind * kNodeSize;
}

bool reading_forward(int32_t handle, int32_t position) {
    return last_read.handle == handle &&
           (follows(last_read.latest, position) || follows(last_read.front, position));
}

// Whether the read of [position, position + count) is a sweep's next node, to read ahead.
bool sweeps_ahead(int32_t handle, int32_t position, int count) {
    if (count != kNodeSize || !is_node_position(position)) return false;
    if (change_start(handle) < 0 || !written_end_of(handle)) return false;
    return reading_forward(handle, position);
}

// Fills the window from `position` with one transfer; the file may end before its end.
// False when not even the first node came.
bool read_ahead(int32_t handle, int32_t position) {
    int64_t room = ((int64_t)INT32_MAX - position) / kNodeSize;
    size_t want = (size_t)std::min<int64_t>(kReadAhead, room) * kNodeSize;
    window.handle = -1;
    ssize_t got = injected_failure() ? -1 : pread(handle, window.bytes, want, (off_t)position);
    if (got < kNodeSize) return false;
    window.handle = handle;
    window.start = position;
    window.count = (int)(got / kNodeSize);
    note_read(handle, position + (window.count - 1) * kNodeSize, true);
    return true;
}

// A clean copy of the node at `position` (what the file holds there), from its place or the
// window, or nullptr.
// A unit the change has not overwritten still holds its old bytes, so the copy of one that is
// unsaved is what the journal must keep.
const uint8_t* clean_copy(int32_t handle, int32_t position) {
    const BufferedNode* b = buffered_node(handle, position, kNodeSize);
    if (b && !b->held) return b->bytes;
    return window_copy(handle, position);
}

}  // namespace

StoreStatus store_read(int32_t position, void* buffer, int count) {
    int fd = store_state.current_index->handle;
    const FileFault* f = fault_of(fd);
    if (f) return f->status;
    const BufferedNode* b = buffered_node(fd, position, count);
    if (b) {
        memcpy(buffer, b->bytes + (position - b->position), (size_t)count);
        return store_ok();
    }
    const uint8_t* ahead = count == kNodeSize ? window_copy(fd, position) : nullptr;
    if (ahead) {
        memcpy(buffer, ahead, kNodeSize);
        keep_copy(fd, position, buffer, count);
        return store_ok();
    }
    store_stats.node_reads++;
    if (sweeps_ahead(fd, position, count)) {
        if (!read_ahead(fd, position)) return fault(fd, store_damaged(position, kFatalRead));
        memcpy(buffer, window.bytes, kNodeSize);
        keep_copy(fd, position, buffer, count);
        return store_ok();
    }
    ssize_t got = injected_failure() ? -1 : pread(fd, buffer, (size_t)count, (off_t)position);
    if (position < 0 || got != count) return fault(fd, store_damaged(position, kFatalRead));
    keep_copy(fd, position, buffer, count);
    if (is_node_position(position)) note_read(fd, position, false);
    return store_ok();
}

StoreStatus store_write(int32_t handle, int32_t position, const void* buffer, int count) {
    const FileFault* f = fault_of(handle);
    if (f) return f->status;
    store_stats.node_writes++;
    bool fail = injected_failure() ||
                (store_fail_write != 0 && store_stats.node_writes == store_fail_write);
    StoreStatus began;
    if (!fail && count == kNodeSize && is_node_position(position) &&
        may_hold(handle, position, &began)) {
        // Places that all hold other writes give them up first, with every write held with
        // them (of each file that holds one); a file that faults instead has its held writes
        // dropped with its places.
        for (int p = 0; p < kProbes && !hold(handle, position, buffer); p++) {
            BufferedNode& b = place_of(position, p);
            if (!b.held) continue;
            int32_t other = b.file - 1;
            StoreStatus given_up = save_old_bytes_with_pending(other, nullptr);
            if (!given_up.ok() && other == handle) return given_up;
        }
        note_written_end(handle, position, count);
        return store_ok();
    }
    if (!began.ok()) return began;
    if (needs_save(handle, position, count)) {
        PageRange own = {position, count};
        StoreStatus saved = save_old_bytes_with_pending(handle, &own);
        if (!saved.ok()) return saved;
    }
    KOV_INVARIANT(!needs_save(handle, position, count));
    window_written(handle, position, count);
    ssize_t put = fail ? -1 : pwrite(handle, buffer, (size_t)count, (off_t)position);
    if (position < 0 || put != count) return fault(handle, store_damaged(position, kFatalWrite));
    refresh_after_write(handle, position, buffer, count);
    note_written_end(handle, position, count);
    return store_ok();
}

StoreStatus pager_fault(int32_t handle) {
    const FileFault* f = fault_of(handle);
    return f ? f->status : store_ok();
}

StoreStatus pager_note_fault(int32_t handle, StoreStatus status) {
    return fault(handle, status);
}

// During a change every write of the file goes through here, so its end is known without
// asking the system.
int64_t store_file_end(int32_t handle) {
    int64_t start = change_start(handle);
    if (start < 0) return (int64_t)lseek(handle, 0, SEEK_END);
    const WrittenEnd* w = written_end_of(handle);
    return w ? std::max(start, w->end) : start;
}

StoreStatus store_flush(int32_t handle) {
    const FileFault* f = fault_of(handle);
    if (f) return f->status;
    bool any = false;
    for (int i = 0; i < kBufferedNodes && held_count > 0 && !any; i++) {
        any = buffered[i].held && holds_file(buffered[i], handle);
    }
    if (any) {
        StoreStatus saved = save_old_bytes_with_pending(handle, nullptr);
        if (!saved.ok()) return saved;
    }
    KOV_INVARIANT(counts_agree(handle));
    forget_written_end(handle);
    window_forget(handle);
    return store_ok();
}

namespace {

void forget_places(int32_t handle) {
    for (BufferedNode& b : buffered) {
        if (places_in_use == 0) break;
        if (holds_file(b, handle) || (handle < 0 && b.file != 0)) drop(b);
    }
    KOV_INVARIANT(counts_agree(handle));
    forget_written_end(handle);
    if (handle < 0 || last_read.handle == handle) last_read = LastRead();
    if (handle < 0 || whole_file.handle == handle) whole_file = WholeFile();
    window_forget(handle);
}

}  // namespace

void store_forget(int32_t handle) {
    forget_places(handle);
    forget_fault(handle);
}

// --- The slots ---

void cache_empty_slot(int slot) {
    node_table_drop(&store_state.slots[slot].node);
    store_state.slots[slot].dirty = 0;
    store_state.slots[slot].owner = kNoOwner;
}

// By the node's address: the slots are one array, so a slot's node lies a whole number of
// slots from the first one's.
int slot_of(const IndexNode* node) {
    uintptr_t at = reinterpret_cast<uintptr_t>(node);
    uintptr_t first = reinterpret_cast<uintptr_t>(&store_state.slots[0].node);
    if (at < first) return -1;
    uintptr_t apart = at - first;
    if (apart % sizeof(CacheSlot) != 0 || apart / sizeof(CacheSlot) >= (uintptr_t)kCacheSlots) {
        return -1;
    }
    return (int)(apart / sizeof(CacheSlot));
}

void cache_init_once() {
    if (store_state.cache_ready) return;
    for (CacheSlot& slot : store_state.slots) {
        slot.dirty = 0;
        slot.owner = kNoOwner;
        slot.reserved = 0;
        slot.node.node_pos = kNoNode;
    }
    for (NodeTable& t : store_state.slot_tables) t.node = nullptr;
    store_state.root_table.node = nullptr;
    store_state.current_slot = 0;
    store_state.cache_ready = 1;
}

void store_cache_reset() {
    store_forget(-1);
    store_state.cache_ready = 0;
    cache_init_once();
    store_state.current_index = nullptr;
    store_state.current_node = nullptr;
    store_state.second_node = nullptr;
}

// A dirty node of another file that faults at its write back faults only that file.
StoreStatus take_slot(int* slot_taken) {
    int slot = (store_state.current_slot + 1) % kCacheSlots;
    CacheSlot& s = store_state.slots[slot];
    KOV_INVARIANT(&s.node != store_state.current_node);
    KOV_INVARIANT(!s.dirty || node_is_sound(&s.node) || fault_of(s.owner));
    int32_t handle = store_state.current_index->handle;
    if (s.dirty) {
        StoreStatus written = write_node(s.owner, s.node.node_pos, &s.node);
        if (!written.ok() && s.owner == handle) return written;
    }
    node_table_drop(&s.node);
    s.owner = handle;
    s.dirty = 0;
    *slot_taken = slot;
    return store_ok();
}

namespace {

// The slot each node position was last found in, by a few bits of the position: a guess that
// a hit checks first (a deletion walks down the same path many times a key), and that is only
// ever taken when the slot holds that node.
constexpr int kSlotGuesses = 64;
uint8_t slot_guess[kSlotGuesses];

int guess_index(int32_t position) {
    return (int)(((uint32_t)position / kNodeSize) % kSlotGuesses);
}

}  // namespace

// A node of a file sits in one slot at most, so the guessed slot, when it holds the node, is
// the one the walk over the slots finds.
const IndexNode* cache_peek(int32_t position) {
    int32_t handle = store_state.current_index->handle;
    const CacheSlot& g = store_state.slots[slot_guess[guess_index(position)]];
    if (g.node.node_pos == position && g.owner == handle) return &g.node;
    for (const CacheSlot& s : store_state.slots) {
        if (s.node.node_pos == position && s.owner == handle) return &s.node;
    }
    return nullptr;
}

namespace {

// The slot each depth's node of the way was found in last, tried first: the way of a run of
// deletions stays the same for many keys.
uint8_t way_slot[kMaxDepth];

// The slot that holds the node, or kCacheSlots: out of line, so that the hint's hit does not pay
// for the loads of the walk over every slot.
[[gnu::noinline]] int slot_holding(int32_t position, int32_t handle) {
    int i = 0;
    while (i < kCacheSlots && !(store_state.slots[i].node.node_pos == position &&
                                store_state.slots[i].owner == handle)) {
        i++;
    }
    return i;
}

}  // namespace

bool cache_holds_way(const IndexFile* ix, int level) {
    if (level >= kMaxDepth) return false;
    int32_t handle = ix->handle;
    for (int d = 1; d <= level; d++) {
        int32_t position = ix->path[d].node_pos;
        const CacheSlot& g = store_state.slots[way_slot[d]];
        if (g.node.node_pos == position && g.owner == handle) continue;
        int i = slot_holding(position, handle);
        if (i == kCacheSlots) return false;
        way_slot[d] = (uint8_t)i;
    }
    return true;
}

namespace {

// fetch_node's miss: the node is read into a slot taken for it.  Apart from the hit, which a
// walk makes for nearly every node it visits, so that the hit costs no frame for the bytes.
[[gnu::noinline]] StoreStatus fetch_into_slot(int32_t position) {
    int32_t handle = store_state.current_index->handle;
    int slot = 0;
    StoreStatus taken = take_slot(&slot);
    if (!taken.ok()) return taken;
    store_state.current_slot = slot;
    IndexNode* node = &store_state.slots[slot].node;
    // Until the node passes its checks the slot must not look like a hit.
    node->node_pos = kNoNode;
    uint8_t bytes[kNodeSize];
    StoreStatus read = store_read(position, bytes, kNodeSize);
    if (read.ok()) node_decode(bytes, node);
    if (!read.ok() || node->node_pos != position || node->left_child == kFreeMark ||
        !node_is_sound(node)) {
        node->node_pos = kNoNode;
        cache_empty_slot(slot);
        return read.ok() ? fault(handle, store_damaged(position, kFatalRead)) : read;
    }
    store_state.current_node = node;
    return store_ok();
}

}  // namespace

StoreStatus fetch_node(int32_t position) {
    int32_t handle = store_state.current_index->handle;
    int guess = slot_guess[guess_index(position)];
    CacheSlot& g = store_state.slots[guess];
    if (g.node.node_pos == position && g.owner == handle) {
        store_state.current_slot = guess;
        store_state.current_node = &g.node;
        return store_ok();
    }
    for (int i = 0; i < kCacheSlots; i++) {
        CacheSlot& s = store_state.slots[i];
        if (s.node.node_pos == position && s.owner == handle) {
            slot_guess[guess_index(position)] = (uint8_t)i;
            store_state.current_slot = i;
            store_state.current_node = &s.node;
            return store_ok();
        }
    }
    StoreStatus fetched = fetch_into_slot(position);
    if (!fetched.ok()) return fetched;
    slot_guess[guess_index(position)] = (uint8_t)store_state.current_slot;
    return store_ok();
}

#ifdef KOV_CHECK_INVARIANTS
bool current_node_is_placed() {
    const IndexNode* n = store_state.current_node;
    return n == &store_state.current_index->root ||
           (store_state.current_slot >= 0 && store_state.current_slot < kCacheSlots &&
            n == &store_state.slots[store_state.current_slot].node);
}
#endif

void mark_dirty() {
    KOV_INVARIANT(current_node_is_placed());
    if (store_state.current_node == &store_state.current_index->root) return;
    mark_slot_dirty(store_state.current_slot);
}

void mark_slot_dirty(int slot) {
    KOV_INVARIANT(slot >= 0 && slot < kCacheSlots);
    CacheSlot& s = store_state.slots[slot];
    KOV_INVARIANT(s.owner == store_state.current_index->handle);
    KOV_INVARIANT(is_node_position(s.node.node_pos));
    s.dirty = 1;
}

StoreStatus pager_write_back(int32_t handle, bool forget) {
    for (CacheSlot& slot : store_state.slots) {
        if (slot.owner != handle) continue;
        if (slot.dirty) {
            StoreStatus written = write_node(handle, slot.node.node_pos, &slot.node);
            if (!written.ok()) return written;
            slot.dirty = 0;
        }
        if (forget) slot.node.node_pos = kNoNode;
    }
    return store_ok();
}

void pager_forget_file(int32_t handle) {
    store_forget(handle);
    for (int i = 0; i < kCacheSlots; i++) {
        CacheSlot& slot = store_state.slots[i];
        if (slot.owner != handle) continue;
        slot.node.node_pos = kNoNode;
        cache_empty_slot(i);
    }
}

// The header's own sync, before any record: a caller that begins the change itself (the pack)
// changes other files before the index's first write, and a rollback of those relies on the
// journal's length before and tie being on the disk from the start.
StoreStatus pager_begin_change(int32_t handle) {
    const FileFault* f = fault_of(handle);
    if (f) return f->status;
    if (!journal_is_attached(handle) || journal_change_start_length(handle) >= 0) {
        return store_ok();
    }
    StoreStatus opened = open_change(handle, 0);
    if (!opened.ok()) return opened;
    if (journal_write_batch(handle) != 1) return fault(handle, store_damaged(0, kFatalWrite));
    return store_ok();
}

StoreStatus pager_write_whole(int32_t handle) {
    KOV_INVARIANT(!journal_is_attached(handle));
    off_t end = lseek(handle, 0, SEEK_END);
    if (end < 0) return fault(handle, store_damaged(0, kFatalRead));
    whole_file = {handle, (int64_t)end};
    return store_ok();
}

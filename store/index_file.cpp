// Opening, creating and closing an index file.  The root block is read once
// at open and written once at close; index_close is the one point where the
// file on disk is whole again (root block and this file's dirty nodes), with
// index_commit as the same point for an index that stays open.
//
// An index that nothing changed is never written: a reader's close must not
// put its old root block over the changes another process made meanwhile.
// index_create never empties a file that already holds a root block, so two
// processes creating the first index at once cannot wipe each other's work.
//
// An index kept open across lock holds may find, at a reload, that its name now gives another
// file (a repair renamed its new index into place under the exclusive lock).  It then lets go
// of the replaced file and opens the one under the name, so that a change made after the
// reload, and the journal that guards it, belong to the index every other program uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "store/check.h"
#include "store/durable.h"
#include "store/index_internal.h"
#include "store/invariant.h"
#include "store/journal.h"

namespace {

constexpr mode_t kCreateMode = 0666;  // read-write, narrowed by the umask

bool free_head_is_sound(int32_t free_head) {
    return free_head == kNoNode || is_node_position(free_head);
}

#ifdef KOV_CHECK_INVARIANTS
// The descriptors of the open indexes whose file passed the check walk when it was opened: a
// change may not break a sound file, while a file damaged already (a test's fixture, the input
// of a repair) is not held to the check after a change either.
std::vector<int32_t> sound_at_open;

// The check walk (store/check.h) of the file open on `fd`; prints the faults when `tell`.  The
// index keeps no name of its own; /proc names the very file the descriptor holds.
bool file_is_sound(int32_t fd, int allow_duplicates, bool tell) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", (int)fd);
    IndexCheckReport report;
    if (index_check(path, nullptr, allow_duplicates, &report) == 1) return true;
    for (int i = 0; tell && i < report.fault_count && i < kCheckMaxFaults; i++) {
        fprintf(stderr, "index check after close: %s\n", report.faults[i]);
    }
    return false;
}

void note_soundness_at_open(const IndexFile* ix) {
    sound_at_open.erase(std::remove(sound_at_open.begin(), sound_at_open.end(), ix->handle),
                        sound_at_open.end());
    if (file_is_sound(ix->handle, ix->allow_duplicates, false)) sound_at_open.push_back(ix->handle);
}

// Whether a close that wrote a change left a file that was sound at open sound still.
bool change_kept_the_file_sound(const IndexFile* ix) {
    auto at = std::find(sound_at_open.begin(), sound_at_open.end(), ix->handle);
    if (at == sound_at_open.end()) return true;
    sound_at_open.erase(at);
    return file_is_sound(ix->handle, ix->allow_duplicates, true);
}
#endif

StoreStatus load_root_block(IndexFile* ix) {
    uint8_t bytes[kRootBlockSize];
    StoreStatus read = store_read(0, bytes, kRootBlockSize);
    if (!read.ok()) return read;
    root_block_decode(bytes, ix);
    if (!node_is_sound(&ix->root) || ix->root.left_child == kFreeMark ||
        !free_head_is_sound(ix->free_head)) {
        return pager_note_fault(ix->handle, store_damaged(0, kFatalRead));
    }
    return store_ok();
}

void init_empty_root(IndexFile* ix) {
    ix->height = 1;
    ix->free_head = kNoNode;
    ix->level = 0;
    ix->path[0].node_pos = 0;
    ix->path[0].offset = -1;
    ix->root.node_pos = 0;
    ix->root.used = 0;
    ix->root.left_child = kNoNode;
    memset(ix->root.entries, 0, sizeof ix->root.entries);
}

StoreStatus write_root_block(IndexFile* ix) {
    uint8_t bytes[kRootBlockSize];
    root_block_encode(ix, bytes);
    return store_write(ix->handle, 0, bytes, kRootBlockSize);
}

// A file shorter than a root block was just made, or its making was cut short.
StoreStatus holds_root_block(int fd, bool* holds) {
    struct stat st;
    if (fstat(fd, &st) != 0) return store_damaged(0, kFatalOpenClose);
    *holds = st.st_size >= kRootBlockSize;
    return store_ok();
}

// A new index is on the disk, name and all, before any change can begin in it: a journal
// of a change must never outlive the file it would roll back.
StoreStatus write_empty_root(IndexFile* ix, const char* file_name) {
    if (ftruncate(ix->handle, 0) != 0) return store_damaged(0, kFatalWrite);
    init_empty_root(ix);
    StoreStatus written = write_root_block(ix);
    if (!written.ok()) return written;
    if (fsync(ix->handle) != 0 || !sync_directory_of(file_name).ok()) {
        return store_damaged(0, kFatalWrite);
    }
    return store_ok();
}

// The sentence of the last refusal of a file that is no index, kept for its status.
char not_regular_sentence[kPathCapacity + 64];

// A FIFO, a device or a directory is no index: refused before anything reads it.
StoreStatus open_index_file(const char* file_name, int flags, int* fd_opened) {
    int fd = open_regular(file_name, flags, kCreateMode);
    if (fd < 0 && errno == EINVAL) {
        snprintf(not_regular_sentence, sizeof not_regular_sentence,
                 "The index %s is not a regular file.", file_name);
        return store_untouchable(not_regular_sentence);
    }
    if (fd < 0) return store_damaged(0, kFatalOpenClose);
    *fd_opened = fd;
    return store_ok();
}

// The name is kept whole or the index is not opened: a cut name would reopen another file.
StoreStatus remember_name(IndexFile* ix, const char* file_name) {
    int n = snprintf(ix->file_name, sizeof ix->file_name, "%s", file_name);
    if (n < 0 || (size_t)n >= sizeof ix->file_name) return store_damaged(0, kFatalOpenClose);
    return store_ok();
}

// A name that cannot be looked at is taken for another file: the reopen then says why.
bool name_gives_open_file(const IndexFile* ix) {
    struct stat named;
    struct stat open_file;
    if (stat(ix->file_name, &named) != 0 || fstat(ix->handle, &open_file) != 0) return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

// REQUIRES: no cached node of the old handle is left.  The new file is opened before the old
// one is closed, so the two never share a descriptor number in the cache or the journal.
// When it cannot be opened the old one stays open.
StoreStatus reopen_by_name(IndexFile* ix) {
    int fd = -1;
    StoreStatus opened = open_index_file(ix->file_name, O_RDWR, &fd);
    if (!opened.ok()) return opened;
    journal_detach(ix->handle);
    close(ix->handle);
    ix->handle = fd;
    store_forget(fd);
    journal_attach(fd, ix->file_name);
    return store_ok();
}

// Drops this file's cached copies and its journal's tie, and closes it.
StoreStatus let_go_of_file(IndexFile* ix) {
    store_forget(ix->handle);
    journal_detach(ix->handle);
    int fd = ix->handle;
    ix->handle = -1;
    ix->changed = 0;
    if (close(fd) != 0) return store_failed(errno);
    return store_ok();
}

// Forgets every cached node of this file without writing it, leaves its journal on the disk
// and closes it: what becomes of a faulted index, and of an abandoned change.
void give_up_file(IndexFile* ix) {
    if (ix->handle < 0) return;
    make_current(ix);
    pager_forget_file(ix->handle);
    journal_abandon(ix->handle);
    journal_detach(ix->handle);
    close(ix->handle);
    ix->handle = -1;
    ix->changed = 0;
}

// The end of an open or create that failed: nothing stays open, and the index keeps the fault.
StoreStatus failed_open(IndexFile* ix, StoreStatus status) {
    StoreStatus fault = ix->handle >= 0 ? index_settle(ix, status) : status;
    ix->fault = fault;
    give_up_file(ix);
    return fault;
}

// The writes that make the file whole: the root block when it changed, this file's dirty
// nodes, the held writes, then the journal's emptying.
StoreStatus write_out(IndexFile* ix, bool forget) {
    if (ix->changed) {
        StoreStatus written = write_root_block(ix);
        if (!written.ok()) return written;
    }
    StoreStatus status = pager_write_back(ix->handle, forget);
    if (status.ok()) status = store_flush(ix->handle);
    if (!status.ok()) return status;
    // The change is whole on the disk: its journal goes (store/journal.h).
    if (!journal_commit(ix->handle)) {
        return pager_note_fault(ix->handle, store_damaged(0, kFatalWrite));
    }
    return store_ok();
}

}  // namespace

StoreStatus index_open(const char* file_name, IndexFile* ix, int allow_duplicates) {
    ix->fault = store_ok();
    ix->handle = -1;
    make_current(ix);
    StoreStatus status = remember_name(ix, file_name);
    int fd = -1;
    if (status.ok()) status = open_index_file(file_name, O_RDWR, &fd);
    if (!status.ok()) return failed_open(ix, status);
    ix->handle = fd;
    store_forget(fd);  // a number the system just handed out belongs to no open index
    journal_attach(fd, file_name);
    ix->allow_duplicates = (int16_t)allow_duplicates;
    ix->changed = 0;
    status = load_root_block(ix);
    if (!status.ok()) return failed_open(ix, status);
    cache_init_once();
#ifdef KOV_CHECK_INVARIANTS
    note_soundness_at_open(ix);
#endif
    StoreStatus first = index_first(ix);
    return first.ok() ? first : failed_open(ix, first);
}

// The caller holds the database lock, so an index that another process made
// between the caller's look for the file and this open is simply opened.
StoreStatus index_create(const char* file_name, IndexFile* ix, int allow_duplicates) {
    ix->fault = store_ok();
    ix->handle = -1;
    make_current(ix);
    StoreStatus status = remember_name(ix, file_name);
    int fd = -1;
    if (status.ok()) status = open_index_file(file_name, O_RDWR | O_CREAT, &fd);
    if (!status.ok()) return failed_open(ix, status);
    ix->handle = fd;
    journal_detach(fd);  // a number the system just handed out belongs to no open index
    store_forget(fd);
    ix->allow_duplicates = (int16_t)allow_duplicates;
    ix->changed = 0;
    bool holds = false;
    status = holds_root_block(fd, &holds);
    if (status.ok()) {
        // What was there when it holds no root block was no index: nothing to keep.
        status = holds ? load_root_block(ix) : write_empty_root(ix, file_name);
    }
    if (!status.ok()) return failed_open(ix, status);
    journal_attach(fd, file_name);
    cache_init_once();
#ifdef KOV_CHECK_INVARIANTS
    note_soundness_at_open(ix);
#endif
    StoreStatus first = index_first(ix);
    return first.ok() ? first : failed_open(ix, first);
}

// The first write of a close or commit saves the old bytes of the root block
// and of every dirty node of this file in one batch (store/pager.h), so the
// writes after it need no journal sync of their own.
//
// In the checking builds a close that wrote a change checks the whole file, when it was sound
// at open.  A close that wrote nothing has nothing to check.
StoreStatus index_close(IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (fault.ok()) {
        make_current(ix);
        fault = index_settle(ix, write_out(ix, true));
    }
    if (!fault.ok()) {
        give_up_file(ix);
        return fault;
    }
    KOV_INVARIANT(!ix->changed || change_kept_the_file_sound(ix));
    if (!let_go_of_file(ix).ok()) {
        ix->fault = store_damaged(0, kFatalWrite);
        return ix->fault;
    }
    return store_ok();
}

// An index with no change and none begun has no dirty or held node: the write-back and the
// flush only drop the file's copies, and nothing here can meet a failed transfer.
StoreStatus index_close_unchanged(IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) {
        give_up_file(ix);
        return fault;
    }
    if (ix->changed || journal_change_start_length(ix->handle) >= 0) return store_refused();
    make_current(ix);
    StoreStatus dropped = pager_write_back(ix->handle, true);
    if (dropped.ok()) dropped = store_flush(ix->handle);
    KOV_INVARIANT(dropped.ok());
    return let_go_of_file(ix);
}

StoreStatus index_commit(IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) return fault;
    make_current(ix);
    if (!ix->changed) return store_ok();
    StoreStatus written = index_settle(ix, write_out(ix, false));
    if (!written.ok()) return written;
    ix->changed = 0;
    return store_ok();
}

StoreStatus index_begin_change(IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) return fault;
    return index_settle(ix, pager_begin_change(ix->handle));
}

StoreStatus index_abandon(IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    give_up_file(ix);
    return fault;
}

StoreStatus index_reload(IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) return fault;
    if (ix->changed) return store_refused();
    make_current(ix);
    pager_forget_file(ix->handle);
    StoreStatus status = store_ok();
    if (!name_gives_open_file(ix)) status = reopen_by_name(ix);
    if (status.ok()) status = load_root_block(ix);
    if (!status.ok()) return index_settle(ix, status);
    return index_first(ix);
}

void index_entry_set(IndexEntry* entry, const char* key, int32_t data_offset) {
    size_t length = strnlen(key, kMaxKeyLength);
    memcpy(entry->key, key, length);
    entry->key[length] = '\0';
    entry->child = kNoNode;
    entry->data_offset = data_offset;
}

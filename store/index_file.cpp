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
#include "store/fatal.h"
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

void load_root_block(IndexFile* ix) {
    uint8_t bytes[kRootBlockSize];
    store_read(0, bytes, kRootBlockSize);
    root_block_decode(bytes, ix);
    if (!node_is_sound(&ix->root) || ix->root.left_child == kFreeMark ||
        !free_head_is_sound(ix->free_head)) {
        store_fatal(0, kFatalRead);
    }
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

void write_root_block(IndexFile* ix) {
    uint8_t bytes[kRootBlockSize];
    root_block_encode(ix, bytes);
    store_write(ix->handle, 0, bytes, kRootBlockSize);
}

// A file shorter than a root block was just made, or its making was cut short.
bool holds_root_block(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) store_fatal(0, kFatalOpenClose);
    return st.st_size >= kRootBlockSize;
}

// A new index is on the disk, name and all, before any change can begin in it: a journal
// of a change must never outlive the file it would roll back.
void write_empty_root(IndexFile* ix, const char* file_name) {
    if (ftruncate(ix->handle, 0) != 0) store_fatal(0, kFatalWrite);
    init_empty_root(ix);
    write_root_block(ix);
    if (fsync(ix->handle) != 0 || !sync_directory_of(file_name).ok()) store_fatal(0, kFatalWrite);
}

// A FIFO, a device or a directory is no index: refused before anything reads it.
int open_index_file(const char* file_name, int flags) {
    int fd = open_regular(file_name, flags, kCreateMode);
    if (fd < 0 && errno == EINVAL) {
        char sentence[512];
        snprintf(sentence, sizeof sentence, "The index %s is not a regular file.", file_name);
        store_refuse(sentence);
    }
    if (fd < 0) store_fatal(0, kFatalOpenClose);
    return fd;
}

// The name is kept whole or the index is not opened: a cut name would reopen another file.
void remember_name(IndexFile* ix, const char* file_name) {
    int n = snprintf(ix->file_name, sizeof ix->file_name, "%s", file_name);
    if (n < 0 || (size_t)n >= sizeof ix->file_name) store_fatal(0, kFatalOpenClose);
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
void reopen_by_name(IndexFile* ix) {
    int fd = open_index_file(ix->file_name, O_RDWR);
    journal_detach(ix->handle);
    close(ix->handle);
    ix->handle = fd;
    store_forget(fd);
    journal_attach(fd, ix->file_name);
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

}  // namespace

int index_open(const char* file_name, IndexFile* ix, int allow_duplicates) {
    make_current(ix);
    remember_name(ix, file_name);
    int fd = open_index_file(file_name, O_RDWR);
    ix->handle = fd;
    store_forget(fd);  // a number the system just handed out belongs to no open index
    journal_attach(fd, file_name);
    ix->allow_duplicates = (int16_t)allow_duplicates;
    ix->changed = 0;
    load_root_block(ix);
    cache_init_once();
#ifdef KOV_CHECK_INVARIANTS
    note_soundness_at_open(ix);
#endif
    return index_first(ix);
}

// The caller holds the database lock, so an index that another process made
// between the caller's look for the file and this open is simply opened.
int index_create(const char* file_name, IndexFile* ix, int allow_duplicates) {
    make_current(ix);
    remember_name(ix, file_name);
    int fd = open_index_file(file_name, O_RDWR | O_CREAT);
    ix->handle = fd;
    journal_detach(fd);  // a number the system just handed out belongs to no open index
    store_forget(fd);
    ix->allow_duplicates = (int16_t)allow_duplicates;
    ix->changed = 0;
    if (holds_root_block(fd)) {
        load_root_block(ix);
    } else {
        write_empty_root(ix, file_name);  // what was there was no index: nothing to keep
    }
    journal_attach(fd, file_name);
    cache_init_once();
#ifdef KOV_CHECK_INVARIANTS
    note_soundness_at_open(ix);
#endif
    return index_first(ix);
}

// The first write of a close or commit saves the old bytes of the root block
// and of every dirty node of this file in one batch (store/pager.h), so the
// writes after it need no journal sync of their own.
//
// In the checking builds a close that wrote a change checks the whole file, when it was sound
// at open.  A close that wrote nothing has nothing to check.
int index_close(IndexFile* ix) {
    make_current(ix);
    bool wrote = ix->changed != 0;
    if (wrote) write_root_block(ix);
    pager_write_back(ix->handle, true);
    store_flush(ix->handle);
    // The change is whole on the disk: its journal goes (store/journal.h).
    journal_commit(ix->handle);
    KOV_INVARIANT(!wrote || change_kept_the_file_sound(ix));
    if (!let_go_of_file(ix).ok()) store_fatal(0, kFatalWrite);
    return kIndexOk;
}

// An index with no change and none begun has no dirty or held node: the write-back and the
// flush only drop the file's copies, and nothing here can meet a failed transfer.
StoreStatus index_close_unchanged(IndexFile* ix) {
    if (ix->changed || journal_change_start_length(ix->handle) >= 0) return store_refused();
    make_current(ix);
    pager_write_back(ix->handle, true);
    store_flush(ix->handle);
    return let_go_of_file(ix);
}

int index_commit(IndexFile* ix) {
    make_current(ix);
    if (!ix->changed) return kIndexOk;
    write_root_block(ix);
    pager_write_back(ix->handle, false);
    store_flush(ix->handle);
    journal_commit(ix->handle);
    ix->changed = 0;
    return kIndexOk;
}

int index_begin_change(IndexFile* ix) {
    pager_begin_change(ix->handle);
    return kIndexOk;
}

int index_abandon(IndexFile* ix) {
    make_current(ix);
    pager_forget_file(ix->handle);
    journal_abandon(ix->handle);
    journal_detach(ix->handle);
    close(ix->handle);
    ix->handle = -1;
    ix->changed = 0;
    return kIndexOk;
}

StoreStatus index_reload(IndexFile* ix) {
    if (ix->changed) return store_refused();
    make_current(ix);
    pager_forget_file(ix->handle);
    if (!name_gives_open_file(ix)) reopen_by_name(ix);
    load_root_block(ix);
    index_first(ix);  // gives 1: a fatal error is the only other way out of it
    return store_ok();
}

void index_entry_set(IndexEntry* entry, const char* key, int32_t data_offset) {
    size_t length = strnlen(key, kMaxKeyLength);
    memcpy(entry->key, key, length);
    entry->key[length] = '\0';
    entry->child = kNoNode;
    entry->data_offset = data_offset;
}

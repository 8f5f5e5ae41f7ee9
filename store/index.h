// The bulletin index: a B-tree of variable-length text keys in 1024-byte nodes
// (layout in store/layout.h), with a cursor per open file and one node cache
// per process shared by every open index.
//
// Ownership: an IndexFile belongs to the caller from index_open/index_create to
// index_close.  Between them the file on disk is incomplete: root changes live
// in the descriptor and changed nodes may sit in dirty cache slots; only
// index_close makes the file whole again.
//
// Sharing: index_create never empties an index another process has just made; a process that
// changes an index holds the database lock (store/lock.h) from before its first write to the
// end of index_close, and one that keeps an index open across lock holds calls index_reload
// when the lock file's counter says that the files changed.  A repair puts a new file under
// the index's name (kovchk -R renames it into place); index_reload then opens the file the
// name gives, so that nothing is read from or written to the one the repair replaced.
//
// Status codes (store/status.h): every operation gives a StoreStatus.  kOk on success;
// kNotFound when find, delete or repoint has no such key; kRefused for an insertion of a key
// that is there already (without duplicates) or that the index cannot hold, and for a close
// or reload whose precondition does not hold; kEnd from index_next/index_prev when no key is
// left in that direction.  kDamaged when a node or block cannot be read or written or fails
// its checks, when the journal cannot be written or refuses the change, or when the file
// cannot be opened or closed: the operation stops at that fault, and the index is faulted.
// A faulted index gives the same kDamaged for every later operation without a transfer and
// writes nothing more to the file or its journal (which stays on the disk, for the rollback
// at the next hold of the lock, store/recovery.h); index_close and index_close_unchanged then
// close the descriptor and give the fault back.  An open or create that fails leaves nothing
// open.  The caller decides how the program ends (store/fatal.h has the line to print).
#pragma once

#include <cstdint>

#include "base/path_capacity.h"
#include "store/layout.h"
#include "store/status.h"

// What callers pass to and get from the index.  Copied to and from a node by
// the length of its key + 9 bytes; the rest of key[] is neither read nor written.
struct IndexEntry {
    int32_t child;        // node position, filled by the store
    int32_t data_offset;  // offset of the bulletin's header in the data file
    char key[100];        // 1..99 characters, NUL-terminated
};

// One node as held in memory: the header fields decoded, the entry area kept
// as the raw bytes of the file (entries inside it are little-endian).
struct IndexNode {
    int32_t node_pos;    // own position (link to the next free node when free)
    int16_t used;        // bytes of the entry area in use, 0..1014
    int32_t left_child;  // child below the first entry; -1 leaf; -2 free
    uint8_t entries[kEntryAreaSize];
};

// One element of the cursor path: the node on the way at that depth and the
// place in it: an entry's offset, -1 before the first entry, or `used` after
// the last one.
struct IndexPathStep {
    int32_t node_pos;
    int16_t offset;
};

// The descriptor of one open index.
struct IndexFile {
    int32_t handle;            // file descriptor
    int16_t level;             // depth of the cursor; 0 is the root
    int16_t allow_duplicates;  // 1 lets a key be stored more than once
    IndexPathStep path[kMaxDepth];
    // The root block, as at the start of the file.
    IndexNode root;
    int32_t free_head;  // first node of the free list, -1 when empty
    int16_t height;     // levels of the tree
    // 1 once an insertion or deletion changed the index since it was opened, created or
    // committed: only then does index_close or index_commit write anything.
    int16_t changed;
    // The name it was opened by, as given: index_reload opens it again when the name has come
    // to name another file.
    char file_name[kPathCapacity];
    // kOk, or the kDamaged status every operation gives from the first fault on.
    StoreStatus fault;
};

StoreStatus index_open(const char* file_name, IndexFile* ix, int allow_duplicates);
StoreStatus index_create(const char* file_name, IndexFile* ix, int allow_duplicates);
// Makes the file whole (the root block, the dirty nodes, the journal emptied) and closes it.
// kDamaged(0, kFatalWrite) when the close itself fails.
StoreStatus index_close(IndexFile* ix);
// Closes an index that holds no change, as index_close does (it writes nothing then), with a
// failed close as kFailed: for a program already on its way out.  Refused, with the index
// left open, when it holds a change.
StoreStatus index_close_unchanged(IndexFile* ix);
StoreStatus index_first(IndexFile* ix);
StoreStatus index_last(IndexFile* ix);
StoreStatus index_next(IndexEntry* entry, IndexFile* ix);
StoreStatus index_prev(IndexEntry* entry, IndexFile* ix);
StoreStatus index_find(IndexEntry* entry, IndexFile* ix);
StoreStatus index_insert(IndexEntry* entry, IndexFile* ix);
StoreStatus index_delete(IndexEntry* entry, IndexFile* ix);
// The index's fault (kDamaged), or kOk when it has none.  Makes no transfer.
StoreStatus index_fault(IndexFile* ix);

// Gives the entry the cursor stands on (as index_next, index_prev or index_find left it)
// entry->data_offset, in place: the key, its size and the tree's shape stay as they are.
// kOk, or kNotFound with nothing changed when the cursor is on no entry with entry->key.
StoreStatus index_repoint(const IndexEntry* entry, IndexFile* ix);

// --- Sharing the files with other processes (the lock is in store/lock.h) ---
// Writes the root block and this file's changed nodes, as index_close does, but keeps the
// index open with its nodes cached: a change made in the middle of a reading is whole on the
// disk before the lock is let go.  Writes nothing when nothing changed.
StoreStatus index_commit(IndexFile* ix);
// Starts again from the file as it is now, after another process changed it: forgets every
// cached node of this file without writing it, opens the file under its name again when that
// is no longer the file open here (another index was renamed into place), reloads the root
// block and puts the cursor before the lowest key.  Refused, untouched, while a change is not
// committed.
StoreStatus index_reload(IndexFile* ix);
// Begins a change now, before its first write, so that a change cut short before it wrote
// anything is undone whole all the same (a pack begins so before it moves the data file).
StoreStatus index_begin_change(IndexFile* ix);
// Gives up the change in progress: forgets this file's cached nodes without writing them,
// leaves the journal on the disk for the rollback (store/recovery.h) and closes the file.
// Gives the index's fault, or kOk.
StoreStatus index_abandon(IndexFile* ix);

// Fills entry->key with a key text (at most 99 characters, cut to fit) and
// entry->data_offset; child is set to -1.  A convenience for callers.
void index_entry_set(IndexEntry* entry, const char* key, int32_t data_offset);

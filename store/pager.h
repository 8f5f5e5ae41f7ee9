// The page table of the open index files: every copy of a node the store keeps in memory,
// and every unit of a file that the change in progress has journalled, each with one state,
// and the moves between the states.  Only the moves below read or write an index file's
// nodes and root block (the journal reads old bytes for its records and writes only its own
// file, store/journal.h).  Not for callers outside store/.
//
// A page is one layout unit of one open index file (store/layout.h, unit_of): the root
// block or one node.  The pager keeps it in up to three places, each with its own states:
//
//   PLACE            STATE       MEANING
//   slot (8)         empty       node_pos -1: holds no node
//                    clean       a decoded node, as the file or its held write has it
//                    dirty       changed in memory, not handed to the write path yet
//   buffer (2048)    empty       file 0: holds no node
//                    clean       a copy, byte for byte what the file holds at its position
//                    held        a whole-node write of the change, not made in the file yet
//   unit (the file)  unsaved     its old bytes are in no journal record of this change
//                    noted       its record waits in the journal's next batch (not synced)
//                    journalled  its record is on the disk: the unit may be overwritten
//
//   MOVE         FROM -> TO                       FUNCTION
//   fetch        slot empty -> clean              fetch_node, through the buffer
//   change       slot clean -> dirty              mark_dirty, mark_slot_dirty
//   write back   slot dirty -> clean              take_slot, pager_write_back (store_write)
//   take         slot -> empty                    take_slot, cache_empty_slot
//   copy         buffer empty|clean -> clean      a read or a made write during a change
//   hold         buffer empty|clean -> held       store_write of a whole node that may wait
//   note         unit unsaved -> noted            hold over a clean copy: its bytes are old
//   save         unit unsaved|noted -> journalled one journal write and sync (save_units)
//   make         buffer held -> clean             write_held, once every held unit is saved
//   forget       slot, buffer -> empty            pager_forget_file, store_forget
//
// Invariants (checked with KOV_INVARIANT on the moves, store/invariant.h):
// 1. A unit that held bytes when the change began is overwritten in the file only once it is
//    journalled; until then the file still holds those bytes.
// 2. A clean buffer copy is what the file holds at its position; a held write is seen by
//    every read as if it had been made, and the file's end counts held nodes past it.
// 3. A unit is noted only while its record waits in the journal's batch: after each save no
//    unit is noted.  The unit states belong to one change and start again when one begins.
// 4. The buffer keeps copies and holds writes only while a change has begun (or a file with
//    no journal is written whole), holds nothing past the end of the change (store_flush), and
//    forgets a file whenever the slots do.
// 5. A slot's node passed node_is_sound when it was read; a dirty node is complete before
//    another node is fetched, so the one take_slot writes back is whole; taking a slot never
//    takes the current one, so the node worked on keeps its slot while one more is fetched.
// 6. held_count and places_in_use count exactly the held and the occupied buffer places.
// 7. A file that faulted (store_read, store_write below) has no place in the buffer, and no
//    write is made to it or its journal until store_forget lets go of it; its dirty slots are
//    dropped unwritten when taken.
//
// Why the buffer: a change that overwrites many nodes (a deletion of the oldest keys, a
// pack, an import) would otherwise sync its journal once per handful of nodes.  Once a change
// has begun every whole-node write over bytes the file has is held (the first such write
// begins the change, its header waiting in the journal's batch with the old bytes), and so are
// the nodes it adds at the end once it has added kBulkNewNodes of them; held writes wait until
// a save is due anyway (a write whose buffer places all hold other ones, the root block, any
// write made at once, the end of the change), then the old bytes of every unit they overwrite
// go to the journal in that one batch and they are made in ascending order, neighbours in one
// system call.
//
// The sweep-ahead: a save whose unit follows within kSweepLookBehind units one saved before
// is taken for a sweep through the file in ascending order, and saves the next kSweepAhead
// units along with its own.  The read-ahead: a change that has written and reads from the
// file the node just after one it read there reads the next kReadAhead nodes with it, in one
// system call, into a window of their own (what the file holds, dropped at any write made
// over it and whenever the buffer forgets the file); the journal takes the old bytes of a
// unit it saves from a clean copy or the window when there is one.
#pragma once

#include <cstdint>

#include "store/index.h"

// Places of the buffer behind the slots; a node position may take any of a few of them
// (store/pager.cpp) and takes at most one.
constexpr int kBufferedNodes = 2048;
constexpr int32_t kNoOwner = -1;  // owner of an empty slot: never a descriptor

struct CacheSlot {
    int16_t dirty;  // 1 when the node has changes not yet handed to the write path
    int32_t owner;  // descriptor of the file the node belongs to
    int16_t reserved;
    IndexNode node;  // node.node_pos -1: the slot is empty
};

// Bytes of an index file about to be written.
struct PageRange {
    int32_t position;
    int count;
};

// --- Transfers, one system call each (the only two that touch an index file) ---
// Each call that can fail gives kDamaged and faults the file: the first fault of a file is
// kept, every later call on it gives that fault back without a transfer, and nothing more is
// written to the file or its journal (store/status.h).  store_forget lets go of the fault.
//
// Reads through the buffer; a short or failed read faults the current file (kFatalRead).
StoreStatus store_read(int32_t position, void* buffer, int count);
// Holds the write or makes it (saving the old bytes first); a failed write or save faults
// `handle` (kFatalWrite), a journal that refuses the change faults it with its sentence.
StoreStatus store_write(int32_t handle, int32_t position, const void* buffer, int count);
// Saves and makes the held writes of the file `handle` (before its change is committed).
StoreStatus store_flush(int32_t handle);
// The fault of `handle`, or kOk when it has none.
StoreStatus pager_fault(int32_t handle);
// Faults `handle` with `status` (a check outside the pager failed) unless it has faulted
// already; gives back its fault.
StoreStatus pager_note_fault(int32_t handle, StoreStatus status);
// The length of the index file `handle`, held nodes past its end included.
int64_t store_file_end(int32_t handle);
// Forgets what the buffer holds of the file `handle` (every file for -1), held writes
// included, without writing anything, and its fault.
void store_forget(int32_t handle);
// Begins the change of `handle` now, before its first write: the journal and its header
// are on the disk when it returns ok.
StoreStatus pager_begin_change(int32_t handle);
// `handle`, which has no journal, is written whole under a work name (store/index_whole.h):
// until the buffer forgets it, its writes wait and its sweeps read ahead as a change's do,
// with no old bytes to save.  kDamaged when its length cannot be had.
StoreStatus pager_write_whole(int32_t handle);

// --- The slots ---
void cache_init_once();
void cache_empty_slot(int slot);
int slot_of(const IndexNode* node);
// Makes the node at `position` current; kDamaged when it cannot be read or fails its checks.
StoreStatus fetch_node(int32_t position);
// The current index's node at `position` when a slot holds it, without making it current.
const IndexNode* cache_peek(int32_t position);
// True when a slot holds each node of the cursor's way of `ix` from depth 1 to `level`, so
// that walking it makes hits only.
bool cache_holds_way(const IndexFile* ix, int level);
// The current node changed (a no-op for the root, which lives in its IndexFile).
void mark_dirty();
// The node of `slot`, not the current one, changed (the sibling of a rebalance).
void mark_slot_dirty(int slot);
// The next slot, its dirty node (if any) written back first; a write back of another file's
// node that faults drops the node and faults only that file.
StoreStatus take_slot(int* slot);
// Writes back the dirty nodes of `handle`; with forget, also empties its slots.
StoreStatus pager_write_back(int32_t handle, bool forget);
// Forgets every node of `handle`, in the slots and the buffer, without writing any.
void pager_forget_file(int32_t handle);

#ifdef KOV_CHECK_INVARIANTS
// For the checks only: the current node is the root or the node of the current slot.
bool current_node_is_placed();
#endif

// Internals shared by the index sources: the program-wide store state (the slots of the
// page table, the current index, the current node), node encoding, and the operations on
// the entries inside one node.  The slots' states and their invariants are written in
// store/pager.h.  Not for callers outside store/.
//
// Invariants kept by every operation:
// - store_state.current_index is the IndexFile most recently passed in; the
//   low-level read uses its handle.
// - store_state.current_node points at the descriptor's root or at the node of
//   store_state.current_slot (store/pager.h, invariant 5).
// - A NodeTable that names a node and has its `used` describes exactly that
//   node's entry boundaries: every change to a node's entries either goes
//   through insert_entry/remove_entry, which keep its table up to date, or
//   drops the table (node_table_drop); a node read from the file drops it.
#pragma once

#include <cstdint>

#include "store/index.h"
#include "store/pager.h"

// Not part of the file: where each entry of one node starts, so that a search
// halves the node instead of walking its variable-length entries.  Made when
// the node is first searched after a read or a bulk change of its entries.
constexpr int kMaxNodeEntries = kEntryAreaSize / (kEntryOverhead + 1);

struct NodeTable {
    const IndexNode* node;  // the node described; nullptr when the table is unused
    int16_t used;           // node->used when the table was last brought up to date
    int16_t count;          // entries listed in offsets
    // 1 when every key is >= the one before: only then does halving find
    // what the walk from the first entry finds.
    int16_t ascending;
    int16_t offsets[kMaxNodeEntries];  // ascending entry offsets
};

struct StoreState {
    IndexFile* current_index;
    IndexNode* current_node;
    IndexNode* second_node;  // the other node of a split or a rebalance
    CacheSlot slots[kCacheSlots];
    int current_slot;
    int cache_ready;
    NodeTable slot_tables[kCacheSlots];  // the table of each slot's node
    NodeTable root_table;                // the table of the root last searched
};
extern StoreState store_state;

// --- Node encoding and checks (node_format.cpp) ---
void node_encode(const IndexNode* node, uint8_t out[kNodeSize]);
void node_decode(const uint8_t in[kNodeSize], IndexNode* node);
// The checks made on every node read: used 0..1014, entries tiling used with
// keys of 1..99 characters, child positions that can be node positions.
bool node_is_sound(const IndexNode* node);
void root_block_encode(const IndexFile* ix, uint8_t out[kRootBlockSize]);
void root_block_decode(const uint8_t in[kRootBlockSize], IndexFile* ix);
StoreStatus write_node(int32_t handle, int32_t position, const IndexNode* node);

// --- The tree's side of the slots (node_format.cpp; the slots are in store/pager.h) ---
// Each gives kDamaged, with the file faulted, when a transfer fails or what it reads fails
// its checks (store/pager.h); the tree's functions stop at the first such status and give it
// back, so that nothing goes on from a node that was not read.
StoreStatus goto_node_fetched(int depth, int32_t position);
// Makes the node at `position` current at depth `depth` of the cursor's path.  The current
// slot's node again (the step after a step, a deletion where the cursor stands) is the hit
// fetch_node would find there, as a node sits in one slot at most: it is taken here, and
// everything else through the pager.
inline StoreStatus goto_node(int depth, int32_t position) {
    IndexFile* ix = store_state.current_index;
    CacheSlot& current = store_state.slots[store_state.current_slot];
    if (depth > 0 && depth < kMaxDepth && current.node.node_pos == position &&
        current.owner == ix->handle) {
        store_state.current_node = &current.node;
        ix->path[depth].node_pos = position;
        return store_ok();
    }
    return goto_node_fetched(depth, position);
}
StoreStatus alloc_node(int32_t* position);
StoreStatus free_node(int32_t position, IndexNode* node);

// --- Entries inside one node (node_ops.cpp) ---
int entry_size(const IndexEntry* entry);
int entry_size_at(const IndexNode* node, int offset);
int32_t entry_child_at(const IndexNode* node, int offset);
void set_entry_child_at(IndexNode* node, int offset, int32_t child);
void copy_entry_out(const IndexNode* node, int offset, IndexEntry* entry);
int32_t entry_data_offset_at(const IndexNode* node, int offset);
const char* entry_key_at(const IndexNode* node, int offset);
// The child the way continues into from a place in the node: left_child for -1.
int32_t child_of_place(const IndexNode* node, int offset);
int next_entry_offset(int offset);
int prev_entry_offset(int offset);
int last_entry_offset();
void insert_entry(IndexNode* node, const IndexEntry* entry, int offset);
void remove_entry(IndexNode* node, int offset);
int search_node(const char* key);
// The search's answer when it is the place `offset` (an entry's offset, or -1 before the
// first): the key lies strictly between that entry and the next.  Then sets the cursor's
// offset to it as search_node would, and returns 1; else 0, with nothing changed.
int search_node_near(const char* key, int offset);
// Forgets the offset table of a node whose entries changed in bulk or which
// leaves its slot.
void node_table_drop(const IndexNode* node);
// The walk from the first entry, as search_node without a table.
int search_node_linear(const char* key);
// search_node for a node that is likely searched once before its entries change again (after
// a merge or a borrow dropped its table): it halves through a table that is up to date, and
// walks from the first entry instead of making one.  The same place and result either way.
int search_node_once(const char* key);
// The cursor's place at its own depth.
inline void set_path_offset(int offset) {
    IndexFile* ix = store_state.current_index;
    ix->path[ix->level].offset = (int16_t)offset;
}
inline int path_offset() {
    const IndexFile* ix = store_state.current_index;
    return ix->path[ix->level].offset;
}

// --- Cursor search (index_search.cpp) ---
void make_current(IndexFile* ix);
// The search from the root: kOk when the key was found (with stop, the cursor on it), else
// kNotFound with the cursor where the key would go; or kDamaged.
StoreStatus locate(const IndexEntry* entry, IndexFile* ix, int stop);
// locate without the stop flag, each node searched with search_node_once: the search after a
// deletion that changed more than the cursor's node.
StoreStatus locate_once(const IndexEntry* entry, IndexFile* ix);
// locate without the stop flag for a key whose place is likely next to the cursor (the next
// key of an ascending run): the same nodes visited, the same cursor left, fewer comparisons.
StoreStatus locate_near_cursor(const IndexEntry* entry, IndexFile* ix);
// The public operation's end: a kDamaged status faults the file if nothing did yet and
// becomes the index's fault (store/index.h); any other status is given back as it is.
StoreStatus index_settle(IndexFile* ix, StoreStatus status);

// --- Insertion (index_insert.cpp) ---
StoreStatus insert_at_cursor(const IndexEntry* entry, IndexFile* ix);

// The order of keys: strcmp's, byte by byte as unsigned characters, written out here, as a
// call costs more than comparing the ten digits of a key.  Only the sign counts.
inline int key_compare(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
        x++;
        y++;
    }
    return (int)*x - (int)*y;
}

// A key a caller may pass: 1..99 characters with its NUL inside the 100 bytes.
bool key_is_valid(const char* key);

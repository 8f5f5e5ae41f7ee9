// The program-wide node cache: 8 slots shared by every open index, told apart
// by owner descriptor, taken round-robin after the current slot; node and root
// block encoding; the checks every node read must pass; the free list.
//
// A node reaches the file when its slot is taken for another node (if dirty),
// at index_close, or at once when it is new or freed.  The root never enters
// the cache: it lives in the IndexFile from open to close.
#include <unistd.h>

#include <cstring>

#include "store/index_internal.h"
#include "store/invariant.h"
#include "store/store_io.h"

StoreState store_state;

namespace {

bool child_is_sound(int32_t child) {
    return child == kNoNode || is_node_position(child);
}

// Entries must tile [0, used) exactly, each with a key of 1..99 characters
// and its NUL inside the area in use.
bool entries_are_sound(const IndexNode* node) {
    EntryView e;
    for (int offset = 0; offset < node->used; offset += e.size) {
        if (!entry_at(node->entries, node->used, offset, &e) || !child_is_sound(e.child)) {
            return false;
        }
    }
    return true;
}

int32_t file_end_node_position(int fd) {
    int64_t end = store_file_end(fd);
    if (end < kRootBlockSize) end = kRootBlockSize;
    // A file cut short by a failed write gets its next node at a whole-node
    // position, so that the node can be read back.
    int64_t extra = (end - kRootBlockSize) % kNodeSize;
    if (extra != 0) end += kNodeSize - extra;
    if (end > INT32_MAX) store_fatal(0, kFatalWrite);
    return (int32_t)end;
}

}  // namespace

void node_encode(const IndexNode* node, uint8_t out[kNodeSize]) {
    put_le32(out + kNodePosOffset, node->node_pos);
    put_le16(out + kNodeUsedOffset, node->used);
    put_le32(out + kNodeLeftChildOffset, node->left_child);
    memcpy(out + kNodeEntriesOffset, node->entries, kEntryAreaSize);
}

void node_decode(const uint8_t in[kNodeSize], IndexNode* node) {
    node->node_pos = get_le32(in + kNodePosOffset);
    node->used = get_le16(in + kNodeUsedOffset);
    node->left_child = get_le32(in + kNodeLeftChildOffset);
    memcpy(node->entries, in + kNodeEntriesOffset, kEntryAreaSize);
    node_table_drop(node);
}

bool node_is_sound(const IndexNode* node) {
    if (node->used < 0 || node->used > kEntryAreaSize) return false;
    if (!child_is_sound(node->left_child)) return false;
    return entries_are_sound(node);
}

void root_block_encode(const IndexFile* ix, uint8_t out[kRootBlockSize]) {
    node_encode(&ix->root, out);
    put_le32(out + kFreeHeadOffset, ix->free_head);
    put_le16(out + kHeightOffset, ix->height);
}

void root_block_decode(const uint8_t in[kRootBlockSize], IndexFile* ix) {
    node_decode(in, &ix->root);
    ix->free_head = get_le32(in + kFreeHeadOffset);
    ix->height = get_le16(in + kHeightOffset);
}

void write_node(int32_t handle, int32_t position, const IndexNode* node) {
    uint8_t bytes[kNodeSize];
    node_encode(node, bytes);
    store_write(handle, position, bytes, kNodeSize);
}

void cache_empty_slot(int slot) {
    node_table_drop(&store_state.slots[slot].node);
    store_state.slots[slot].dirty = 0;
    store_state.slots[slot].owner = kNoOwner;
}

int slot_of(const IndexNode* node) {
    for (int i = 0; i < kCacheSlots; i++) {
        if (&store_state.slots[i].node == node) return i;
    }
    return -1;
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

int take_slot() {
    int slot = (store_state.current_slot + 1) % kCacheSlots;
    CacheSlot& s = store_state.slots[slot];
    if (s.dirty) write_node(s.owner, s.node.node_pos, &s.node);
    node_table_drop(&s.node);
    s.owner = store_state.current_index->handle;
    s.dirty = 0;
    return slot;
}

int cache_dirty_ranges(int32_t handle, JournalRange* out, int max) {
    int n = 0;
    for (const CacheSlot& s : store_state.slots) {
        if (n >= max) break;
        if (s.owner != handle || !s.dirty || !is_node_position(s.node.node_pos)) continue;
        out[n++] = {s.node.node_pos, kNodeSize};
    }
    return n;
}

const IndexNode* cache_peek(int32_t position) {
    int32_t handle = store_state.current_index->handle;
    for (const CacheSlot& s : store_state.slots) {
        if (s.node.node_pos == position && s.owner == handle) return &s.node;
    }
    return nullptr;
}

void fetch_node(int32_t position) {
    int32_t handle = store_state.current_index->handle;
    for (int i = 0; i < kCacheSlots; i++) {
        CacheSlot& s = store_state.slots[i];
        if (s.node.node_pos == position && s.owner == handle) {
            store_state.current_slot = i;
            store_state.current_node = &s.node;
            return;
        }
    }
    int slot = take_slot();
    store_state.current_slot = slot;
    IndexNode* node = &store_state.slots[slot].node;
    // Until the node passes its checks the slot must not look like a hit.
    node->node_pos = kNoNode;
    uint8_t bytes[kNodeSize];
    store_read(position, bytes, kNodeSize);
    node_decode(bytes, node);
    if (node->node_pos != position || node->left_child == kFreeMark || !node_is_sound(node)) {
        node->node_pos = kNoNode;
        cache_empty_slot(slot);
        store_fatal(position, kFatalRead);
    }
    store_state.current_node = node;
}

#ifdef KOV_CHECK_INVARIANTS
// The current node is the root or the node of the current slot (store/index_internal.h).
bool current_node_is_placed() {
    const IndexNode* n = store_state.current_node;
    return n == &store_state.current_index->root ||
           (store_state.current_slot >= 0 && store_state.current_slot < kCacheSlots &&
            n == &store_state.slots[store_state.current_slot].node);
}
#endif

void goto_node(int depth, int32_t position) {
    IndexFile* ix = store_state.current_index;
    if (depth < 0 || depth >= kMaxDepth) store_fatal(position, kFatalRead);
    if (depth == 0) {
        store_state.current_node = &ix->root;
    } else {
        fetch_node(position);
    }
    ix->path[depth].node_pos = store_state.current_node->node_pos;
    KOV_INVARIANT(current_node_is_placed());
}

void mark_dirty() {
    KOV_INVARIANT(current_node_is_placed());
    if (store_state.current_node == &store_state.current_index->root) return;
    store_state.slots[store_state.current_slot].dirty = 1;
}

int32_t alloc_node() {
    IndexFile* ix = store_state.current_index;
    if (ix->free_head == kNoNode) return file_end_node_position(ix->handle);
    int32_t position = ix->free_head;
    uint8_t link[4];
    store_read(position, link, (int)sizeof link);
    int32_t next = get_le32(link);
    if (next != kNoNode && !is_node_position(next)) store_fatal(position, kFatalRead);
    ix->free_head = next;
    return position;
}

void free_node(int32_t position, IndexNode* node) {
    IndexFile* ix = store_state.current_index;
    node_table_drop(node);
    node->left_child = kFreeMark;
    node->node_pos = ix->free_head;
    write_node(ix->handle, position, node);
    ix->free_head = position;
}

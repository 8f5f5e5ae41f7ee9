// What a node is to the tree around the page table (store/pager.h): node and root block
// encoding, the checks every node read must pass, the step of the cursor onto a node, and
// the free list.  A freed node goes to the pager (store_write) as soon as it is freed.  The
// root never enters the slots: it lives in the IndexFile from open to close.
#include <unistd.h>

#include <cstring>

#include "store/index_internal.h"
#include "store/invariant.h"
#include "store/pager.h"

namespace {

// Entries must tile [0, used) exactly, each with a key of 1..99 characters
// and its NUL inside the area in use.
bool entries_are_sound(const IndexNode* node) {
    EntryView e;
    for (int offset = 0; offset < node->used; offset += e.size) {
        if (!entry_at(node->entries, node->used, offset, &e) || !is_child_link(e.child)) {
            return false;
        }
    }
    return true;
}

// The position of a node added at the end; kDamaged (kFatalWrite at 0) past what a position holds.
StoreStatus file_end_node_position(int fd, int32_t* position) {
    int64_t end = store_file_end(fd);
    if (end < kRootBlockSize) end = kRootBlockSize;
    // A file cut short by a failed write gets its next node at a whole-node
    // position, so that the node can be read back.
    int64_t extra = (end - kRootBlockSize) % kNodeSize;
    if (extra != 0) end += kNodeSize - extra;
    if (end > INT32_MAX) return pager_note_fault(fd, store_damaged(0, kFatalWrite));
    *position = (int32_t)end;
    return store_ok();
}

}  // namespace

void node_encode(const IndexNode* node, uint8_t out[kNodeSize]) {
    put_le32(out + kNodePosOffset, node->node_pos);
    put_le16(out + kNodeUsedOffset, node->used);
    put_le32(out + kNodeLeftChildOffset, node->left_child);
    memcpy(out + kNodeEntriesOffset, node->entries, kEntryAreaSize);
}

void node_decode(const uint8_t in[kNodeSize], IndexNode* node) {
    NodeView v;
    node_view_at(in, kNodeSize, 0, &v);  // the whole node is there: cannot fail
    node->node_pos = v.node_pos;
    node->used = v.used;
    node->left_child = v.left_child;
    memcpy(node->entries, v.entries, kEntryAreaSize);
    node_table_drop(node);
}

bool node_is_sound(const IndexNode* node) {
    if (!node_used_in_bounds(node->used)) return false;
    if (!is_child_link(node->left_child)) return false;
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

StoreStatus write_node(int32_t handle, int32_t position, const IndexNode* node) {
    uint8_t bytes[kNodeSize];
    node_encode(node, bytes);
    return store_write(handle, position, bytes, kNodeSize);
}

StoreStatus goto_node_fetched(int depth, int32_t position) {
    IndexFile* ix = store_state.current_index;
    if (depth < 0 || depth >= kMaxDepth) {
        return pager_note_fault(ix->handle, store_damaged(position, kFatalRead));
    }
    if (depth == 0) {
        store_state.current_node = &ix->root;
    } else {
        StoreStatus fetched = fetch_node(position);
        if (!fetched.ok()) return fetched;
    }
    ix->path[depth].node_pos = store_state.current_node->node_pos;
    KOV_INVARIANT(current_node_is_placed());
    return store_ok();
}

StoreStatus alloc_node(int32_t* allocated) {
    IndexFile* ix = store_state.current_index;
    if (ix->free_head == kNoNode) return file_end_node_position(ix->handle, allocated);
    int32_t position = ix->free_head;
    uint8_t link[4];
    StoreStatus read = store_read(position, link, (int)sizeof link);
    if (!read.ok()) return read;
    int32_t next = get_le32(link);
    if (next != kNoNode && !is_node_position(next)) {
        return pager_note_fault(ix->handle, store_damaged(position, kFatalRead));
    }
    ix->free_head = next;
    *allocated = position;
    return store_ok();
}

StoreStatus free_node(int32_t position, IndexNode* node) {
    IndexFile* ix = store_state.current_index;
    node_table_drop(node);
    node->left_child = kFreeMark;
    node->node_pos = ix->free_head;
    StoreStatus written = write_node(ix->handle, position, node);
    if (!written.ok()) return written;
    ix->free_head = position;
    return store_ok();
}

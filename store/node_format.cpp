// What a node is to the tree around the page table (store/pager.h): node and root block
// encoding, the checks every node read must pass, the step of the cursor onto a node, and
// the free list.  A freed node goes to the pager (store_write) as soon as it is freed.  The
// root never enters the slots: it lives in the IndexFile from open to close.
#include <unistd.h>

#include <cstring>

#include "store/fatal.h"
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

void write_node(int32_t handle, int32_t position, const IndexNode* node) {
    uint8_t bytes[kNodeSize];
    node_encode(node, bytes);
    store_write(handle, position, bytes, kNodeSize);
}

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

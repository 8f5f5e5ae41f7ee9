// Insertion: the entry goes into the leaf the search ends in; a node that
// would pass 1014 bytes is split around its median, which moves up into the
// parent, and a split of the root makes the tree one level taller.
//
//   before:  [ a b c d e f g ]           used + item > 1014
//   after:   [ a b c ] d [ e f g ]       left half stays in place (dirty),
//                      |                 right half is a new node, written at
//                      +--> child        once; d.child = the right half,
//                                        right.left_child = d's old child
//
// After any split the cursor is rebuilt by a fresh search for the key, so
// that index_next returns the key that follows the new one.
#include <cstring>

#include "store/index_internal.h"
#include "store/invariant.h"

namespace {

// Turns the cursor's place at `level` into the offset the item goes in at:
// right after the entry the cursor stands on, or 0 before the first entry.
int insertion_offset() {
    const IndexNode* node = store_state.current_node;
    int offset = path_offset();
    int at = offset < 0 ? 0 : offset + entry_size_at(node, offset);
    set_path_offset(at);
    return at;
}

// The median of a full node: the last entry that starts before used / 2 + 4.
int median_offset() {
    return prev_entry_offset(store_state.current_node->used / 2 + 4);
}

// Splits the current node (the full one, at depth `level`) with `item`, whose
// insertion offset is `at`.  The median comes back in `median`, its child
// being the new right-hand node.
void split_node(IndexEntry* item, int at, IndexEntry* median) {
    IndexFile* ix = store_state.current_index;
    IndexNode* node = store_state.current_node;
    KOV_INVARIANT(node->used + entry_size(item) > kEntryAreaSize);
    KOV_INVARIANT(at >= 0 && at <= node->used);
    int m = median_offset();
    if (m == at) {
        *median = *item;
    } else {
        copy_entry_out(node, m, median);
        remove_entry(node, m);
    }
    int slot = take_slot();
    IndexNode* right = &store_state.slots[slot].node;
    store_state.second_node = right;
    memcpy(right->entries, node->entries + m, (size_t)(node->used - m));
    right->node_pos = alloc_node();
    right->used = (int16_t)(node->used - m);
    right->left_child = median->child;
    node->used = (int16_t)m;
    node_table_drop(node);
    median->child = right->node_pos;
    if (at < m) {
        insert_entry(node, item, at);
    } else if (at > m) {
        insert_entry(right, item, at - entry_size(median) - m);
    }
    write_node(ix->handle, right->node_pos, right);
}

// The root's contents move into a new node below it; the root keeps only the
// median, whose child is the right half of the split.
void grow_root(const IndexEntry* median) {
    IndexFile* ix = store_state.current_index;
    KOV_INVARIANT(ix->height < kMaxDepth);
    IndexNode copy = ix->root;
    copy.node_pos = alloc_node();
    write_node(ix->handle, copy.node_pos, &copy);
    ix->root.left_child = copy.node_pos;
    ix->root.used = 0;
    node_table_drop(&ix->root);
    insert_entry(&ix->root, median, 0);
    ix->height++;
}

// Whether inserting `size` bytes at the cursor, split by split, would reach
// the root of a tree that already has the most levels the cursor can hold.
// Reads the nodes on the cursor's way and changes nothing.
bool would_need_ninth_level(int size) {
    IndexFile* ix = store_state.current_index;
    int saved_level = ix->level;
    int16_t saved_offsets[kMaxDepth];
    for (int d = 0; d < kMaxDepth; d++) saved_offsets[d] = ix->path[d].offset;
    bool too_deep = true;
    for (int d = saved_level; d >= 0; d--) {
        ix->level = (int16_t)d;
        goto_node(d, ix->path[d].node_pos);
        int at = insertion_offset();
        if (store_state.current_node->used + size <= kEntryAreaSize) {
            too_deep = false;
            break;
        }
        int m = median_offset();
        if (m != at) size = entry_size_at(store_state.current_node, m);
    }
    for (int d = 0; d < kMaxDepth; d++) ix->path[d].offset = saved_offsets[d];
    ix->level = (int16_t)saved_level;
    goto_node(saved_level, ix->path[saved_level].node_pos);
    return too_deep;
}

}  // namespace

int insert_at_cursor(const IndexEntry* entry, IndexFile* ix) {
    IndexEntry item = *entry;
    bool split = false;
    for (;;) {
        int at = insertion_offset();
        mark_dirty();
        if (store_state.current_node->used + entry_size(&item) <= kEntryAreaSize) {
            insert_entry(store_state.current_node, &item, at);
            if (split) locate(entry, ix, 0);
            return kIndexOk;
        }
        split = true;
        IndexEntry median;
        split_node(&item, at, &median);
        item = median;
        ix->level--;
        if (ix->level < 0) {
            grow_root(&item);
            locate(entry, ix, 0);
            return kIndexOk;
        }
        goto_node(ix->level, ix->path[ix->level].node_pos);
    }
}

int index_insert(IndexEntry* entry, IndexFile* ix) {
    if (!key_is_valid(entry->key)) return kIndexNotFound;
    int found = locate_near_cursor(entry, ix);
    if (found && !ix->allow_duplicates) return kIndexNotFound;
    if (ix->level == kMaxDepth - 1 && would_need_ninth_level(entry_size(entry))) {
        return kIndexNotFound;
    }
    entry->child = kNoNode;
    ix->changed = 1;
    return insert_at_cursor(entry, ix);
}

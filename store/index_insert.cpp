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
// The slot for the right half and its position are had before the node is touched.
StoreStatus split_node(IndexEntry* item, int at, IndexEntry* median) {
    IndexFile* ix = store_state.current_index;
    IndexNode* node = store_state.current_node;
    KOV_INVARIANT(node->used + entry_size(item) > kEntryAreaSize);
    KOV_INVARIANT(at >= 0 && at <= node->used);
    int slot = 0;
    StoreStatus taken = take_slot(&slot);
    if (!taken.ok()) return taken;
    int32_t right_pos = kNoNode;
    StoreStatus allocated = alloc_node(&right_pos);
    if (!allocated.ok()) return allocated;
    int m = median_offset();
    if (m == at) {
        *median = *item;
    } else {
        copy_entry_out(node, m, median);
        remove_entry(node, m);
    }
    IndexNode* right = &store_state.slots[slot].node;
    store_state.second_node = right;
    memcpy(right->entries, node->entries + m, (size_t)(node->used - m));
    right->node_pos = right_pos;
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
    return write_node(ix->handle, right->node_pos, right);
}

// The root's contents move into a new node below it; the root keeps only the
// median, whose child is the right half of the split.
StoreStatus grow_root(const IndexEntry* median) {
    IndexFile* ix = store_state.current_index;
    KOV_INVARIANT(ix->height < kMaxDepth);
    IndexNode copy = ix->root;
    StoreStatus allocated = alloc_node(&copy.node_pos);
    if (!allocated.ok()) return allocated;
    StoreStatus written = write_node(ix->handle, copy.node_pos, &copy);
    if (!written.ok()) return written;
    ix->root.left_child = copy.node_pos;
    ix->root.used = 0;
    node_table_drop(&ix->root);
    insert_entry(&ix->root, median, 0);
    ix->height++;
    return store_ok();
}

// Whether inserting `size` bytes at the cursor, split by split, would reach
// the root of a tree that already has the most levels the cursor can hold.
// Reads the nodes on the cursor's way and changes nothing.
StoreStatus would_need_ninth_level(int size, bool* too_deep_out) {
    IndexFile* ix = store_state.current_index;
    int saved_level = ix->level;
    int16_t saved_offsets[kMaxDepth];
    for (int d = 0; d < kMaxDepth; d++) saved_offsets[d] = ix->path[d].offset;
    bool too_deep = true;
    for (int d = saved_level; d >= 0; d--) {
        ix->level = (int16_t)d;
        StoreStatus went = goto_node(d, ix->path[d].node_pos);
        if (!went.ok()) return went;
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
    StoreStatus back = goto_node(saved_level, ix->path[saved_level].node_pos);
    if (!back.ok()) return back;
    *too_deep_out = too_deep;
    return store_ok();
}

// The search that rebuilds the cursor after a split: the key is there now.
StoreStatus search_again(const IndexEntry* entry, IndexFile* ix) {
    StoreStatus found = locate(entry, ix, 0);
    return found.code == StoreCode::kDamaged ? found : store_ok();
}

}  // namespace

StoreStatus insert_at_cursor(const IndexEntry* entry, IndexFile* ix) {
    IndexEntry item = *entry;
    bool split = false;
    for (;;) {
        int at = insertion_offset();
        mark_dirty();
        if (store_state.current_node->used + entry_size(&item) <= kEntryAreaSize) {
            insert_entry(store_state.current_node, &item, at);
            if (split) return search_again(entry, ix);
            return store_ok();
        }
        split = true;
        IndexEntry median;
        StoreStatus split_made = split_node(&item, at, &median);
        if (!split_made.ok()) return split_made;
        item = median;
        ix->level--;
        if (ix->level < 0) {
            StoreStatus grown = grow_root(&item);
            if (!grown.ok()) return grown;
            return search_again(entry, ix);
        }
        StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
        if (!went.ok()) return went;
    }
}

StoreStatus index_insert(IndexEntry* entry, IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) return fault;
    if (!key_is_valid(entry->key)) return store_refused();
    StoreStatus found = locate_near_cursor(entry, ix);
    if (found.code == StoreCode::kDamaged) return index_settle(ix, found);
    if (found.ok() && !ix->allow_duplicates) return store_refused();
    if (ix->level == kMaxDepth - 1) {
        bool too_deep = false;
        StoreStatus looked = would_need_ninth_level(entry_size(entry), &too_deep);
        if (!looked.ok()) return index_settle(ix, looked);
        if (too_deep) return store_refused();
    }
    entry->child = kNoNode;
    ix->changed = 1;
    return index_settle(ix, insert_at_cursor(entry, ix));
}

// Deletion: an entry in an inner node is first replaced by its successor from
// a leaf; then the leaf entry is removed and a node left below 507 bytes is
// repaired with its right-hand sibling (or, for a parent's last child, its
// left-hand one): merged when both fit in fewer than 1014 bytes with the
// separator, else one entry is borrowed through the parent.  A merge takes the
// separator out of the parent, so the repair may travel up to the root, which
// collapses into its only child once it has no entries left.
//
//   merge:   parent [.. s ..]          parent [.. ..]
//                   /     |      ->           |
//              [node]   [sibling]      [node s sibling]   sibling freed
//
//   borrow:  parent [.. s ..]          parent [.. f ..]
//                   /     |      ->           /     |
//              [node]   [f g h]        [node s]   [g h]
#include <cstring>

#include "store/index_internal.h"
#include "store/invariant.h"

namespace {

// The sibling chosen for a rebalance, with the slot it sits in.
struct SiblingView {
    IndexNode* node;
    int slot;
};

// Replaces the entry the cursor stands on at depth `level` by `entry`, which
// takes over the replaced entry's child; the node splits if the new key no
// longer fits.
StoreStatus replace_at_cursor(IndexEntry* entry, IndexFile* ix) {
    StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
    if (!went.ok()) return went;
    int offset = path_offset();
    entry->child = entry_child_at(store_state.current_node, offset);
    remove_entry(store_state.current_node, offset);
    if (offset > 0) {
        prev_entry_offset(offset);
    } else {
        set_path_offset(-1);
    }
    return insert_at_cursor(entry, ix);
}

// Steps from the separator's depth to the sibling and back to the node,
// leaving the node current and giving where the sibling sits.
StoreStatus visit_sibling(IndexFile* ix, int32_t sibling_pos, int32_t node_pos, bool left,
                          SiblingView* sibling) {
    ix->level++;
    StoreStatus went = goto_node(ix->level, sibling_pos);
    if (!went.ok()) return went;
    if (left) last_entry_offset();
    *sibling = {store_state.current_node, store_state.current_slot};
    store_state.second_node = sibling->node;
    return goto_node(ix->level, node_pos);
}

// A rebalance goes ahead when the two nodes and the separator fit (merge) or
// when the node with the separator is still smaller than the sibling (borrow).
bool can_rebalance(int node_used, int sibling_used, int separator_size) {
    return node_used + sibling_used + separator_size < kEntryAreaSize ||
           node_used + separator_size < sibling_used;
}

// The node is freed, then its slot emptied: a free that faults leaves the slot as it was.
StoreStatus drop_node(int32_t position, IndexNode* node, int slot) {
    StoreStatus freed = free_node(position, node);
    if (!freed.ok()) return freed;
    cache_empty_slot(slot);
    return store_ok();
}

// The rebalances give kOk with *merged true after a merge, false after a borrow or when none
// could be made.
StoreStatus merge_right_sibling_into_node(IndexFile* ix, IndexNode* node, SiblingView sibling,
                                          bool* merged) {
    KOV_INVARIANT(node->used + sibling.node->used < kEntryAreaSize);
    memcpy(node->entries + node->used, sibling.node->entries, (size_t)sibling.node->used);
    node->used = (int16_t)(node->used + sibling.node->used);
    node_table_drop(node);
    StoreStatus dropped = drop_node(sibling.node->node_pos, sibling.node, sibling.slot);
    if (!dropped.ok()) return dropped;
    ix->level--;
    *merged = true;
    return store_ok();
}

StoreStatus borrow_from_right_sibling(IndexFile* ix, SiblingView sibling) {
    KOV_INVARIANT(sibling.node->used > 0);
    IndexEntry separator;
    copy_entry_out(sibling.node, 0, &separator);
    remove_entry(sibling.node, 0);
    sibling.node->left_child = separator.child;
    mark_slot_dirty(sibling.slot);
    ix->level--;
    return replace_at_cursor(&separator, ix);
}

// The node has a right-hand sibling; the parent entry at `separator_at` is
// their separator.
StoreStatus rebalance_with_right_sibling(IndexFile* ix, int32_t node_pos, int separator_at,
                                         bool* merged) {
    IndexEntry separator;
    copy_entry_out(store_state.current_node, separator_at, &separator);
    SiblingView sibling;
    StoreStatus visited = visit_sibling(ix, separator.child, node_pos, false, &sibling);
    if (!visited.ok()) return visited;
    IndexNode* node = store_state.current_node;
    int s = entry_size(&separator);
    if (!can_rebalance(node->used, sibling.node->used, s)) return store_ok();
    separator.child = sibling.node->left_child;
    insert_entry(node, &separator, node->used);
    mark_dirty();
    if (node->used + sibling.node->used < kEntryAreaSize) {
        return merge_right_sibling_into_node(ix, node, sibling, merged);
    }
    return borrow_from_right_sibling(ix, sibling);
}

StoreStatus merge_node_into_left_sibling(IndexFile* ix, IndexNode* node, int32_t node_pos,
                                         SiblingView sibling, int separator_at, bool* merged) {
    KOV_INVARIANT(node->used + sibling.node->used < kEntryAreaSize);
    memcpy(sibling.node->entries + sibling.node->used, node->entries, (size_t)node->used);
    sibling.node->used = (int16_t)(sibling.node->used + node->used);
    node_table_drop(sibling.node);
    StoreStatus dropped = drop_node(node_pos, node, store_state.current_slot);
    if (!dropped.ok()) return dropped;
    ix->level--;
    ix->path[ix->level].offset = (int16_t)separator_at;
    *merged = true;
    return store_ok();
}

StoreStatus borrow_from_left_sibling(IndexFile* ix, IndexNode* node, SiblingView sibling,
                                     int last_at, int separator_at) {
    KOV_INVARIANT(last_at >= 0 && last_at < sibling.node->used);
    IndexEntry separator;
    node->left_child = entry_child_at(sibling.node, last_at);
    copy_entry_out(sibling.node, last_at, &separator);
    sibling.node->used = (int16_t)last_at;
    node_table_drop(sibling.node);
    mark_dirty();
    ix->level--;
    ix->path[ix->level].offset = (int16_t)separator_at;
    return replace_at_cursor(&separator, ix);
}

// The node is its parent's last child; the parent entry at `separator_at` is
// the one it hangs from.
StoreStatus rebalance_with_left_sibling(IndexFile* ix, int32_t node_pos, int separator_at,
                                        bool* merged) {
    const IndexNode* parent = store_state.current_node;
    if (separator_at < 0) return store_ok();  // a parent without entries: no sibling
    IndexEntry separator;
    copy_entry_out(parent, separator_at, &separator);
    int before = separator_at > 0 ? prev_entry_offset(separator_at) : -1;
    ix->path[ix->level].offset = (int16_t)before;
    int32_t sibling_pos = child_of_place(parent, before);
    SiblingView sibling;
    StoreStatus visited = visit_sibling(ix, sibling_pos, node_pos, true, &sibling);
    if (!visited.ok()) return visited;
    int last_at = path_offset();
    IndexNode* node = store_state.current_node;
    int s = entry_size(&separator);
    if (!can_rebalance(node->used, sibling.node->used, s)) return store_ok();
    mark_slot_dirty(sibling.slot);
    separator.child = node->left_child;
    insert_entry(node, &separator, 0);
    if (node->used + sibling.node->used < kEntryAreaSize) {
        return merge_node_into_left_sibling(ix, node, node_pos, sibling, separator_at, merged);
    }
    return borrow_from_left_sibling(ix, node, sibling, last_at, separator_at);
}

// Repairs the underfull node at depth `level`.  *merged is true after a merge: the
// parent, at the new `level`, has lost the separator named by its offset.
StoreStatus rebalance(IndexFile* ix, int32_t node_pos, bool* merged) {
    *merged = false;
    ix->level--;
    StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
    if (!went.ok()) return went;
    int hung_at = path_offset();
    int next = next_entry_offset(hung_at);
    if (next < store_state.current_node->used) {
        return rebalance_with_right_sibling(ix, node_pos, next, merged);
    }
    return rebalance_with_left_sibling(ix, node_pos, hung_at, merged);
}

// The root has no entries but a child: the child's contents become the root.
StoreStatus collapse_root(IndexFile* ix) {
    int32_t child = ix->root.left_child;
    StoreStatus went = goto_node(1, child);
    if (!went.ok()) return went;
    IndexNode* node = store_state.current_node;
    ix->root = *node;
    node_table_drop(&ix->root);
    ix->height--;
    return drop_node(child, node, store_state.current_slot);
}

// *only_first is true when the removal changed the node it started in and nothing else (no
// rebalance was tried, the root did not collapse).
StoreStatus removal_loop(IndexFile* ix, bool* only_first) {
    *only_first = true;
    for (;;) {
        StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
        if (!went.ok()) return went;
        IndexNode* node = store_state.current_node;
        remove_entry(node, path_offset());
        mark_dirty();
        if (ix->level == 0) {
            if (node->used == 0 && node->left_child != kNoNode) {
                *only_first = false;
                return collapse_root(ix);
            }
            return store_ok();
        }
        if (node->used >= kMinFill) return store_ok();
        *only_first = false;
        bool merged = false;
        StoreStatus repaired = rebalance(ix, node->node_pos, &merged);
        if (!repaired.ok() || !merged) return repaired;
    }
}

#ifdef KOV_CHECK_INVARIANTS
// The cursor the search for `entry` leaves (which visits only nodes of the cursor's way,
// all cached, so the cache is as before) is the cursor as it stands.
bool cursor_is_searched(const IndexEntry* entry, IndexFile* ix, int stop) {
    int level = ix->level;
    IndexPathStep path[kMaxDepth];
    memcpy(path, ix->path, sizeof path);
    if (locate(entry, ix, stop).code == StoreCode::kDamaged) return false;
    if (ix->level != level) return false;
    for (int d = 1; d <= level; d++) {
        if (ix->path[d].node_pos != path[d].node_pos) return false;
    }
    for (int d = 0; d <= level; d++) {
        if (ix->path[d].offset != path[d].offset) return false;
    }
    return true;
}
#endif

// Goes down the cursor's way from the root to depth `level`, each node made current as a
// search makes it, so that the cache sees the search's own visits.  When every node of the way
// is in a slot those visits are hits, and only the last one leaves a trace (the current node
// and slot), so that one alone is made.
StoreStatus walk_cursor_way(IndexFile* ix, int level) {
    if (cache_holds_way(ix, level)) {
        ix->path[0].node_pos = ix->root.node_pos;
        ix->level = (int16_t)level;
        return goto_node(level, level > 0 ? ix->path[level].node_pos : ix->root.node_pos);
    }
    for (int d = 0; d <= level; d++) {
        ix->level = (int16_t)d;
        StoreStatus went = goto_node(d, ix->path[d].node_pos);
        if (!went.ok()) return went;
    }
    return store_ok();
}

// The search for a key just removed from the leaf at depth `level`, where it stood at
// `removed_at`, when nothing else changed and no equal key is left: it takes the same way down and
// ends on the entry before that place (or before the first entry).
StoreStatus rebuild_after_leaf_removal(const IndexEntry* removed, IndexFile* ix, int level,
                                       int removed_at) {
    StoreStatus walked = walk_cursor_way(ix, level);
    if (!walked.ok()) return walked;
    if (removed_at > 0) {
        prev_entry_offset(removed_at);
    } else {
        set_path_offset(-1);
    }
    KOV_INVARIANT(cursor_is_searched(removed, ix, 0));
    (void)removed;
    return store_ok();
}

// The cursor stands on the entry with the wanted key, as after the index_next that returned
// it: the search for the key would take the cursor's own way and stop there, so the way is
// walked without comparing keys.  kNotFound (nothing visited) when the cursor is elsewhere, or
// when the node it stands in is not in the cache to be looked at.
StoreStatus find_at_cursor(const IndexEntry* wanted, IndexFile* ix) {
    int level = ix->level;
    if (ix->allow_duplicates || level < 0 || level >= kMaxDepth || level >= ix->height) {
        return store_not_found();
    }
    const IndexNode* node = level == 0 ? &ix->root : cache_peek(ix->path[level].node_pos);
    int offset = ix->path[level].offset;
    if (!node || offset < 0 || offset >= node->used) return store_not_found();
    if (strcmp(entry_key_at(node, offset), wanted->key) != 0) return store_not_found();
    StoreStatus walked = walk_cursor_way(ix, level);
    if (!walked.ok()) return walked;
    KOV_INVARIANT(cursor_is_searched(wanted, ix, 1));
    return store_ok();
}

// Moves the cursor from an inner entry to its successor, the first entry of
// the leftmost leaf of its right-hand subtree, and puts that key in its place.
StoreStatus replace_by_successor(IndexFile* ix, int32_t child) {
    int entry_level = ix->level;
    int16_t height_before = ix->height;
    while (child != kNoNode) {
        ix->level++;
        StoreStatus went = goto_node(ix->level, child);
        if (!went.ok()) return went;
        set_path_offset(-1);
        child = store_state.current_node->left_child;
    }
    int leaf_level = ix->level;
    const IndexNode* leaf = store_state.current_node;
    if (leaf->used == 0) {
        return pager_note_fault(ix->handle,
                                store_damaged(ix->path[leaf_level].node_pos, kFatalRead));
    }
    set_path_offset(0);
    IndexEntry successor;
    copy_entry_out(leaf, 0, &successor);
    ix->level = (int16_t)entry_level;
    StoreStatus replaced = replace_at_cursor(&successor, ix);
    if (!replaced.ok()) return replaced;
    ix->level = (int16_t)(leaf_level + (ix->height - height_before));
    set_path_offset(0);
    return store_ok();
}

// The search for the entry to delete; with duplicates allowed, the first of the equal keys from
// the one found on whose data_offset matches.  kNotFound when there is none.
StoreStatus search_entry_to_delete(const IndexEntry* wanted, IndexFile* ix) {
    IndexEntry found = *wanted;
    StoreStatus at = index_find(&found, ix);
    if (!at.ok() || !ix->allow_duplicates) return at;
    while (found.data_offset != wanted->data_offset) {
        IndexEntry step;
        StoreStatus stepped = index_next(&step, ix);
        if (stepped.code == StoreCode::kEnd) return store_not_found();
        if (!stepped.ok()) return stepped;
        if (strcmp(step.key, wanted->key) != 0) return store_not_found();
        found = step;
    }
    return store_ok();
}

// Puts the cursor on the entry to delete, where it stands already or by the search.
StoreStatus find_entry_to_delete(IndexEntry* wanted, IndexFile* ix) {
    StoreStatus at = find_at_cursor(wanted, ix);
    if (at.code == StoreCode::kNotFound) at = search_entry_to_delete(wanted, ix);
    if (!at.ok()) return at;
    // The key there is wanted's own: only the two numbers are taken over.
    const IndexNode* node = store_state.current_node;
    int offset = path_offset();
    wanted->child = entry_child_at(node, offset);
    wanted->data_offset = entry_data_offset_at(node, offset);
    KOV_INVARIANT(strcmp(entry_key_at(node, offset), wanted->key) == 0);
    return store_ok();
}

StoreStatus delete_found(IndexEntry* entry, IndexFile* ix) {
    bool in_leaf = entry->child == kNoNode;
    if (!in_leaf) {
        StoreStatus replaced = replace_by_successor(ix, entry->child);
        if (!replaced.ok()) return replaced;
    }
    int level = ix->level;
    int removed_at = ix->path[level].offset;
    bool only_first = false;
    StoreStatus removed = removal_loop(ix, &only_first);
    if (!removed.ok()) return removed;
    // With duplicates an equal key may stay, and the search stops at it instead.
    if (only_first && in_leaf && !ix->allow_duplicates) {
        return rebuild_after_leaf_removal(entry, ix, level, removed_at);
    }
    StoreStatus searched = locate_once(entry, ix);
    return searched.code == StoreCode::kDamaged ? searched : store_ok();
}

}  // namespace

StoreStatus index_delete(IndexEntry* entry, IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) return fault;
    if (!key_is_valid(entry->key)) return store_not_found();
    make_current(ix);
    StoreStatus found = find_entry_to_delete(entry, ix);
    if (!found.ok()) return index_settle(ix, found);
    ix->changed = 1;
    return index_settle(ix, delete_found(entry, ix));
}

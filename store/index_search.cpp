// The cursor and its moves: before the lowest key, after the highest, one key
// on or back, and the search from the root.  Keys compare as unsigned bytes
// (strcmp), so a prefix sorts before the longer key and the number of digits
// does not enter the order.
//
// The cursor is (level, path[0..level]).  Above `level` each path element
// names the entry whose child the way continues into (-1: the left_child).
// At `level` it names the cursor's place: on an entry, before a leaf's first
// entry (-1), or after the last leaf's last entry (`used`).  Elements deeper
// than `level` are left over from earlier moves and are never read.
#include <cstring>

#include "store/index_internal.h"

namespace {

// The key the cursor stands on, if it stands on an entry, so that a step can
// be checked against it.
bool key_at_cursor(char out[kKeyBufferSize]) {
    const IndexNode* node = store_state.current_node;
    int offset = path_offset();
    if (offset < 0 || offset >= node->used) return false;
    int length = entry_size_at(node, offset) - kEntryOverhead;
    memcpy(out, entry_key_at(node, offset), (size_t)length);
    out[length] = '\0';
    return true;
}

// A step must move the way of the key order.  Keys out of order mean a
// damaged file; a walk over a node reachable twice would otherwise return
// the same keys again and again instead of coming to an end.
StoreStatus require_step_order(const char* before, const char* after, int direction,
                               IndexFile* ix) {
    int order = key_compare(after, before) * direction;
    if (order > 0 || (order == 0 && ix->allow_duplicates)) return store_ok();
    return pager_note_fault(ix->handle, store_damaged(ix->path[ix->level].node_pos, kFatalRead));
}

// Goes down from the current node into `child` and on along left_child
// pointers, standing before the first entry of each node reached.
StoreStatus descend_leftmost(IndexFile* ix, int32_t child) {
    while (child != kNoNode) {
        ix->level++;
        StoreStatus went = goto_node(ix->level, child);
        if (!went.ok()) return went;
        set_path_offset(-1);
        child = store_state.current_node->left_child;
    }
    return store_ok();
}

// Goes down from the current node into `child` and on along the last entries'
// children, standing on the last entry of each node reached.
StoreStatus descend_rightmost(IndexFile* ix, int32_t child) {
    while (child != kNoNode) {
        ix->level++;
        StoreStatus went = goto_node(ix->level, child);
        if (!went.ok()) return went;
        int last = last_entry_offset();
        child = child_of_place(store_state.current_node, last);
    }
    return store_ok();
}

StoreStatus cursor_first(IndexFile* ix);
StoreStatus cursor_last(IndexFile* ix);

// Climbs from a node whose entries are used up to the first ancestor with an
// entry left after the way down.  kOk with it copied, else kEnd at the end.
StoreStatus climb_to_next(IndexEntry* entry, IndexFile* ix) {
    for (;;) {
        if (ix->level == 0) {
            StoreStatus last = cursor_last(ix);
            return last.ok() ? store_end() : last;
        }
        ix->level--;
        StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
        if (!went.ok()) return went;
        int next = next_entry_offset(path_offset());
        if (next < store_state.current_node->used) {
            copy_entry_out(store_state.current_node, next, entry);
            return store_ok();
        }
    }
}

// Climbs to the nearest depth above whose path names an entry; only the path
// is read until the depth where the walk stops.
StoreStatus climb_to_prev(IndexEntry* entry, IndexFile* ix) {
    for (;;) {
        if (ix->level == 0) {
            StoreStatus first = cursor_first(ix);
            return first.ok() ? store_end() : first;
        }
        ix->level--;
        if (ix->path[ix->level].offset == -1) continue;
        StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
        if (!went.ok()) return went;
        copy_entry_out(store_state.current_node, path_offset(), entry);
        return store_ok();
    }
}

StoreStatus step_next(IndexEntry* entry, IndexFile* ix);
StoreStatus step_prev(IndexEntry* entry, IndexFile* ix);

StoreStatus cursor_first(IndexFile* ix) {
    make_current(ix);
    store_state.current_node = &ix->root;
    ix->level = 0;
    ix->path[0].node_pos = 0;
    ix->path[0].offset = -1;
    return descend_leftmost(ix, ix->root.left_child);
}

StoreStatus cursor_last(IndexFile* ix) {
    make_current(ix);
    store_state.current_node = &ix->root;
    ix->level = 0;
    ix->path[0].node_pos = 0;
    if (ix->root.used > 0) {
        int last = last_entry_offset();
        StoreStatus went = descend_rightmost(ix, child_of_place(&ix->root, last));
        if (!went.ok()) return went;
    }
    set_path_offset(store_state.current_node->used);
    return store_ok();
}

}  // namespace

void make_current(IndexFile* ix) {
    store_state.current_index = ix;
}

// A fault another file's operation met in this file's pages (store/pager.h) is this file's
// from then on as well.
StoreStatus index_settle(IndexFile* ix, StoreStatus status) {
    if (status.code != StoreCode::kDamaged) return status;
    if (ix->fault.ok()) ix->fault = pager_note_fault(ix->handle, status);
    return ix->fault;
}

namespace {

// The index's fault, when it has one: every operation gives it back before any transfer.
bool faulted(IndexFile* ix, StoreStatus* fault) {
    if (ix->fault.ok()) {
        StoreStatus pager = pager_fault(ix->handle);
        if (pager.ok()) return false;
        ix->fault = pager;
    }
    *fault = ix->fault;
    return true;
}

}  // namespace

StoreStatus index_fault(IndexFile* ix) {
    StoreStatus fault;
    return faulted(ix, &fault) ? fault : store_ok();
}

StoreStatus index_first(IndexFile* ix) {
    StoreStatus fault;
    if (faulted(ix, &fault)) return fault;
    return index_settle(ix, cursor_first(ix));
}

StoreStatus index_last(IndexFile* ix) {
    StoreStatus fault;
    if (faulted(ix, &fault)) return fault;
    return index_settle(ix, cursor_last(ix));
}

namespace {

// step_next and its check when the step stays in the cursor's node, which is current: no
// child below the cursor's place and an entry after it.  Both keys are compared where they lie
// in the node, as nothing is fetched meanwhile.  False, with nothing done, for any other step.
bool next_in_node(IndexEntry* entry, IndexFile* ix, StoreStatus* result) {
    const IndexNode* node = store_state.current_node;
    int offset = path_offset();
    if (offset < -1 || offset >= node->used || child_of_place(node, offset) != kNoNode) {
        return false;
    }
    int next = offset < 0 ? 0 : offset + entry_size_at(node, offset);
    if (next >= node->used) return false;
    set_path_offset(next);
    copy_entry_out(node, next, entry);
    *result =
        offset < 0 ? store_ok() : require_step_order(entry_key_at(node, offset), entry->key, 1, ix);
    return true;
}

// One step from the cursor the given way (+1 next, -1 previous), held to the order of the
// keys: a step from an entry must reach a key beyond it that way.
StoreStatus checked_step(IndexEntry* entry, IndexFile* ix, int way) {
    StoreStatus fault;
    if (faulted(ix, &fault)) return fault;
    make_current(ix);
    StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
    if (!went.ok()) return index_settle(ix, went);
    StoreStatus within;
    if (way > 0 && next_in_node(entry, ix, &within)) return index_settle(ix, within);
    char before[kKeyBufferSize];
    bool on_entry = key_at_cursor(before);
    StoreStatus result = way > 0 ? step_next(entry, ix) : step_prev(entry, ix);
    if (result.ok() && on_entry) result = require_step_order(before, entry->key, way, ix);
    return index_settle(ix, result);
}

}  // namespace

StoreStatus index_next(IndexEntry* entry, IndexFile* ix) {
    return checked_step(entry, ix, 1);
}

StoreStatus index_prev(IndexEntry* entry, IndexFile* ix) {
    return checked_step(entry, ix, -1);
}

namespace {

// index_next from the cursor's node, which is current.
StoreStatus step_next(IndexEntry* entry, IndexFile* ix) {
    const IndexNode* node = store_state.current_node;
    int offset = path_offset();
    int32_t child = offset < node->used ? child_of_place(node, offset) : kNoNode;
    StoreStatus went = descend_leftmost(ix, child);
    if (!went.ok()) return went;
    int next = next_entry_offset(path_offset());
    if (next < store_state.current_node->used) {
        copy_entry_out(store_state.current_node, next, entry);
        return store_ok();
    }
    return climb_to_next(entry, ix);
}

// index_prev from the cursor's node, which is current.
StoreStatus step_prev(IndexEntry* entry, IndexFile* ix) {
    int offset = path_offset();
    int back = offset > 0 ? prev_entry_offset(offset) : -1;
    set_path_offset(back);
    StoreStatus went = descend_rightmost(ix, child_of_place(store_state.current_node, back));
    if (!went.ok()) return went;
    if (path_offset() != -1) {
        copy_entry_out(store_state.current_node, path_offset(), entry);
        return store_ok();
    }
    return climb_to_prev(entry, ix);
}

}  // namespace

namespace {

StoreStatus locate_with(const IndexEntry* entry, IndexFile* ix, int stop,
                        int (*search)(const char*)) {
    make_current(ix);
    int32_t position = 0;
    int depth = 0;
    bool found = false;
    while (position != kNoNode) {
        ix->level = (int16_t)depth;
        StoreStatus went = goto_node(depth, position);
        if (!went.ok()) return went;
        int result = search(entry->key);
        if (result == 0) found = true;
        if (found && stop) return store_ok();
        position = child_of_place(store_state.current_node, path_offset());
        depth++;
    }
    return found ? store_ok() : store_not_found();
}

}  // namespace

StoreStatus locate(const IndexEntry* entry, IndexFile* ix, int stop) {
    return locate_with(entry, ix, stop, search_node);
}

StoreStatus locate_once(const IndexEntry* entry, IndexFile* ix) {
    return locate_with(entry, ix, 0, search_node_once);
}

// At each depth where the way so far is the cursor's own, the cursor's place there is tried
// first (search_node_near); from the first depth where it is not the key's place, the nodes
// are searched as locate searches them.
StoreStatus locate_near_cursor(const IndexEntry* entry, IndexFile* ix) {
    make_current(ix);
    int cursor_level = ix->level;
    bool on_way = true;
    int32_t position = 0;
    int depth = 0;
    bool found = false;
    while (position != kNoNode) {
        on_way =
            on_way && depth <= cursor_level && (depth == 0 || ix->path[depth].node_pos == position);
        int cursor_offset = ix->path[depth < kMaxDepth ? depth : 0].offset;
        ix->level = (int16_t)depth;
        StoreStatus went = goto_node(depth, position);
        if (!went.ok()) return went;
        if (!on_way || !search_node_near(entry->key, cursor_offset)) {
            on_way = false;
            if (search_node(entry->key) == 0) found = true;
        }
        position = child_of_place(store_state.current_node, path_offset());
        depth++;
    }
    return found ? store_ok() : store_not_found();
}

StoreStatus index_find(IndexEntry* entry, IndexFile* ix) {
    StoreStatus fault;
    if (faulted(ix, &fault)) return fault;
    if (!key_is_valid(entry->key)) return store_not_found();
    StoreStatus found = locate(entry, ix, 1);
    if (found.ok()) copy_entry_out(store_state.current_node, path_offset(), entry);
    return index_settle(ix, found);
}

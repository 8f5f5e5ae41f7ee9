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

#include "store/fatal.h"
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
void require_step_order(const char* before, const char* after, int direction, IndexFile* ix) {
    int order = key_compare(after, before) * direction;
    if (order > 0 || (order == 0 && ix->allow_duplicates)) return;
    store_fatal(ix->path[ix->level].node_pos, kFatalRead);
}

// Goes down from the current node into `child` and on along left_child
// pointers, standing before the first entry of each node reached.
void descend_leftmost(IndexFile* ix, int32_t child) {
    while (child != kNoNode) {
        ix->level++;
        goto_node(ix->level, child);
        set_path_offset(-1);
        child = store_state.current_node->left_child;
    }
}

// Goes down from the current node into `child` and on along the last entries'
// children, standing on the last entry of each node reached.
void descend_rightmost(IndexFile* ix, int32_t child) {
    while (child != kNoNode) {
        ix->level++;
        goto_node(ix->level, child);
        int last = last_entry_offset();
        child = child_of_place(store_state.current_node, last);
    }
}

// Climbs from a node whose entries are used up to the first ancestor with an
// entry left after the way down.  Returns 1 with it copied, else -2 at the end.
int climb_to_next(IndexEntry* entry, IndexFile* ix) {
    for (;;) {
        if (ix->level == 0) {
            index_last(ix);
            return kIndexEnd;
        }
        ix->level--;
        goto_node(ix->level, ix->path[ix->level].node_pos);
        int next = next_entry_offset(path_offset());
        if (next < store_state.current_node->used) {
            copy_entry_out(store_state.current_node, next, entry);
            return kIndexOk;
        }
    }
}

// Climbs to the nearest depth above whose path names an entry; only the path
// is read until the depth where the walk stops.
int climb_to_prev(IndexEntry* entry, IndexFile* ix) {
    for (;;) {
        if (ix->level == 0) {
            index_first(ix);
            return kIndexEnd;
        }
        ix->level--;
        if (ix->path[ix->level].offset == -1) continue;
        goto_node(ix->level, ix->path[ix->level].node_pos);
        copy_entry_out(store_state.current_node, path_offset(), entry);
        return kIndexOk;
    }
}

int step_next(IndexEntry* entry, IndexFile* ix);
int step_prev(IndexEntry* entry, IndexFile* ix);

}  // namespace

void make_current(IndexFile* ix) {
    store_state.current_index = ix;
}

int index_first(IndexFile* ix) {
    make_current(ix);
    store_state.current_node = &ix->root;
    ix->level = 0;
    ix->path[0].node_pos = 0;
    ix->path[0].offset = -1;
    descend_leftmost(ix, ix->root.left_child);
    return kIndexOk;
}

int index_last(IndexFile* ix) {
    make_current(ix);
    store_state.current_node = &ix->root;
    ix->level = 0;
    ix->path[0].node_pos = 0;
    if (ix->root.used > 0) {
        int last = last_entry_offset();
        descend_rightmost(ix, child_of_place(&ix->root, last));
    }
    set_path_offset(store_state.current_node->used);
    return kIndexOk;
}

namespace {

// One step from the cursor the given way (+1 next, -1 previous), held to the order of the
// keys: a step from an entry must reach a key beyond it that way.
int checked_step(IndexEntry* entry, IndexFile* ix, int way) {
    make_current(ix);
    goto_node(ix->level, ix->path[ix->level].node_pos);
    char before[kKeyBufferSize];
    bool on_entry = key_at_cursor(before);
    int result = way > 0 ? step_next(entry, ix) : step_prev(entry, ix);
    if (result == kIndexOk && on_entry) require_step_order(before, entry->key, way, ix);
    return result;
}

}  // namespace

int index_next(IndexEntry* entry, IndexFile* ix) {
    return checked_step(entry, ix, 1);
}

int index_prev(IndexEntry* entry, IndexFile* ix) {
    return checked_step(entry, ix, -1);
}

namespace {

// index_next from the cursor's node, which is current.
int step_next(IndexEntry* entry, IndexFile* ix) {
    const IndexNode* node = store_state.current_node;
    int offset = path_offset();
    int32_t child = offset < node->used ? child_of_place(node, offset) : kNoNode;
    descend_leftmost(ix, child);
    int next = next_entry_offset(path_offset());
    if (next < store_state.current_node->used) {
        copy_entry_out(store_state.current_node, next, entry);
        return kIndexOk;
    }
    return climb_to_next(entry, ix);
}

// index_prev from the cursor's node, which is current.
int step_prev(IndexEntry* entry, IndexFile* ix) {
    int offset = path_offset();
    int back = offset > 0 ? prev_entry_offset(offset) : -1;
    set_path_offset(back);
    descend_rightmost(ix, child_of_place(store_state.current_node, back));
    if (path_offset() != -1) {
        copy_entry_out(store_state.current_node, path_offset(), entry);
        return kIndexOk;
    }
    return climb_to_prev(entry, ix);
}

}  // namespace

int locate(const IndexEntry* entry, IndexFile* ix, int stop) {
    make_current(ix);
    int32_t position = 0;
    int depth = 0;
    int found = 0;
    while (position != kNoNode) {
        ix->level = (int16_t)depth;
        goto_node(depth, position);
        int result = search_node(entry->key);
        if (result == 0) found = 1;
        if (found && stop) return 1;
        position = child_of_place(store_state.current_node, path_offset());
        depth++;
    }
    return found;
}

// At each depth where the way so far is the cursor's own, the cursor's place there is tried
// first (search_node_near); from the first depth where it is not the key's place, the nodes
// are searched as locate searches them.
int locate_near_cursor(const IndexEntry* entry, IndexFile* ix) {
    make_current(ix);
    int cursor_level = ix->level;
    bool on_way = true;
    int32_t position = 0;
    int depth = 0;
    int found = 0;
    while (position != kNoNode) {
        on_way =
            on_way && depth <= cursor_level && (depth == 0 || ix->path[depth].node_pos == position);
        int cursor_offset = ix->path[depth < kMaxDepth ? depth : 0].offset;
        ix->level = (int16_t)depth;
        goto_node(depth, position);
        if (!on_way || !search_node_near(entry->key, cursor_offset)) {
            on_way = false;
            if (search_node(entry->key) == 0) found = 1;
        }
        position = child_of_place(store_state.current_node, path_offset());
        depth++;
    }
    return found;
}

int index_find(IndexEntry* entry, IndexFile* ix) {
    if (!key_is_valid(entry->key)) return kIndexNotFound;
    int found = locate(entry, ix, 1);
    if (found) copy_entry_out(store_state.current_node, path_offset(), entry);
    return found;
}

// Re-pointing an entry in place: the entry the cursor stands on gets a new data-file
// offset.  Its key and size stay as they are, so the node's entry boundaries, the tree's
// shape and every other entry are untouched; the node is only marked dirty, and reaches the
// file through the one write path (store/pager.h), which saves the old node to the
// journal before overwriting it.
#include <cstring>

#include "store/index_internal.h"

StoreStatus index_repoint(const IndexEntry* entry, IndexFile* ix) {
    StoreStatus fault = index_fault(ix);
    if (!fault.ok()) return fault;
    make_current(ix);
    StoreStatus went = goto_node(ix->level, ix->path[ix->level].node_pos);
    if (!went.ok()) return index_settle(ix, went);
    IndexNode* node = store_state.current_node;
    int offset = path_offset();
    if (offset < 0 || offset >= node->used) return store_not_found();
    size_t length = (size_t)(entry_size_at(node, offset) - kEntryOverhead);
    if (strnlen(entry->key, sizeof entry->key) != length ||
        memcmp(entry_key_at(node, offset), entry->key, length) != 0) {
        return store_not_found();
    }
    uint8_t* field = node->entries + offset + kEntryDataOffset;
    if (get_le32(field) == entry->data_offset) return store_ok();
    put_le32(field, entry->data_offset);
    mark_dirty();
    ix->changed = 1;
    return store_ok();
}

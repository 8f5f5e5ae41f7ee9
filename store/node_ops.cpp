// Operations on the entries inside one node.  Entries are addressed by their
// byte offset in the entry area; the cursor's place in a node is an entry
// offset, -1 before the first entry, or `used` after the last.  The offset
// steps also record their result in the cursor path at the current level.
//
// Every node in memory passed node_is_sound, so offsets produced here always
// fall on entry boundaries; the accessors still stay inside the entry area.
//
// The search halves a node through its offset table (NodeTable) when the
// node's keys ascend, and finds exactly the place the walk from the first
// entry finds: the first entry equal to the key, else the last lower one,
// else -1, with the walk's comparison result.  A node whose keys do not
// ascend (a damaged file) is walked, so its results do not change either.
//
// The entry operations state what their callers guarantee as preconditions (KOV_INVARIANT, in
// the checking builds): an entry offset lies in the node's used area, an insertion offset is
// at most `used`, and an insertion never takes the node past the 1014 bytes of its area.
#include <cstring>

#include "base/word_bytes.h"
#include "store/index_internal.h"
#include "store/invariant.h"

namespace {

// The table that describes `node` if any does: a slot's node has its slot's
// table, any other node (the root) can only have the root table.
NodeTable* table_place(const IndexNode* node) {
    int slot = slot_of(node);
    return slot >= 0 ? &store_state.slot_tables[slot] : &store_state.root_table;
}

#ifdef KOV_CHECK_INVARIANTS
bool table_matches_a_fresh_walk(const NodeTable* t, const IndexNode* node) {
    int i = 0;
    for (int offset = 0; offset < node->used; offset += entry_size_at(node, offset), i++) {
        if (i >= t->count || t->offsets[i] != offset) return false;
    }
    return i == t->count;
}
#endif

NodeTable* current_table(const IndexNode* node) {
    NodeTable* t = table_place(node);
    if (t->node != node || t->used != node->used) return nullptr;
    KOV_INVARIANT(table_matches_a_fresh_walk(t, node));
    return t;
}

void fill_table(NodeTable* t, const IndexNode* node) {
    t->node = node;
    t->used = node->used;
    t->count = 0;
    t->ascending = 1;
    for (int offset = 0; offset < node->used; offset += entry_size_at(node, offset)) {
        if (t->count == kMaxNodeEntries) {
            t->node = nullptr;  // cannot happen for a sound node; walk it
            return;
        }
        if (t->count > 0 && key_compare(entry_key_at(node, t->offsets[t->count - 1]),
                                        entry_key_at(node, offset)) > 0) {
            t->ascending = 0;
        }
        t->offsets[t->count++] = (int16_t)offset;
    }
}

// The node's table, made now if it has none; nullptr when it cannot have one.
const NodeTable* table_of(const IndexNode* node) {
    NodeTable* t = current_table(node);
    if (t) return t;
    t = table_place(node);
    fill_table(t, node);
    return t->node == node ? t : nullptr;
}

// The index of the first listed offset >= offset.
int first_offset_at_or_after(const NodeTable* t, int offset) {
    int low = 0;
    int high = t->count;
    while (low < high) {
        int mid = (low + high) / 2;
        if (t->offsets[mid] < offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

// The index of the first entry whose key is >= key (count when none is).
int first_key_at_or_after(const NodeTable* t, const IndexNode* node, const char* key) {
    int low = 0;
    int high = t->count;
    while (low < high) {
        int mid = (low + high) / 2;
        if (key_compare(key, entry_key_at(node, t->offsets[mid])) > 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

// Keeps the table of a node that just had an entry of `size` bytes put in
// at `offset`; drops it when it does not list that place.
void table_after_insert(IndexNode* node, int offset, int size) {
    NodeTable* t = table_place(node);
    if (t->node != node || t->used != node->used - size) return;
    int i = first_offset_at_or_after(t, offset);
    bool on_boundary = i < t->count ? t->offsets[i] == offset : offset == t->used;
    if (!on_boundary || t->count == kMaxNodeEntries) {
        t->node = nullptr;
        return;
    }
    for (int k = t->count; k > i; k--) t->offsets[k] = (int16_t)(t->offsets[k - 1] + size);
    t->offsets[i] = (int16_t)offset;
    t->count++;
    t->used = node->used;
    const char* key = entry_key_at(node, offset);
    if ((i > 0 && key_compare(entry_key_at(node, t->offsets[i - 1]), key) > 0) ||
        (i + 1 < t->count && key_compare(key, entry_key_at(node, t->offsets[i + 1])) > 0)) {
        t->ascending = 0;
    }
}

// Keeps the table of a node that just lost the entry of `size` bytes at `offset`.
void table_after_remove(IndexNode* node, int offset, int size) {
    NodeTable* t = table_place(node);
    if (t->node != node || t->used != node->used + size) return;
    int i = first_offset_at_or_after(t, offset);
    if (i == t->count || t->offsets[i] != offset) {
        t->node = nullptr;
        return;
    }
    t->count--;
    for (int k = i; k < t->count; k++) t->offsets[k] = (int16_t)(t->offsets[k + 1] - size);
    t->used = node->used;
}

}  // namespace

void node_table_drop(const IndexNode* node) {
    NodeTable* t = table_place(node);
    if (t->node == node) t->node = nullptr;
}

bool key_is_valid(const char* key) {
    size_t length = strnlen(key, kKeyBufferSize);
    return length >= 1 && length <= (size_t)kMaxKeyLength;
}

int entry_size(const IndexEntry* entry) {
    return (int)strnlen(entry->key, kMaxKeyLength) + kEntryOverhead;
}

namespace {

// The bytes a key at `offset` may take before the area ends (at most 99); 0 for an offset
// that leaves no room for one.
int key_room(int offset) {
    int key_at = offset + kEntryKeyOffset;
    if (offset < 0 || key_at >= kEntryAreaSize) return 0;
    int room = kEntryAreaSize - key_at - 1;
    return room < kMaxKeyLength ? room : kMaxKeyLength;
}

// strnlen(key, room), eight bytes a step: a key is mostly ten digits.
int key_length(const uint8_t* key, int room) {
    int n = 0;
    while (n + (int)kWordBytes <= room) {
        uint64_t nul = word_bytes_below(word_at((const char*)key + n), 1);
        if (nul != 0) return n + (int)word_first_flagged(nul);
        n += (int)kWordBytes;
    }
    while (n < room && key[n] != 0) n++;
    return n;
}

}  // namespace

int entry_size_at(const IndexNode* node, int offset) {
    int room = key_room(offset);
    if (room == 0) return kEntryOverhead;
    return key_length(node->entries + offset + kEntryKeyOffset, room) + kEntryOverhead;
}

int32_t entry_child_at(const IndexNode* node, int offset) {
    KOV_INVARIANT(offset >= 0 && offset < node->used);
    return get_le32(node->entries + offset + kEntryChildOffset);
}

int32_t entry_data_offset_at(const IndexNode* node, int offset) {
    KOV_INVARIANT(offset >= 0 && offset < node->used);
    return get_le32(node->entries + offset + kEntryDataOffset);
}

const char* entry_key_at(const IndexNode* node, int offset) {
    KOV_INVARIANT(offset >= 0 && offset < node->used);
    return (const char*)node->entries + offset + kEntryKeyOffset;
}

// The key is copied as its length is found, whole words while no NUL is among them, and only
// its own bytes and the NUL are written.
void copy_entry_out(const IndexNode* node, int offset, IndexEntry* entry) {
    KOV_INVARIANT(offset >= 0 && offset < node->used);
    entry->child = entry_child_at(node, offset);
    entry->data_offset = entry_data_offset_at(node, offset);
    int room = key_room(offset);
    const uint8_t* key = node->entries + offset + kEntryKeyOffset;
    int n = 0;
    while (n + (int)kWordBytes <= room) {
        uint64_t word = word_at((const char*)key + n);
        if (word_has_byte_below(word, 1)) break;
        memcpy(entry->key + n, &word, kWordBytes);
        n += (int)kWordBytes;
    }
    while (n < room && key[n] != 0) {
        entry->key[n] = (char)key[n];
        n++;
    }
    entry->key[n] = '\0';
}

int32_t child_of_place(const IndexNode* node, int offset) {
    if (offset < 0 || offset >= node->used) return node->left_child;
    return entry_child_at(node, offset);
}

int next_entry_offset(int offset) {
    const IndexNode* node = store_state.current_node;
    KOV_INVARIANT(offset >= -1 && offset <= node->used);
    int next = offset;
    if (offset < 0) {
        next = 0;
    } else if (offset < node->used) {
        next = offset + entry_size_at(node, offset);
    }
    set_path_offset(next);
    return next;
}

int prev_entry_offset(int offset) {
    const IndexNode* node = store_state.current_node;
    int prev = -1;
    const NodeTable* t = offset > 0 ? table_of(node) : nullptr;
    if (t) {
        int i = first_offset_at_or_after(t, offset);
        if (i > 0) prev = t->offsets[i - 1];
    } else if (offset > 0) {
        int at = 0;
        while (at < offset && at < node->used) {
            prev = at;
            at += entry_size_at(node, at);
        }
    }
    set_path_offset(prev);
    return prev;
}

int last_entry_offset() {
    return prev_entry_offset(store_state.current_node->used);
}

void insert_entry(IndexNode* node, const IndexEntry* entry, int offset) {
    int size = entry_size(entry);
    KOV_INVARIANT(key_is_valid(entry->key));
    KOV_INVARIANT(offset >= 0 && offset <= node->used);
    KOV_INVARIANT(node->used + size <= kEntryAreaSize);
    uint8_t* at = node->entries + offset;
    memmove(at + size, at, (size_t)(node->used - offset));
    put_le32(at + kEntryChildOffset, entry->child);
    put_le32(at + kEntryDataOffset, entry->data_offset);
    memcpy(at + kEntryKeyOffset, entry->key, (size_t)(size - kEntryOverhead));
    at[size - 1] = 0;
    node->used = (int16_t)(node->used + size);
    table_after_insert(node, offset, size);
}

void remove_entry(IndexNode* node, int offset) {
    if (offset < 0 || offset >= node->used) return;
    int size = entry_size_at(node, offset);
    KOV_INVARIANT(offset + size <= node->used);
    uint8_t* at = node->entries + offset;
    memmove(at, at + size, (size_t)(node->used - offset - size));
    node->used = (int16_t)(node->used - size);
    table_after_remove(node, offset, size);
}

int search_node(const char* key) {
    const IndexNode* node = store_state.current_node;
    const NodeTable* t = table_of(node);
    if (!t || !t->ascending) return search_node_linear(key);
    int i = first_key_at_or_after(t, node, key);
    int found = i > 0 ? t->offsets[i - 1] : -1;
    int result = 1;
    if (i < t->count) {
        result = key_compare(key, entry_key_at(node, t->offsets[i]));
        if (result == 0) found = t->offsets[i];
    } else if (t->count > 0) {
        result = key_compare(key, entry_key_at(node, t->offsets[t->count - 1]));
    }
    set_path_offset(found);
    return result;
}

int search_node_near(const char* key, int offset) {
    const IndexNode* node = store_state.current_node;
    if (offset < -1 || offset >= node->used) return 0;
    const NodeTable* t = table_of(node);
    if (!t || !t->ascending) return 0;
    if (offset >= 0) {
        int i = first_offset_at_or_after(t, offset);
        if (i == t->count || t->offsets[i] != offset) return 0;
        if (key_compare(key, entry_key_at(node, offset)) <= 0) return 0;
    }
    int next = offset < 0 ? 0 : offset + entry_size_at(node, offset);
    if (next < node->used && key_compare(key, entry_key_at(node, next)) >= 0) return 0;
    KOV_INVARIANT(search_node(key) != 0 && path_offset() == offset);
    set_path_offset(offset);
    return 1;
}

int search_node_once(const char* key) {
    if (current_table(store_state.current_node)) return search_node(key);
    return search_node_linear(key);
}

int search_node_linear(const char* key) {
    const IndexNode* node = store_state.current_node;
    int found = -1;
    int result = 1;
    int offset = 0;
    while (offset < node->used) {
        result = key_compare(key, entry_key_at(node, offset));
        if (result < 0) break;
        found = offset;
        if (result == 0) break;
        offset += entry_size_at(node, offset);
    }
    set_path_offset(found);
    return result;
}

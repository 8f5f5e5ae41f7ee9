// Operations on the entries inside one node.  Entries are addressed by their
// byte offset in the entry area; the cursor's place in a node is an entry
// offset, -1 before the first entry, or `used` after the last.  The offset
// steps also record their result in the cursor path at the current level.
//
// Every node in memory passed node_is_sound, so offsets produced here always
// fall on entry boundaries; the accessors still stay inside the entry area.
#include <cstring>

#include "store/index_internal.h"

namespace {

IndexPathStep& current_step() {
    IndexFile* ix = store_state.current_index;
    return ix->path[ix->level];
}

}  // namespace

bool key_is_valid(const char* key) {
    size_t length = strnlen(key, kKeyBufferSize);
    return length >= 1 && length <= (size_t)kMaxKeyLength;
}

void set_path_offset(int offset) {
    current_step().offset = (int16_t)offset;
}

int path_offset() {
    return current_step().offset;
}

int entry_size(const IndexEntry* entry) {
    return (int)strnlen(entry->key, kMaxKeyLength) + kEntryOverhead;
}

int entry_size_at(const IndexNode* node, int offset) {
    int key_at = offset + kEntryKeyOffset;
    if (offset < 0 || key_at >= kEntryAreaSize) return kEntryOverhead;
    size_t room = (size_t)(kEntryAreaSize - key_at - 1);
    if (room > (size_t)kMaxKeyLength) room = kMaxKeyLength;
    return (int)strnlen((const char*)node->entries + key_at, room) + kEntryOverhead;
}

int32_t entry_child_at(const IndexNode* node, int offset) {
    return get_le32(node->entries + offset + kEntryChildOffset);
}

void set_entry_child_at(IndexNode* node, int offset, int32_t child) {
    put_le32(node->entries + offset + kEntryChildOffset, child);
}

const char* entry_key_at(const IndexNode* node, int offset) {
    return (const char*)node->entries + offset + kEntryKeyOffset;
}

void copy_entry_out(const IndexNode* node, int offset, IndexEntry* entry) {
    int key_length = entry_size_at(node, offset) - kEntryOverhead;
    entry->child = entry_child_at(node, offset);
    entry->data_offset = get_le32(node->entries + offset + kEntryDataOffset);
    memcpy(entry->key, entry_key_at(node, offset), (size_t)key_length);
    entry->key[key_length] = '\0';
}

int32_t child_of_place(const IndexNode* node, int offset) {
    if (offset < 0 || offset >= node->used) return node->left_child;
    return entry_child_at(node, offset);
}

int next_entry_offset(int offset) {
    const IndexNode* node = store_state.current_node;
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
    if (offset > 0) {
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
    uint8_t* at = node->entries + offset;
    memmove(at + size, at, (size_t)(node->used - offset));
    put_le32(at + kEntryChildOffset, entry->child);
    put_le32(at + kEntryDataOffset, entry->data_offset);
    memcpy(at + kEntryKeyOffset, entry->key, (size_t)(size - kEntryOverhead));
    at[size - 1] = 0;
    node->used = (int16_t)(node->used + size);
}

void remove_entry(IndexNode* node, int offset) {
    if (offset < 0 || offset >= node->used) return;
    int size = entry_size_at(node, offset);
    uint8_t* at = node->entries + offset;
    memmove(at, at + size, (size_t)(node->used - offset - size));
    node->used = (int16_t)(node->used - size);
}

int search_node(const char* key) {
    const IndexNode* node = store_state.current_node;
    int found = -1;
    int result = 1;
    int offset = 0;
    while (offset < node->used) {
        result = strcmp(key, entry_key_at(node, offset));
        if (result < 0) break;
        found = offset;
        if (result == 0) break;
        offset += entry_size_at(node, offset);
    }
    set_path_offset(found);
    return result;
}

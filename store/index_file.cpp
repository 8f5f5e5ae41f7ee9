// Opening, creating and closing an index file.  The root block is read once
// at open and written once at close; index_close is the one point where the
// file on disk is whole again (root block and this file's dirty nodes).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "store/index_internal.h"
#include "store/store_io.h"

namespace {

constexpr mode_t kCreateMode = 0666;  // read-write, narrowed by the umask

bool free_head_is_sound(int32_t free_head) {
    return free_head == kNoNode || is_node_position(free_head);
}

void load_root_block(IndexFile* ix) {
    uint8_t bytes[kRootBlockSize];
    store_read(0, bytes, kRootBlockSize);
    root_block_decode(bytes, ix);
    if (!node_is_sound(&ix->root) || ix->root.left_child == kFreeMark ||
        !free_head_is_sound(ix->free_head)) {
        store_fatal(0, kFatalRead);
    }
}

void init_empty_root(IndexFile* ix) {
    ix->height = 1;
    ix->free_head = kNoNode;
    ix->level = 0;
    ix->path[0].node_pos = 0;
    ix->path[0].offset = -1;
    ix->root.node_pos = 0;
    ix->root.used = 0;
    ix->root.left_child = kNoNode;
    memset(ix->root.entries, 0, sizeof ix->root.entries);
}

void write_root_block(IndexFile* ix) {
    uint8_t bytes[kRootBlockSize];
    root_block_encode(ix, bytes);
    store_write(ix->handle, 0, bytes, kRootBlockSize);
}

// Writes back this file's dirty nodes and forgets all of its nodes.
void flush_cached_nodes(IndexFile* ix) {
    for (CacheSlot& slot : store_state.slots) {
        if (slot.owner != ix->handle) continue;
        if (slot.dirty) {
            write_node(ix->handle, slot.node.node_pos, &slot.node);
            slot.dirty = 0;
        }
        slot.node.node_pos = kNoNode;
    }
}

}  // namespace

int index_open(const char* file_name, IndexFile* ix, int allow_duplicates) {
    make_current(ix);
    int fd = open(file_name, O_RDWR | O_CLOEXEC);
    if (fd < 0) store_fatal(0, kFatalOpenClose);
    ix->handle = fd;
    ix->allow_duplicates = (int16_t)allow_duplicates;
    load_root_block(ix);
    cache_init_once();
    return index_first(ix);
}

int index_create(const char* file_name, IndexFile* ix, int allow_duplicates) {
    make_current(ix);
    int fd = open(file_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
    if (fd < 0) store_fatal(0, kFatalOpenClose);
    ix->handle = fd;
    ix->allow_duplicates = (int16_t)allow_duplicates;
    init_empty_root(ix);
    write_root_block(ix);
    cache_init_once();
    return index_first(ix);
}

int index_close(IndexFile* ix) {
    make_current(ix);
    write_root_block(ix);
    flush_cached_nodes(ix);
    if (close(ix->handle) != 0) store_fatal(0, kFatalWrite);
    ix->handle = -1;
    return kIndexOk;
}

void index_entry_set(IndexEntry* entry, const char* key, int32_t data_offset) {
    size_t length = strnlen(key, kMaxKeyLength);
    memcpy(entry->key, key, length);
    entry->key[length] = '\0';
    entry->child = kNoNode;
    entry->data_offset = data_offset;
}

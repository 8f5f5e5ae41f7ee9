// The byte layouts of the two files of a bulletin database, written down once.
// Every on-disk integer is little-endian and is encoded and decoded field by
// field through the helpers below; no struct is ever copied to or from a file.
//
// Data file (prefix + ".dat"): records back to back from offset 0, nothing
// between them.  A record is a BulletinHeader, then line_count lines, each its
// characters and one line feed.
//
//   BulletinHeader, 118 bytes
//   OFFSET SIZE FIELD
//        0    2 line_count   signed, number of lines after the header
//        2   75 title        characters, then NUL to the end (no NUL when full)
//       77   41 author       the same form
//
// Index file (prefix + ".idx"): a B-tree of 1024-byte nodes.
//
//   OFFSET SIZE CONTENTS
//        0 1024 root node (IndexNode layout)
//     1024    4 free_head    first free node, -1 when none
//     1028    2 height       levels of the tree, 1 while the root is a leaf
//     1030 1024 each         every other node, live or free
//
//   IndexNode, 1024 bytes
//   OFFSET SIZE FIELD
//        0    4 node_pos     own position; next free node when on the free list
//        4    2 used         bytes of the entry area in use, 0..1014
//        6    4 left_child   child below the first entry; -1 leaf; -2 free
//       10 1014 entries      stored entries back to back, ascending keys
//
//   Stored entry, key length + 9 bytes
//   OFFSET SIZE FIELD
//        0    4 child        child holding the keys after this one; -1 in a leaf
//        4    4 data_offset  offset of the bulletin's header in the data file
//        8  n+1 key          n characters (1..99) and a NUL
//
//   +----------+------+------------+-------+-------+-----+------ - - -+
//   | node_pos | used | left_child | entry | entry | ... | (stale)    |
//   +----------+------+------------+-------+-------+-----+------ - - -+
//   0          4      6            10      10+used              1024
#pragma once

#include <cstdint>
#include <cstring>

#include "base/little_endian.h"

// --- Data file ---
constexpr int kBulletinHeaderSize = 118;
constexpr int kBulletinLineCountOffset = 0;
constexpr int kBulletinTitleOffset = 2;
constexpr int kBulletinTitleSize = 75;
constexpr int kBulletinAuthorOffset = 77;
constexpr int kBulletinAuthorSize = 41;
// Longest line text the writers produce; readers use a 90-byte buffer, which
// takes 89 bytes: those characters and the line feed.
constexpr int kBulletinLineMax = 88;
constexpr int kBulletinLineBufferSize = 90;
constexpr char kBulletinLineEnd = '\n';

// --- Index file ---
constexpr int kNodeSize = 1024;
constexpr int kRootBlockSize = 1030;
constexpr int kEntryAreaSize = 1014;
constexpr int kMinFill = 507;
constexpr int kEntryOverhead = 9;  // child + data_offset + the key's NUL
constexpr int kCacheSlots = 8;
constexpr int kMaxDepth = 8;  // cursor path elements, so at most 8 levels
constexpr int kMaxKeyLength = 99;
constexpr int kKeyBufferSize = 100;

constexpr int32_t kNoNode = -1;
constexpr int32_t kFreeMark = -2;

constexpr int kNodePosOffset = 0;
constexpr int kNodeUsedOffset = 4;
constexpr int kNodeLeftChildOffset = 6;
constexpr int kNodeEntriesOffset = 10;
constexpr int kFreeHeadOffset = 1024;
constexpr int kHeightOffset = 1028;

constexpr int kEntryChildOffset = 0;
constexpr int kEntryDataOffset = 4;
constexpr int kEntryKeyOffset = 8;

// --- The one reading of an entry area (node cache, check walk, repair) ---
struct EntryView {
    int32_t child;
    int32_t data_offset;
    const char* key;  // inside the area, with its NUL at key[key_length]
    int key_length;
    int size;  // bytes the entry takes: key_length + kEntryOverhead
};

// The entry at `offset` of an area whose first `limit` bytes may hold entries: 1 with *e set
// when a whole entry lies there (a key of 1..99 characters and its NUL inside the limit),
// else 0.  Reads nothing at or past area[limit].
inline int entry_at(const uint8_t* area, int limit, int offset, EntryView* e) {
    if (offset < 0 || limit - offset < kEntryOverhead + 1) return 0;
    const uint8_t* key = area + offset + kEntryKeyOffset;
    const void* nul = memchr(key, '\0', (size_t)(limit - offset - kEntryKeyOffset));
    if (!nul) return 0;
    int length = (int)((const uint8_t*)nul - key);
    if (length < 1 || length > kMaxKeyLength) return 0;
    e->child = get_le32(area + offset + kEntryChildOffset);
    e->data_offset = get_le32(area + offset + kEntryDataOffset);
    e->key = (const char*)key;
    e->key_length = length;
    e->size = length + kEntryOverhead;
    return 1;
}

// True for a position where a node other than the root can live.
inline bool is_node_position(int64_t pos) {
    return pos >= kRootBlockSize && (pos - kRootBlockSize) % kNodeSize == 0 && pos <= INT32_MAX;
}

// --- The one reading of a node's header (pager, check walk, repair) ---
// A node as stored, nothing in it trusted: the verdicts below say which fields can be used.
struct NodeView {
    int32_t node_pos;        // own position; on the free list, the next free node
    int16_t used;            // bytes of the entry area said to be in use
    int32_t left_child;      // child below the first entry, kNoNode, or kFreeMark
    const uint8_t* entries;  // the kEntryAreaSize bytes of the entry area
};

// The node whose bytes start at `position` of the `size` bytes at `file` (the root's at 0):
// 1 with *n set when its kNodeSize bytes lie inside them, else 0.  Reads nothing outside
// [position, position + kNodeSize).
inline int node_view_at(const uint8_t* file, int64_t size, int64_t position, NodeView* n) {
    if (position < 0 || position > size - kNodeSize) return 0;
    const uint8_t* p = file + position;
    n->node_pos = get_le32(p + kNodePosOffset);
    n->used = get_le16(p + kNodeUsedOffset);
    n->left_child = get_le32(p + kNodeLeftChildOffset);
    n->entries = p + kNodeEntriesOffset;
    return 1;
}

// A used count inside the entry area.
inline bool node_used_in_bounds(int used) {
    return used >= 0 && used <= kEntryAreaSize;
}

// A child as a live node may link it: none, or a position where a node can live.
inline bool is_child_link(int32_t child) {
    return child == kNoNode || is_node_position(child);
}

// A header that can be trusted for the node read at `position`: used inside the entry area, a
// left child that is a link, and (but for the root, whose node_pos is never read) its own
// position recorded.  What the entries are is not looked at.
inline bool node_header_sound(const NodeView& n, int64_t position) {
    return node_used_in_bounds(n.used) && (position == 0 || n.node_pos == position) &&
           is_child_link(n.left_child);
}

// The file in units of its own layout, as the journal saves it and the pager keeps its
// states: unit 0 is the root block, unit k >= 1 the node at kRootBlockSize + (k - 1) *
// kNodeSize.  A unit is saved whole (up to the length before the change), so that a unit
// marked saved never has bytes the journal lacks, whichever write marked it.
inline int64_t unit_of(int64_t position) {
    return position < kRootBlockSize ? 0 : 1 + (position - kRootBlockSize) / kNodeSize;
}

inline int64_t unit_start(int64_t unit) {
    return unit == 0 ? 0 : kRootBlockSize + (unit - 1) * (int64_t)kNodeSize;
}

inline int64_t unit_end(int64_t unit) {
    return unit == 0 ? kRootBlockSize : unit_start(unit) + kNodeSize;
}

inline bool is_unit_start(int64_t position) {
    return position == 0 || is_node_position(position);
}

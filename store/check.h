// Structural check walk of a closed index file, independent of the store's
// cache: it reads the file itself and trusts none of it.  Shared by the tests
// of every subsystem and by the check program.
//
// Numbered checks (each fault text starts with its number):
//   1  the file holds the root block, and its length is whole nodes after it
//   2  height is 1 to 8
//   3  every node read lies inside the file and records its own position
//   4  used is 0 to 1014, entries tile it exactly, keys have 1..99 characters
//   5  a node is a leaf (every child -1) or inner (no child -1) throughout
//   6  keys ascend within each node and across nodes, in the walk order
//   7  every leaf lies at depth height; no walk goes deeper than 8 levels
//   8  no node is reachable twice
//   9  an empty root has no child
//  10  the free list: node positions inside the file, left_child -2, no node
//      twice, none of them in the tree
//  11  no node position is neither in the tree nor on the free list (leaked)
//  12  (with the data file) the file opens, no read of it fails, and every
//      entry points at a whole record (store/data_file.h): a header
//      inside the file, line_count 0 or more, that many lines, each ended
//      by a line feed (a line longer than the readers' 88 characters is
//      still whole: it is shown in pieces and packed byte for byte)
//  13  (with the data file) no two entries' records share a byte
// With the data file the walk also counts the whole records that no entry
// points at (left by a kill or an age deletion until the next pack) and the
// bytes that belong to no whole record (an append cut short): neither is a
// fault, since no reader ever reaches them.
// Underfull nodes (other than the root, used below 507) are counted, not faults:
// a node that can neither merge nor borrow stays underfull.
#pragma once

#include <cstdint>

constexpr int kCheckMaxFaults = 32;
constexpr int kCheckFaultTextSize = 160;

struct IndexCheckReport {
    int ok;              // 1 when no fault was found
    int height;          // as recorded in the root block
    int64_t key_count;   // entries reachable from the root
    int64_t node_count;  // nodes reachable from the root, the root included
    int64_t free_nodes;  // nodes on the free list
    int64_t leaked_nodes;
    int64_t underfull_nodes;
    int64_t unreferenced_records;  // (with the data file) whole records no entry points at
    int64_t stray_bytes;           // (with the data file) bytes of no whole record
    int fault_count;               // every fault found; the first kCheckMaxFaults are kept
    char faults[kCheckMaxFaults][kCheckFaultTextSize];
};

// Checks the index file at index_path; when data_path is not null, also that
// every entry points at a whole record of that data file.  With
// allow_duplicates 1, equal keys next to each other are accepted.  Returns 1
// when the file passed every check, 0 otherwise; the report tells why.
int index_check(const char* index_path, const char* data_path, int allow_duplicates,
                IndexCheckReport* report);

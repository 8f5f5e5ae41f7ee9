// The store's single chokepoint for index-file transfers: the transfer counters and the
// test hooks that live there.
#pragma once

#include <cstdint>

// For the callers that catch the fatal exit of a transfer.
#include "store/fatal.h"

// Transfers made on index files, each one system call.
struct StoreStats {
    uint64_t node_reads;
    uint64_t node_writes;
};
extern StoreStats store_stats;

// Test hook: when nonzero, the transfer whose number (reads + writes counted
// in store_stats, starting at 1) equals it fails as a short transfer would.
extern uint64_t store_fail_transfer;
// Test hook: when nonzero, the write whose number (store_stats.node_writes) equals it fails
// the same way, so that a test can stop a change at its first write whatever it read before.
extern uint64_t store_fail_write;

// Nodes held behind the cache (store_io.cpp): a change's whole-node writes wait there until
// a journal save is due, with copies of the nodes it read or wrote.
constexpr int kBufferedNodes = 512;
// Saves and makes the held writes of the file `handle` (before its change is committed).
void store_flush(int32_t handle);
// The length of the index file `handle`, held nodes past its end included.
int64_t store_file_end(int32_t handle);
// Forgets what the buffer holds of the file `handle` (every file for -1), held writes
// included, without writing anything.
void store_forget(int32_t handle);

// Test hook: forgets every cached node and the cache's initialisation, as a
// fresh process would have it.  For harnesses that survive store_fatal.
void store_cache_reset();

// What the tests and the benchmark see of the page table's transfers (store/pager.h, the one
// chokepoint of the index files): the counters and the test hooks.
#pragma once

#include <cstdint>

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

// Test hook: forgets every cached node, every fault and the cache's initialisation, as a
// fresh process would have it.  For harnesses that drop an index without closing it.
void store_cache_reset();

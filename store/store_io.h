// The store's fatal-error exit and its single chokepoint for index-file
// transfers, with the transfer counters and the test hooks that live there.
#pragma once

#include <cstdint>

#include "base/exit_codes.h"

// Kinds of fatal error, each with its fixed message.
constexpr int kFatalOpenClose = 0;  // "ERROR - CANNOT OPEN/CLOSE FILE"
constexpr int kFatalRead = 1;       // "ERROR WHILE READING FILE"
constexpr int kFatalWrite = 2;      // "ERROR WHILE WRITING FILE"

// Prints "\n  <message> - Record Number <position>\n" on standard output and
// ends the process with exit code 1 (exit handlers run).  When
// store_fatal_hook is set it is called after the message instead of exit; a
// hook that returns still ends the process.
[[noreturn]] void store_fatal(int32_t position, int kind);
// The fixed message of a kind, as store_fatal prints it.
const char* store_fatal_message(int kind);
extern void (*store_fatal_hook)(int32_t position, int kind);
// The same way out for a database the store will not touch as it stands (a journal or pack
// that must be recovered first, a file that is not a regular file): prints "\n  <sentence>\n"
// and ends the process with exit code 1 (through store_fatal_hook, kind kFatalOpenClose,
// when it is set).
[[noreturn]] void store_refuse(const char* sentence);
// The sentence of the store_refuse under way while its hook runs; null in store_fatal's.
extern const char* store_refusal;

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

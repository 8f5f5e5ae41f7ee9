// The store's one way out: a transfer that fails, a node that fails its checks, or a
// database the store will not touch ends the process here, with the suite's fixed messages.
// Every part of the store may call it; it calls nothing of the store, so no cycle runs
// through it.
#pragma once

#include <cstdint>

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
// Prints store_fatal's line and goes on: for a program that meets a failure it reports as the
// store's fatal error on a way out it has already taken.
void store_fatal_print(int32_t position, int kind);
extern void (*store_fatal_hook)(int32_t position, int kind);
// The same way out for a database the store will not touch as it stands (a journal or pack
// that must be recovered first, a file that is not a regular file): prints "\n  <sentence>\n"
// and ends the process with exit code 1 (through store_fatal_hook, kind kFatalOpenClose,
// when it is set).
[[noreturn]] void store_refuse(const char* sentence);
// The sentence of the store_refuse under way while its hook runs; null in store_fatal's.
extern const char* store_refusal;

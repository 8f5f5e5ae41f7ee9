// The suite's fixed lines for a kDamaged status (store/status.h): the message of each kind,
// and the one line every program prints for it on standard output before it ends with exit
// code 1.  The store formats; it prints nothing.
#pragma once

#include <cstddef>

#include "store/status.h"

// The fixed message of a kind.
const char* store_fatal_message(int kind);
// Formats the line of a kDamaged status into out (cut to fit, always NUL-terminated):
// "<nl>  <message> - Record Number <position><nl>", or "<nl>  <sentence><nl>" when the status
// has a sentence, with `newline` ("\n" on standard output, "\r\n" on the caller's line) as <nl>.
void store_fault_line(const StoreStatus& status, const char* newline, char* out, size_t size);

// What the three parts of the caller's terminal (terminal.h) take from each other: output.cpp
// (both sides' bytes, the local screen's gathering), terminal.cpp (the keys) and session.cpp
// (carrier, time limit, inactivity, signals, the port and the end of the call).  Nothing
// outside terminal/ includes it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace terminal_part {

// Output (output.cpp).
bool line_is_real();  // the real comm layer, not a test's in its place
void hand_gathered_to_console();
void local_write(const char* bytes, size_t length);  // gathered while a door_puts is under way
void flush_local();                                  // what is gathered, then the console's buffer

// The session's rules (session.cpp).
extern volatile sig_atomic_t hangup_signalled;  // set by the SIGHUP and SIGTERM handler alone
bool remote();                                  // not in local mode: the caller's line is open
bool local_caller_gone();
int note_call_end(int why);
int time_check();
long long next_moment_ms();

}  // namespace terminal_part

// The door's one wait: every place that waits for the caller (a key, the rest of an escape
// sequence, the charset question's answers) blocks here, in one poll() on the caller's line,
// the local keyboard and the hang-up signals' pipe, until one of them has something or the
// next moment the door must act at (a warning, the time limit, the inactivity end) comes.
// Nothing is read here: the waiter looks again at what woke it, so a wake-up for nothing
// (telnet negotiation, a byte the filter drops) costs one more look and no key.
//
// Invariants: without a moment, a timeout and a line that must be looked at, the wait sleeps
// until something arrives (an idle door on a socket makes no system call); a line that
// cannot report its own hang-up (serial DCD) and a line or keyboard without a descriptor (a
// scripted one in the unit tests) are looked at every kWaitLookMs, through the clock seam's
// sleep, so that tests never wait for real.
#pragma once

constexpr int kWaitLookMs = 100;  // how often a line that cannot wake the poll is looked at

// What to wait on besides the line: the local keyboard, or the line alone (the charset
// question reads the line only, and a local key must not wake it again and again).
enum class WaitOn { kLineAndKeyboard, kLineOnly };

// Blocks until the line or the keyboard may have something, a hang-up signal arrives, the
// wall-clock moment `moment_ms` (clock_now_ms; -1: none) comes, or `timeout_ms` (-1: none)
// has passed.  Returns the milliseconds it waited (the slept time on the clock seam when no
// descriptor was polled), so that a waiter can bound its wait without a clock of its own.
int caller_wait(long long moment_ms, int timeout_ms, WaitOn on);

// The hang-up signals' side: opens the pipe that wakes a wait (once; harmless again), and
// the one async-signal-safe step the handler takes.
void caller_wait_open_signal_pipe();
void caller_wait_wake_from_signal();

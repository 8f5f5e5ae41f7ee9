// The caller's terminal: every character the door shows goes through door_putc to the
// caller's line (unless in local mode) and to the local screen; every key comes from the
// line first and then from the local keyboard.  Every wait for a key blocks in the door's one
// wait (terminal/caller_wait.h) and returns what ended it: a key, or the end of the call (carrier
// lost, time over, inactivity).  The end is noted once, with its message, and from then on
// every key read returns it at once and nothing more reaches the line or the screen, so that
// the menus, prompts and editor unwind to the door's one way out (door_end_call).
// Three files keep it: output.cpp the output, terminal.cpp the state and the keys, session.cpp
// the session's rules (carrier, time limit, signals, the port, the end of the call).
// A UTF-8 caller's line carries the UTF-8 form of every byte from 0x80 up, both ways (see
// base/charset.h); so does the local screen and keyboard when the local locale is UTF-8.
// Every reader of keys hands them through one InputFilter, so an escape sequence is one key
// wherever it is typed and a CR LF is one Enter even when a menu takes the CR and the editor
// the LF.
// Invariants: no COMM operation is made in local mode; BEL reaches the caller's line only;
// input_count is never above kInputBufSize and no typed character is ever dropped; keys are
// handed over in the order they were typed, whichever reader takes them; a local extended
// key (NUL and scan code) is one key taken from the keyboard alone, and a NUL from the line is
// never a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/charset.h"
#include "terminal/byte_ring.h"
#include "terminal/input_filter.h"

constexpr int kKeyNone = -1;         // poll_key: nothing is waiting
constexpr int kKeyCarrierLost = -2;  // the call is over: the caller is gone (or a hang-up signal)
constexpr int kKeyTimeOver = -3;     // the call is over: its time limit has passed
constexpr int kKeyInactive = -4;     // the call is over: no key for the inactivity timeout
constexpr int kKeyLocalExtended = 0x100;  // plus the scan code: a local extended key
constexpr int kInputBufSize = 50;         // characters gather_input hands over per call
constexpr int kNoInputMarker = 0xFF;      // first byte of input_buf when nothing was typed
constexpr int kPrintfCapacity = 512;      // door_printf's buffer, NUL included
constexpr int kKeyPauseMs = 100;          // how long the rest of a paste is waited for when let go
constexpr int kSequenceGraceMs = 250;     // how long the rest of an escape sequence is waited for
constexpr int kReportGraceMs = 2000;      // the same for what can only be a terminal's report

// Attribute bytes the door uses for its own messages.
constexpr int kColourNormal = 7;   // light grey on black
constexpr int kColourBright = 15;  // bright white on black
constexpr int kColourAlarm = 143;  // blinking bright white on black

constexpr size_t kPendingCapacity = 4096;
constexpr size_t kGatherCapacity = 131072;  // bytes gathered for one write to each side

// The terminal's state, all of it, so that a fresh TerminalState is a fresh terminal.  The
// hang-up flag alone stays outside: a signal handler sets it.
struct TerminalState {
    int16_t port_handle;            // COMM's handle of the caller's port; 0 until opened
    char input_buf[kInputBufSize];  // what gather_input collected in its last call
    int16_t input_count;            // how many characters of input_buf are valid
    InputFilter input_filter;       // the caller's key stream as menus, prompts, editor see it
    Utf8Decoder line_decoder;       // the caller's typing, when the line speaks UTF-8
    Utf8Decoder local_decoder;      // the local keyboard's typing, when its locale is UTF-8
    int16_t local_after_nul;        // 1: the next local key is an extended key's scan code
    time_t last_key_time;           // when the caller last typed; 0 until the first check
    int16_t idle_warning_armed;     // 1 until this quiet spell's inactivity warning is shown
    // Keys gathered beyond input_buf, or the second key of one byte, oldest first.
    ByteRing<kPendingCapacity> pending;
    // Whether the last key came from the line (a waiting key counts as its source's): while
    // the filter stands inside a sequence the line began, local keys wait for its end.
    bool key_from_line = true;
    bool local_screen_on = true;  // off when the line is our standard output or input
    bool local_keys_on = true;
    // The local screen's bytes not yet handed to the console; gathering is 1 inside a
    // door_puts.
    char gathered_local[kGatherCapacity];
    size_t gathered_count = 0;
    int gathering = 0;
    bool exit_flush_registered = false;
    // 0 while the call goes on; once it is over, the key code that says why (kKeyCarrierLost,
    // kKeyTimeOver, kKeyInactive), never changed again.
    int call_end = 0;
};

extern TerminalState terminal;

// Output.
void door_putc(int c);
void door_puts(const char* text);  // ESC [ K goes before every carriage return
// Text put together with its ESC [ K already before every carriage return: the bytes
// door_puts gives for the text without them, from one buffer handed to the line and to the
// local screen with no second pass when neither side speaks UTF-8.  `bell` false promises
// that no BEL is among the bytes (a BEL goes to the line only).
void door_put_assembled(const char* text, size_t length, bool bell);
void door_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_colour(int attribute);  // SGR sequence of a PC attribute byte, colour mode only
// The sequence set_colour sends, "" when it sends none, for text put together before it goes.
const char* colour_sequence(int attribute);
void clear_screen();

// Input.  Key codes: a character (0 to 255), kKeyLocalExtended plus a scan code, kKeyNone, or
// the end of the call (kKeyCarrierLost, kKeyTimeOver, kKeyInactive: all below kKeyNone).
int poll_key();        // non-blocking
int get_key();         // waits for a key, watching the carrier, the time limit and inactivity
int get_key_raw();     // waits for a key, watching the carrier only
int get_prompt_key();  // one key through the input filter: a sequence is KEY_SEQUENCE
// 0 while the call goes on, else the key code of its end (see TerminalState::call_end).
int call_over();
// The same without waiting, for readers that type as keys come (fields, line entry): the next
// whole key through the filter, kKeyNone when nothing has come, or kKeyCarrierLost.  Keys
// after it stay where they wait, for whoever reads next.  Only an escape sequence is waited
// for: its rest gets the same short grace as at a prompt, and an ESC with nothing after it is
// a key of its own, so the filter never stands inside a sequence when this returns.
int poll_filtered_key();
int get_menu_key();  // get_prompt_key with a to z made upper case
// Waits up to `timeout_ms` for something from the caller (the line or the keyboard), the next
// moment a warning or the end is due, or a hang-up; for readers that type as keys come.
void wait_for_caller(int timeout_ms);
// Prompts answered with one key.  show_prompt prints a prompt in `colour`, then sets
// `colour_after` (-1: none) and keeps it as the prompt being answered, so that a warning the
// door prints while it waits for the key (the time limit, inactivity) shows it again below.
// The prompt is answered once get_prompt_key returns (or end_prompt is called); keep_prompt
// makes it the one being answered again (the caller's key was ignored).  reshow_prompt prints
// it again after a warning, while it is being answered.
void show_prompt(int colour, const char* text, int colour_after);
void remember_prompt(int colour, const char* text, int colour_after);  // as printed already
void keep_prompt();
void end_prompt();
void reshow_prompt();
void wait_any_key();     // "Press a key to continue." and one whole key (the call's end too)
int check_carrier();     // 1 while the caller is there; else notes the end (its message once), 0
void gather_input();     // what was typed since the last call into input_buf/input_count
int check_time_limit();  // 1 once the deadline has passed (after "TIME LIMIT"), else 0
// The checks of a wait between its looks: the carrier (remote), the time limit and
// inactivity.  Notes the end when one is due; 0 while the call goes on, else call_over().
int watch_call();
// One poll while the door waits for something other than a key (another node's lock): at
// the end of the call the door ends there, through door_end_call, as nothing can be unwound
// from inside the store's wait.
void watch_caller_while_waiting();

// Port.
int open_comm_port();    // 0, or 255 after "! Trouble openning comm port.\n"
void close_comm_port();  // exit handler: closes the port unless in local mode

// Keys that came from the line before the door read keys (the answer to the charset probe
// brings them); they are decoded by the line's charset and come before any later key.
void keep_line_bytes(const uint8_t* bytes, size_t length);

// Decides whether the local screen and keyboard use UTF-8, by the locale (see
// open_local_console).  Exposed for tests.
void choose_screen_charset();

// Text for the local screen only (nothing goes to the caller's line); nothing when the line
// itself is the door's standard output.
void local_screen_puts(const char* text);
// Text for the caller's line only, when it is a line of its own beside the local screen:
// nothing in local mode, nor when the line is the door's standard output.
void line_only_puts(const char* text);

// Decides where the local copy of the output and the local keyboard are (off when the line
// is the door's standard input or output) and puts a terminal keyboard in raw mode.  Called
// once, after the port is open.
void open_local_console();

// The door's one way out once the call is over: what is gathered goes to the screen, and
// the exit handlers (port, console, an open index) run; exit code 0, as for every end of a
// call.  The end's message was shown when it was noted.
[[noreturn]] void door_end_call();
// Notes a hang-up (the carrier-lost message on the local screen only) and ends there.
[[noreturn]] void end_on_carrier_loss();
// For output that takes no key (a non-stop listing), which never meets a key read's checks:
// notes the end when the caller has hung up or its time is over; 1 then, else 0.
int end_call_if_over();

// Installs the handlers for SIGHUP and SIGTERM (they only set a flag that the waits act on,
// and wake the wait that is blocked) and ignores SIGPIPE, so that writing to a hung-up line is seen
// as a carrier loss.
void install_hangup_signals();

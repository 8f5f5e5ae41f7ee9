// The caller's terminal, its state and its keys: every key comes from the line first and then
// from the local keyboard, decoded by each side's charset.
// Invariants: characters gathered beyond input_buf wait in `pending` and come first at the
// next key read or gather_input, so none is lost and their order is kept; a NUL from the line
// is never a key; a local extended key (NUL and scan code) is taken whole or not at all.  The
// session's rules (session.cpp) are looked at around every read and every wait.
#include "terminal/terminal.h"

#include "settings/settings.h"
#include "terminal/caller_wait.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/inactivity.h"
#include "terminal/terminal_parts.h"

using namespace terminal_part;

TerminalState terminal;

namespace {

constexpr int kByteMask = 0xFF;

// The real console flushes the screen before it looks at the keyboard; what is gathered
// goes first.
bool local_key_waiting() {
    if (!terminal.local_keys_on) return false;
    hand_gathered_to_console();
    return console.key_waiting() != 0;
}

bool pending_full() {
    return terminal.pending.full();
}

// A full queue would take a typing speed no line delivers; it never overwrites a key.
void push_pending(char c) {
    terminal.pending.push(static_cast<uint8_t>(c));
}

bool pop_pending(uint8_t* key) {
    return terminal.pending.pop(key);
}

// Puts a gathered character into input_buf, or behind it when the buffer is full.
void hand_over(char c) {
    if (terminal.input_count < kInputBufSize && terminal.pending.count == 0) {
        terminal.input_buf[terminal.input_count++] = c;
    } else {
        push_pending(c);
    }
}

void take_pending() {
    uint8_t key;
    while (terminal.input_count < kInputBufSize && pop_pending(&key)) {
        terminal.input_buf[terminal.input_count++] = static_cast<char>(key);
    }
}

// The keys one byte from the line gives by the line's charset: 0, 1 or 2 into `out`.
int decode_line_byte(uint8_t byte, uint8_t* out) {
    if (door_settings.line_utf8 != 1) {
        out[0] = byte;
        return 1;
    }
    return utf8_decode(&terminal.line_decoder, byte, out);
}

// The same for a local key; the scan code after a NUL is never a character and passes as
// it is.
int decode_local_key(uint8_t key, uint8_t* out) {
    bool scan_code = terminal.local_after_nul == 1;
    terminal.local_after_nul = (!scan_code && key == 0) ? 1 : 0;
    if (door_settings.screen_utf8 != 1 || scan_code) {
        out[0] = key;
        return 1;
    }
    return utf8_decode(&terminal.local_decoder, key, out);
}

// The first of the decoded keys is handed back, the second waits in `pending`.
int first_of(const uint8_t* keys, int count) {
    if (count > 1) push_pending(static_cast<char>(keys[1]));
    return keys[0];
}

// The next whole key from the line, or kKeyNone once nothing more has arrived.  A NUL (a
// telnet client's CR NUL on a plain socket, line noise) is no key: it is dropped.
int next_line_key() {
    while (comm.peek(terminal.port_handle) != kCommNoChar) {
        uint8_t keys[2];
        int n = decode_line_byte((uint8_t)(comm.read_char(terminal.port_handle) & kByteMask), keys);
        if (n > 0 && keys[0] == 0) continue;
        if (n > 0) return first_of(keys, n);
    }
    return kKeyNone;
}

// A local extended key comes as NUL and its scan code, both from the keyboard at once; the
// scan code is taken with its NUL or not at all, so no other key is ever read as one, and a
// NUL without one is dropped.
int next_local_key() {
    while (local_key_waiting()) {
        int key = console.read_key();
        if (key == kConsoleNoKey) return kKeyNone;
        if (key == 0 && terminal.local_after_nul == 0) {
            if (!local_key_waiting()) continue;
            int scan = console.read_key();
            if (scan == kConsoleNoKey) return kKeyNone;
            return kKeyLocalExtended + (scan & kByteMask);
        }
        uint8_t keys[2];
        int n = decode_local_key(static_cast<uint8_t>(key & kByteMask), keys);
        if (n > 0) return first_of(keys, n);
    }
    return kKeyNone;
}

// Keys left waiting come first, then the line, then the local keyboard; a local key never
// lands inside a sequence the line has begun, whose rest may still be on its way.
int next_key() {
    uint8_t key;
    if (pop_pending(&key)) return key;
    if (remote()) {
        int c = next_line_key();
        if (c != kKeyNone) {
            terminal.key_from_line = true;
            return c;
        }
        if (terminal.key_from_line && input_filter_pending(&terminal.input_filter)) {
            return kKeyNone;
        }
    }
    int c = next_local_key();
    if (c != kKeyNone) terminal.key_from_line = false;
    return c;
}

void gather_from_line() {
    if (terminal.pending.count > 0 || terminal.input_count >= kInputBufSize) return;
    char raw[kInputBufSize];
    int16_t got = 0;
    comm.read_block(terminal.port_handle, raw, kInputBufSize - terminal.input_count, &got);
    for (int i = 0; i < got; i++) {
        uint8_t keys[2];
        int n = decode_line_byte(static_cast<uint8_t>(raw[i]), keys);
        for (int k = 0; k < n; k++) hand_over(static_cast<char>(keys[k]));
    }
}

// One local key in remote mode, every waiting one in local mode.  A NUL (the first half of
// an extended key) ends the batch so that its scan code is left for get_key_raw.
void gather_local_keys() {
    while (!pending_full() && local_key_waiting()) {
        int key = console.read_key();
        if (key == kConsoleNoKey) return;
        uint8_t keys[2];
        int n = decode_local_key(static_cast<uint8_t>(key & kByteMask), keys);
        for (int k = 0; k < n; k++) hand_over(static_cast<char>(keys[k]));
        if (remote() || key == 0) return;
    }
}

}  // namespace

int poll_key() {
    if (terminal.call_end != 0) return terminal.call_end;
    flush_local();
    if (hangup_signalled) return note_call_end(kKeyCarrierLost);
    if (remote() && !comm.carrier(terminal.port_handle)) return note_call_end(kKeyCarrierLost);
    int key = next_key();
    if (key != kKeyNone) {
        note_caller_key();
        return key;
    }
    if (local_caller_gone()) return note_call_end(kKeyCarrierLost);
    return kKeyNone;
}
void wait_for_caller(int timeout_ms) {
    flush_local();
    caller_wait(next_moment_ms(), timeout_ms, WaitOn::kLineAndKeyboard);
}

// A key that came is handed back even when the time is checked over with it, as it always
// was: the check comes after the look, and the end wins.
int get_key() {
    for (;;) {
        int c = poll_key();
        if (c < kKeyNone) return c;
        int over = time_check();
        if (over != 0) return over;
        if (c != kKeyNone) return c;
        wait_for_caller(-1);
    }
}

int get_key_raw() {
    for (;;) {
        int c = poll_key();
        if (c != kKeyNone) return c;
        flush_local();
        caller_wait(-1, -1, WaitOn::kLineAndKeyboard);
    }
}

// The key is a whole one, so no piece of a cursor key's sequence is left for the next reader
// as typing.  The end of the call ends the wait like a key.
void wait_any_key() {
    set_colour(kColourBright);
    door_printf("\r\n\r\nPress a key to continue.");
    remember_prompt(kColourBright, "Press a key to continue.", -1);
    for (;;) {
        // A typed 255 is the no-input marker of the batch readers and ends nothing here.
        int key = poll_filtered_key();
        if (watch_call() != 0 || (key != kKeyNone && key != kNoInputMarker)) break;
        wait_for_caller(-1);
    }
    end_prompt();
    door_printf("\r\n");
    set_colour(kColourNormal);
}
void gather_input() {
    flush_local();
    terminal.input_count = 0;
    take_pending();
    if (remote()) gather_from_line();
    gather_local_keys();
    if (terminal.input_count > 0) note_caller_key();
    if (terminal.input_count == 0) {
        terminal.input_buf[0] = static_cast<char>(kNoInputMarker);
        if (local_caller_gone() || (!remote() && hangup_signalled)) {
            note_call_end(kKeyCarrierLost);
        }
    }
}
void keep_line_bytes(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        uint8_t keys[2];
        int n = decode_line_byte(bytes[i], keys);
        for (int k = 0; k < n; k++) {
            if (keys[k] != 0) push_pending(static_cast<char>(keys[k]));  // a NUL is no key
        }
    }
}

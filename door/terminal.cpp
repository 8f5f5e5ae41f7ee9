// The caller's terminal: output to the line and the local screen, keys from both, carrier
// watch, the hang-up signals, the time limit, and the end of the call.
// Invariants: in local mode no COMM operation is made; a hang-up signal only sets a flag and
// wakes the wait, and the waits act on it; the end of a call is noted once (call_end), with
// its message, after which no key is read and no byte reaches either side; characters gathered
// beyond input_buf wait in `pending` and come first at the next key read or gather_input, so none
// is lost and their order is kept; in local mode (without a dropfile's time limit) neither the
// deadline nor the inactivity timeout is ever checked.  The bytes of one door_puts (or
// door_put_assembled) go to the line
// in one hand-over to the comm layer at its end; the local screen's copy is gathered (across
// door_puts for the real console, which buffers anyway) and handed over in large writes, always
// before the keyboard is looked at, before every wait and at every way out, and before any text of
// its own on the screen, so that both sides get every byte in the order it was produced.  A line
// that stops taking output still ends the call at its time limit and by the inactivity rule (the
// comm layer's stall hook).
#include "door/terminal.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/usage.h"
#include "door/caller_wait.h"
#include "door/comm.h"
#include "door/console.h"
#include "door/inactivity.h"
#include "door/settings.h"

TerminalState terminal;

namespace {

constexpr int kBel = 7;
constexpr int kCr = 13;
constexpr int kByteMask = 0xFF;
constexpr uint8_t kFirstHighByte = 0x80;  // from here on a byte's UTF-8 form differs
constexpr int kWarningSeconds = 60;       // the warning comes this long before the end
constexpr int kIntensityBit = 0x08;
constexpr int kBlinkBit = 0x80;
constexpr int kBlinkParameter = 5;
constexpr int kAttributes = 256;
constexpr size_t kColourSequenceCapacity = 16;  // "\033[5;1;47;37m" and its NUL
constexpr int kCommBufferSize = 2100;           // passed to the comm layer's open
constexpr int kCommOption = 3;                  // passed once after the open
constexpr int kOpenFailed = 255;
constexpr size_t kDeviceNameCapacity = 16;

constexpr int kForeground[8] = {30, 34, 32, 36, 31, 35, 33, 37};
constexpr int kBackground[8] = {40, 44, 42, 46, 41, 45, 43, 47};

const char kCarrierLost[] = "\r\nCarrier Lost...... forced exit!\r\n\r\n";

volatile sig_atomic_t hangup_signalled = 0;

bool line_is_real() {
    return comm.write_char == kRealComm.write_char;
}

// The real comm layer queues the line's bytes itself and sends them in large writes, so
// they go to it as they come.
void line_byte(uint8_t c) {
    comm.write_char(terminal.port_handle, c);
}

// Characters gathered that did not fit input_buf, in typing order.

void on_hangup_signal(int) {
    hangup_signalled = 1;
    caller_wait_wake_from_signal();
}

bool remote() {
    return door_settings.local_mode != 1;
}

bool console_is_real() {
    return console.write == kRealConsole.write;
}

void hand_gathered_to_console() {
    if (terminal.gathered_count > 0)
        console.write(terminal.gathered_local, terminal.gathered_count);
    terminal.gathered_count = 0;
}

void local_write(const char* bytes, size_t length);

// The message goes to the local screen like every other local text, after what was waiting.
void say_carrier_lost() {
    local_write(kCarrierLost, sizeof kCarrierLost - 1);
    hand_gathered_to_console();
    console.flush();
}

void local_write(const char* bytes, size_t length) {
    if (!terminal.local_screen_on) return;
    if (terminal.gathering == 0 || length > kGatherCapacity) {
        hand_gathered_to_console();
        console.write(bytes, length);
        return;
    }
    if (kGatherCapacity - terminal.gathered_count < length) hand_gathered_to_console();
    memcpy(terminal.gathered_local + terminal.gathered_count, bytes, length);
    terminal.gathered_count += length;
}

// The real console flushes the screen before it looks at the keyboard; what is gathered
// goes first.
bool local_key_waiting() {
    if (!terminal.local_keys_on) return false;
    hand_gathered_to_console();
    return console.key_waiting() != 0;
}

// In local mode a keyboard that can give no more keys ends the call like a hang-up.
bool local_caller_gone() {
    return door_settings.local_mode == 1 && (!terminal.local_keys_on || console.ended());
}

void flush_local() {
    hand_gathered_to_console();
    console.flush();
}

bool time_limited() {
    return door_settings.local_mode != 1 || door_settings.local_time_limit == 1;
}

bool deadline_passed() {
    return time_limited() && static_cast<long long>(door_settings.call_deadline) <=
                                 static_cast<long long>(clock_now());
}

// From here on nothing reaches either side: the line's queued bytes go (a real line as far as
// it takes them), the screen gets what was gathered, and both are shut.
void fall_silent() {
    flush_local();
    terminal.local_screen_on = false;
    if (remote() && line_is_real()) comm_end_output();
}

// The end of the call, noted once with its message (shown by whoever found it: the carrier's
// here, the time limit's and inactivity's by check_time_limit).
int note_call_end(int why) {
    if (terminal.call_end != 0) return terminal.call_end;
    if (why == kKeyCarrierLost) say_carrier_lost();
    terminal.call_end = why;
    fall_silent();
    return why;
}

// check_time_limit's verdict as the end it is: the time limit when the deadline has passed,
// inactivity otherwise.
int time_check() {
    if (check_time_limit() != 1) return 0;
    return note_call_end(deadline_passed() ? kKeyTimeOver : kKeyInactive);
}

// The next wall-clock moment (ms) a check has something to do at, or -1: the warning and
// the end of the time limit, the inactivity warning and end.  A moment already passed is
// acted on by the check before the wait, so it never comes back here.
long long next_moment_ms() {
    long long moment = -1;
    auto consider = [&moment](long long seconds) {
        if (seconds >= 0 && (moment < 0 || seconds * 1000 < moment)) moment = seconds * 1000;
    };
    if (time_limited()) {
        long long deadline = static_cast<long long>(door_settings.call_deadline);
        if (door_settings.time_warning_armed == 1) consider(deadline - kWarningSeconds);
        consider(deadline);
    }
    consider(inactivity_next_moment());
    return moment;
}

// The comm layer's stall hook: the line has taken no output for a moment.  At the time limit
// or the end of the inactivity grace the call ends as it would at a key wait, with its
// message on the local screen; the line's queued output is dropped, since the caller takes
// none of it and the way out must not wait for it.  The output under way goes nowhere from
// here, and the next key read or listing check finds the call over.
void on_line_stalled() {
    if (terminal.call_end != 0) return;
    if (!deadline_passed() && inactivity_over() != 1) return;
    comm_drop_output();
    terminal.gathering = 0;
    time_check();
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
        int n = decode_line_byte(comm.read_char(terminal.port_handle) & kByteMask, keys);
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

void send_to_line(uint8_t c) {
    if (door_settings.line_utf8 == 1 && c >= kFirstHighByte) {
        uint8_t bytes[kUtf8MaxBytes];
        size_t n = cp437_to_utf8(c, bytes);
        for (size_t i = 0; i < n; i++) line_byte(bytes[i]);
        return;
    }
    line_byte(c);
}

void show_locally(uint8_t c) {
    if (door_settings.screen_utf8 == 1 && c >= kFirstHighByte) {
        uint8_t bytes[kUtf8MaxBytes];
        size_t n = cp437_to_utf8(c, bytes);
        local_write(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    char byte = static_cast<char>(c);
    local_write(&byte, 1);
}

// The bytes that reach the line and the local screen as they are, whatever the charsets: what
// door_putc would do to them is to send them to both sides unchanged.
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0; c < 256; c++)
            plain[c] = (c >= 0x20 && c < kFirstHighByte) || c == '\n' || c == 27;
    }
};
constexpr PlainBytes kPlainBytes;

constexpr char kEraseThenCr[] = "\033[K\r";  // what both sides get for a CR
constexpr size_t kEraseThenCrLength = sizeof kEraseThenCr - 1;
constexpr size_t kRunCapacity = 1024;
constexpr size_t kWordBytes = 8;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kSpaces = 0x2020202020202020ULL;

// How many bytes at the start of text[0 .. length) are plain, eight at a time while no byte
// of the eight is high or below a space (a line feed or an ESC is then looked at alone).
size_t plain_length(const char* text, size_t length) {
    size_t i = 0;
    while (i + kWordBytes <= length) {
        uint64_t word;
        memcpy(&word, text + i, kWordBytes);
        if ((word & kHighBits) == 0 && ((word - kSpaces) & ~word & kHighBits) == 0) {
            i += kWordBytes;
            continue;
        }
        for (size_t end = i + kWordBytes; i < end; i++) {
            if (!kPlainBytes.plain[static_cast<unsigned char>(text[i])]) return i;
        }
    }
    while (i < length && kPlainBytes.plain[static_cast<unsigned char>(text[i])]) i++;
    return i;
}

// A run of such bytes of one door_puts, copied in bulk to both sides.
void put_run(const char* bytes, size_t length) {
    if (remote()) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes);
        if (line_is_real()) {
            comm_write_bytes(terminal.port_handle, b, length);
        } else {
            for (size_t i = 0; i < length; i++) comm.write_char(terminal.port_handle, b[i]);
        }
    }
    local_write(bytes, length);
}

// Plain bytes of one door_puts waiting to go to both sides together.
struct PlainRun {
    char bytes[kRunCapacity];
    size_t count = 0;
};

void send_run(PlainRun* run) {
    if (run->count > 0) put_run(run->bytes, run->count);
    run->count = 0;
}

void add_to_run(PlainRun* run, const char* bytes, size_t length) {
    if (length > sizeof run->bytes - run->count) send_run(run);
    if (length > sizeof run->bytes) {
        put_run(bytes, length);
        return;
    }
    memcpy(run->bytes + run->count, bytes, length);
    run->count += length;
}

}  // namespace

void door_putc(int c) {
    if (terminal.call_end != 0) return;  // the call is over: nothing more goes out
    uint8_t byte = static_cast<uint8_t>(c & kByteMask);
    if (remote()) send_to_line(byte);
    if (c == kBel) return;
    show_locally(byte);
}

namespace {

// The text goes to both sides in runs of plain bytes; with `erase_at_cr` each CR goes behind
// its ESC [ K, else it goes as it is.  A byte whose form differs between the sides (BEL, a
// high byte, a control) goes by door_putc.
void put_in_runs(const char* text, size_t length, bool erase_at_cr) {
    PlainRun run;
    size_t i = 0;
    while (i < length) {
        size_t plain = plain_length(text + i, length - i);
        if (run.count == 0 && i + plain == length) {
            put_run(text + i, plain);  // the rest goes as it is, without a copy
            break;
        }
        add_to_run(&run, text + i, plain);
        i += plain;
        if (i == length) break;
        unsigned char c = static_cast<unsigned char>(text[i++]);
        if (c == kCr && erase_at_cr) {
            add_to_run(&run, kEraseThenCr, kEraseThenCrLength);
        } else {
            send_run(&run);
            door_putc(c);
        }
    }
    send_run(&run);
}

// Neither side turns high bytes into UTF-8, so every byte reaches the line as it is and the
// local screen as it is, BEL excepted: the one buffer goes to both, in pieces between BELs
// for the screen when there may be any.
void put_same_to_both(const char* text, size_t length, bool bell) {
    if (remote()) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(text);
        if (line_is_real()) {
            comm_write_bytes(terminal.port_handle, b, length);
        } else {
            for (size_t i = 0; i < length; i++) comm.write_char(terminal.port_handle, b[i]);
        }
    }
    if (!bell) {
        local_write(text, length);
        return;
    }
    const char* end = text + length;
    while (text < end) {
        const void* bel = memchr(text, kBel, static_cast<size_t>(end - text));
        const char* stop = bel != nullptr ? static_cast<const char*>(bel) : end;
        if (stop > text) local_write(text, static_cast<size_t>(stop - text));
        text = bel != nullptr ? stop + 1 : end;
    }
}

void finish_gathering();

}  // namespace

void door_puts(const char* text) {
    if (terminal.call_end != 0) return;  // the call is over: nothing more goes out
    terminal.gathering = 1;
    put_in_runs(text, strlen(text), true);
    finish_gathering();
}

void door_put_assembled(const char* text, size_t length, bool bell) {
    if (terminal.call_end != 0) return;  // the call is over: nothing more goes out
    terminal.gathering = 1;
    if (door_settings.line_utf8 == 1 || door_settings.screen_utf8 == 1) {
        put_in_runs(text, length, false);
    } else {
        put_same_to_both(text, length, bell);
    }
    finish_gathering();
}

namespace {

void finish_gathering() {
    terminal.gathering = 0;
    // The real console buffers the screen anyway: its bytes wait here until the buffer is
    // half full or the next flush (every look at the keyboard, every wait, every way out),
    // in one fwrite instead of one per door_puts.  A console put in its place by a test
    // sees each door_puts at its end.
    if (!console_is_real() || terminal.gathered_count > kGatherCapacity / 2) {
        hand_gathered_to_console();
    } else if (!terminal.exit_flush_registered) {
        // Every way out hands over what is gathered, whichever exit handlers a program has.
        terminal.exit_flush_registered = true;
        atexit(hand_gathered_to_console);
        set_usage_flush(hand_gathered_to_console);  // and before a usage screen, not after it
    }
}

}  // namespace

void door_printf(const char* format, ...) {
    char text[kPrintfCapacity];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    door_puts(text);
}

// Each attribute's sequence is formatted once and kept: a listing sets a colour several times
// for every bulletin.
const char* colour_sequence(int attribute) {
    if (door_settings.colour_mode != 1) return "";
    static char sequences[kAttributes][kColourSequenceCapacity];
    char* sequence = sequences[attribute & (kAttributes - 1)];
    if (sequence[0] == '\0') {
        int blink = (attribute & kBlinkBit) ? kBlinkParameter : 0;
        int bright = (attribute & kIntensityBit) ? 1 : 0;
        snprintf(sequence, kColourSequenceCapacity, "\033[%d;%d;%d;%dm", blink, bright,
                 kBackground[(attribute >> 4) & 7], kForeground[attribute & 7]);
    }
    return sequence;
}

void set_colour(int attribute) {
    if (door_settings.colour_mode == 1) door_puts(colour_sequence(attribute));
}

// ESC [ 2 J homes the cursor on the PC's ANSI driver and the BBS terminals that follow it,
// but not on xterm-style terminals, where the next screen would start wherever the cursor
// stood; the explicit ESC [ H gives every terminal the same screen.
void clear_screen() {
    door_puts(door_settings.colour_mode == 1 ? "\033[2J\033[H" : "\r\n");
}

int call_over() {
    return terminal.call_end;
}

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

int watch_call() {
    if (terminal.call_end != 0) return terminal.call_end;
    if (hangup_signalled || local_caller_gone()) return note_call_end(kKeyCarrierLost);
    if (remote() && check_carrier() == 0) return terminal.call_end;
    return time_check();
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

int check_carrier() {
    if (terminal.call_end == kKeyCarrierLost) return 0;
    if (!hangup_signalled && comm.carrier(terminal.port_handle)) return 1;
    note_call_end(kKeyCarrierLost);
    return 0;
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

void watch_caller_while_waiting() {
    flush_local();
    if (watch_call() != 0) door_end_call();
}

int check_time_limit() {
    if (door_settings.local_mode == 1 && door_settings.local_time_limit != 1) return 0;
    long long remaining =
        static_cast<long long>(door_settings.call_deadline) - static_cast<long long>(clock_now());
    if (remaining <= 0) {
        set_colour(kColourAlarm);
        door_printf("\r\n\a\aTIME LIMIT\r\n");
        set_colour(kColourNormal);
        return 1;
    }
    if (remaining <= kWarningSeconds && door_settings.time_warning_armed == 1) {
        door_settings.time_warning_armed = 0;
        set_colour(kColourAlarm);
        door_printf("\r\n\a\a\a2 minutes remaining\r\n");
        set_colour(kColourNormal);
        reshow_prompt();
    }
    return check_inactivity();
}

int open_comm_port() {
    int result;
    if (door_settings.open_by_name == 1) {
        char device[kDeviceNameCapacity];
        snprintf(device, sizeof device, "com%1u",
                 static_cast<unsigned>(door_settings.port_number) + 1u);
        result = comm.open_by_name(device, &terminal.port_handle, kCommBufferSize, kCommBufferSize);
    } else {
        long long number = static_cast<long long>(door_settings.port_number) + 1;
        result = (number > INT32_MAX)
                     ? kCommFailed
                     : comm.open_by_number(static_cast<int>(number), &terminal.port_handle,
                                           kCommBufferSize, kCommBufferSize);
    }
    if (result != kCommOk) {
        fputs("! Trouble openning comm port.\n", stdout);
        return kOpenFailed;
    }
    comm.set_option(terminal.port_handle, kCommOption);
    comm_output_stalled = on_line_stalled;
    return 0;
}

void close_comm_port() {
    if (remote()) comm.close(terminal.port_handle);
    flush_local();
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

void choose_screen_charset() {
    door_settings.screen_utf8 =
        (terminal.local_screen_on && isatty(STDOUT_FILENO) && environment_locale_is_utf8()) ? 1 : 0;
}

void local_screen_puts(const char* text) {
    local_write(text, strlen(text));
}

void line_only_puts(const char* text) {
    if (!remote() || !terminal.local_screen_on) return;
    for (const char* c = text; *c != '\0'; c++) send_to_line(static_cast<uint8_t>(*c));
}

void open_local_console() {
    if (remote() && comm_line_is_stdio(terminal.port_handle)) {
        terminal.local_screen_on = false;
        terminal.local_keys_on = false;
        return;
    }
    console_open();
    choose_screen_charset();
}

int end_call_if_over() {
    if (terminal.call_end != 0) return 1;
    if (remote()) {
        bool lost = hangup_signalled || (line_is_real() ? comm_line_lost() == 1
                                                        : comm.carrier(terminal.port_handle) == 0);
        if (lost) return note_call_end(kKeyCarrierLost) != 0;
    }
    return time_check() != 0;
}

void door_end_call() {
    flush_local();
    exit(0);
}

void end_on_carrier_loss() {
    note_call_end(kKeyCarrierLost);
    door_end_call();
}

void install_hangup_signals() {
    caller_wait_open_signal_pipe();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_hangup_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

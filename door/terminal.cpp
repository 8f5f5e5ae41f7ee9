// The caller's terminal: output to the line and the local screen, keys from both, carrier
// watch, the hang-up signals and the time limit.
// Invariants: in local mode no COMM operation is made; a hang-up signal only sets a flag,
// acted on by the polling loops; characters gathered beyond input_buf wait in `pending` and
// come first at the next key read or gather_input, so none is lost and their order is kept;
// in local mode (without a dropfile's time limit) neither the deadline nor the inactivity
// timeout is ever checked.  The bytes of one door_puts go to the line in one hand-over to the
// comm layer at its end; the local screen's copy is gathered (across door_puts for the real
// console, which buffers anyway) and handed over in large writes, always before the keyboard
// is looked at, before every wait and at every way out, and before any text of its own on the
// screen, so that both sides get every byte in the order it was produced.  A line that stops
// taking output still ends the call at its time limit and by the inactivity rule (the comm
// layer's stall hook).
#include "door/terminal.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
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
constexpr int kRawPauseMs = 10;           // get_key_raw's pause between polls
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

void pause_between_polls(int milliseconds) {
    flush_local();
    clock_sleep_ms(milliseconds);
}

[[noreturn]] void end_at_time_limit() {
    flush_local();
    exit(0);
}

// The comm layer's stall hook: the line has taken no output for a moment.  At the time limit
// or the end of the inactivity grace the call ends as it would at a key wait, with its
// message on the local screen; the line's queued output is dropped, since the caller takes
// none of it and the way out must not wait for it.
void on_line_stalled() {
    bool limited = door_settings.local_mode != 1 || door_settings.local_time_limit == 1;
    bool time_over = limited && static_cast<long long>(door_settings.call_deadline) <=
                                    static_cast<long long>(clock_now());
    if (!time_over && inactivity_over() != 1) return;
    comm_drop_output();
    terminal.gathering = 0;
    check_time_limit();
    end_at_time_limit();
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

// The next whole key from the line, or kKeyNone once nothing more has arrived.
int next_line_key() {
    while (comm.peek(terminal.port_handle) != kCommNoChar) {
        uint8_t keys[2];
        int n = decode_line_byte((uint8_t)(comm.read_char(terminal.port_handle) & kByteMask), keys);
        if (n > 0) return first_of(keys, n);
    }
    return kKeyNone;
}

int next_local_key() {
    while (local_key_waiting()) {
        int key = console.read_key();
        if (key == kConsoleNoKey) return kKeyNone;
        uint8_t keys[2];
        int n = decode_local_key(static_cast<uint8_t>(key & kByteMask), keys);
        if (n > 0) return first_of(keys, n);
    }
    return kKeyNone;
}

// Keys left waiting come first, then the line, then the local keyboard.
int next_key() {
    uint8_t key;
    if (pop_pending(&key)) return key;
    if (remote()) {
        int c = next_line_key();
        if (c != kKeyNone) return c;
    }
    return next_local_key();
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
    uint8_t byte = static_cast<uint8_t>(c & kByteMask);
    if (remote()) send_to_line(byte);
    if (c == kBel) return;
    show_locally(byte);
}

// The text goes to both sides in runs of plain bytes, each CR already behind its ESC [ K;
// a byte whose form differs between the sides (BEL, a high byte, a control) goes by door_putc.
void door_puts(const char* text) {
    terminal.gathering = 1;
    PlainRun run;
    size_t length = strlen(text);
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
        if (c == kCr) {
            add_to_run(&run, kEraseThenCr, kEraseThenCrLength);
        } else {
            send_run(&run);
            door_putc(c);
        }
    }
    send_run(&run);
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
    }
}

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

int poll_key() {
    flush_local();
    if (hangup_signalled) return kKeyCarrierLost;
    if (remote() && !comm.carrier(terminal.port_handle)) return kKeyCarrierLost;
    int key = next_key();
    if (key != kKeyNone) {
        note_caller_key();
        return key;
    }
    if (local_caller_gone()) return kKeyCarrierLost;
    return kKeyNone;
}

int get_key() {
    for (;;) {
        int c = poll_key();
        if (c == kKeyCarrierLost) end_on_carrier_loss();
        if (check_time_limit() == 1) end_at_time_limit();
        pause_between_polls(kKeyPauseMs);
        if (c != kKeyNone) return c;
    }
}

int get_key_raw() {
    for (;;) {
        flush_local();
        if (hangup_signalled) end_on_carrier_loss();
        if (remote() && !comm.carrier(terminal.port_handle)) end_on_carrier_loss();
        int key = next_key();
        if (key != kKeyNone) {
            note_caller_key();
            return key;
        }
        if (local_caller_gone()) end_on_carrier_loss();
        pause_between_polls(kRawPauseMs);
    }
}

void wait_any_key() {
    set_colour(kColourBright);
    door_printf("\r\n\r\nPress a key to continue.");
    remember_prompt(kColourBright, "Press a key to continue.", -1);
    bool key_in_hand = false;
    do {
        // A hang-up (-2) ends the wait like a key; the next blocking read acts on it.  The key
        // is a whole one, so no piece of a cursor key's sequence or a local extended key's
        // scan code is left for the next reader as typing.
        key_in_hand = (poll_filtered_key() & kByteMask) != kByteMask;
        if (check_time_limit() == 1) end_at_time_limit();
        pause_between_polls(kKeyPauseMs);
    } while (!key_in_hand);
    end_prompt();
    door_printf("\r\n");
    set_colour(kColourNormal);
}

int check_carrier() {
    if (!hangup_signalled && comm.carrier(terminal.port_handle)) return 1;
    say_carrier_lost();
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
        if (local_caller_gone() || (!remote() && hangup_signalled)) end_on_carrier_loss();
    }
}

void watch_caller_while_waiting() {
    flush_local();
    if (door_settings.local_mode != 1 && check_carrier() == 0) exit(0);
    if (check_time_limit() == 1) exit(0);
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
        for (int k = 0; k < n; k++) push_pending(static_cast<char>(keys[k]));
    }
}

void choose_screen_charset() {
    door_settings.screen_utf8 =
        (terminal.local_screen_on && isatty(STDOUT_FILENO) && environment_locale_is_utf8()) ? 1 : 0;
}

void local_screen_puts(const char* text) {
    local_write(text, strlen(text));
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

void end_call_if_over() {
    if (remote()) {
        bool lost = hangup_signalled || (line_is_real() ? comm_line_lost() == 1
                                                        : comm.carrier(terminal.port_handle) == 0);
        if (lost) end_on_carrier_loss();
    }
    if (check_time_limit() == 1) end_at_time_limit();
}

void end_on_carrier_loss() {
    say_carrier_lost();
    exit(0);
}

void install_hangup_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_hangup_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

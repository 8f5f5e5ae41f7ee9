// The caller's terminal, its output: every byte the door shows goes to the caller's line
// (unless in local mode) and to the local screen, each in its own charset.
// Invariants: the bytes of one door_puts (or door_put_assembled) go to the line in one
// hand-over to the comm layer at its end; the local screen's copy is gathered (across
// door_puts for the real console, which buffers anyway) and handed over in large writes, always
// before the keyboard is looked at, before every wait and at every way out, and before any text of
// its own on the screen, so that both sides get every byte in the order it was produced.  Once
// the call is over (call_end) no byte reaches either side.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/usage.h"
#include "base/word_bytes.h"
#include "settings/settings.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/terminal.h"
#include "terminal/terminal_parts.h"

using namespace terminal_part;

namespace {

constexpr int kBel = 7;
constexpr int kCr = 13;
constexpr int kByteMask = 0xFF;
constexpr uint8_t kFirstHighByte = 0x80;  // from here on a byte's UTF-8 form differs
constexpr int kIntensityBit = 0x08;
constexpr int kBlinkBit = 0x80;
constexpr int kBlinkParameter = 5;
constexpr int kAttributes = 256;
constexpr size_t kColourSequenceCapacity = 16;  // "\033[5;1;47;37m" and its NUL

constexpr int kForeground[8] = {30, 34, 32, 36, 31, 35, 33, 37};
constexpr int kBackground[8] = {40, 44, 42, 46, 41, 45, 43, 47};

// The real comm layer queues the line's bytes itself and sends them in large writes, so
// they go to it as they come.
void line_byte(uint8_t c) {
    comm.write_char(terminal.port_handle, c);
}

bool console_is_real() {
    return console.write == kRealConsole.write;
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

// How many bytes at the start of text[0 .. length) are plain, eight at a time while no byte
// of the eight is high or below a space (a line feed or an ESC is then looked at alone).
size_t plain_length(const char* text, size_t length) {
    size_t i = 0;
    while (i + kWordBytes <= length) {
        uint64_t word = word_at(text + i);
        if (!word_has_high_byte(word) && !word_has_byte_below(word, ' ')) {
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

namespace terminal_part {

bool line_is_real() {
    return comm.write_char == kRealComm.write_char;
}

void hand_gathered_to_console() {
    if (terminal.gathered_count > 0)
        console.write(terminal.gathered_local, terminal.gathered_count);
    terminal.gathered_count = 0;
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

void flush_local() {
    hand_gathered_to_console();
    console.flush();
}

}  // namespace terminal_part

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

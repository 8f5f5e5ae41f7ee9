// The real local console: keys from standard input, the local screen on standard output.
// Keys are decoded into a small queue; ESC sequences of cursor and function keys become the
// PC pair 0, scan code.  Where a sequence ends and which key it names is the input filter's
// parser's to say (terminal/input_filter.h), the same that reads the caller's keys.
// Invariants: the terminal's modes are changed only by console_open and restored by the
// exit handler it registers; once the keyboard has ended it is never read again.
#include "terminal/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/transfer.h"
#include "terminal/byte_ring.h"
#include "terminal/input_filter.h"

namespace {

constexpr int kEsc = 27;
constexpr size_t kQueueCapacity = 256;
constexpr int kReadWaitMs = 100;  // a blocking read looks again this often
constexpr size_t kDirectWriteBytes = 4096;

struct ConsoleState {
    int ended;                       // 1 once standard input gave end of file or failed
    int raw;                         // 1 while the terminal runs in our modes
    struct termios saved;            // the modes to restore
    ByteRing<kQueueCapacity> queue;  // decoded keys not yet taken
};

ConsoleState state;

void restore_terminal() {
    if (!state.raw) return;
    fflush(stdout);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &state.saved);
    state.raw = 0;
}

bool input_ready(int wait_ms) {
    if (state.ended) return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One byte of standard input, or -1 when none can be had within wait_ms (the keyboard may
// have ended then).
int next_byte(int wait_ms) {
    if (!input_ready(wait_ms)) return -1;
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    state.ended = 1;
    return -1;
}

// Keys are taken one at a time, so the queue never holds more than one decoded sequence.
void queue_key(int key) {
    state.queue.push(static_cast<uint8_t>(key));
}

// An ESC and what followed it, as it was typed.
void queue_as_typed(const EscapeSequence& sequence) {
    queue_key(kEsc);
    int kept = sequence.length < kSequenceKeep ? sequence.length : kSequenceKeep;
    for (int i = 0; i < kept; i++) queue_key(sequence.bytes[i]);
}

// A key's sequence that has ended: the PC pair when it names a key the door knows, nothing
// when it names none; any other sequence (an Alt key, a charset shift) goes on as typed, for
// the terminal's filter to take as one key.
void queue_ended(const EscapeSequence& sequence) {
    int scan = escape_sequence_scan_code(&sequence);
    if (scan != 0) {
        queue_key(0);
        queue_key(scan);
    } else if (!escape_sequence_is_key_form(&sequence)) {
        queue_as_typed(sequence);
    }
}

// After an ESC: gathers the rest of a sequence through the input filter's parser, each byte
// within the ESC wait.  A lone ESC is a key of its own; a sequence cut short by the wait, or
// broken by a byte that cannot belong to it, is handed over as typed, the breaking byte after
// it.
void decode_escape() {
    EscapeSequence sequence;
    escape_sequence_start(&sequence);
    for (;;) {
        int c = next_byte(kConsoleEscWaitMs);
        if (c < 0) {
            queue_as_typed(sequence);
            return;
        }
        int step = escape_sequence_step(&sequence, static_cast<unsigned char>(c));
        if (step == SEQUENCE_ENDED) {
            queue_ended(sequence);
            return;
        }
        if (step == SEQUENCE_BROKEN) {
            queue_as_typed(sequence);
            queue_key(c);
            return;
        }
    }
}

// Decodes the keys that can be read within wait_ms into the queue.
void fill_queue(int wait_ms) {
    if (state.queue.count > 0) return;
    int c = next_byte(wait_ms);
    if (c < 0) return;
    if (c == kEsc) {
        decode_escape();
    } else {
        queue_key(c);
    }
}

int real_key_waiting() {
    fflush(stdout);
    fill_queue(0);
    return state.queue.count > 0 ? 1 : 0;
}

int real_read_key() {
    fflush(stdout);
    while (state.queue.count == 0 && !state.ended) fill_queue(kReadWaitMs);
    uint8_t key;
    return state.queue.pop(&key) ? key : kConsoleNoKey;
}

int real_ended() {
    return (state.ended && state.queue.count == 0) ? 1 : 0;
}

// A large piece goes straight to the screen after what stdio still holds: one write for it,
// where stdio would make one per buffer (and one per line on a terminal).  A screen that
// fails is not the caller's line; its errors are dropped, as stdio's are.
void real_write(const char* bytes, size_t length) {
    if (length < kDirectWriteBytes) {
        fwrite(bytes, 1, length, stdout);
        return;
    }
    fflush(stdout);
    transfer_all(length,
                 [&](size_t done) { return write(STDOUT_FILENO, bytes + done, length - done); });
}

void real_flush() {
    fflush(stdout);
}

int real_wait_descriptor() {
    return state.ended ? -1 : STDIN_FILENO;
}

}  // namespace

const ConsoleOps kRealConsole = {real_key_waiting, real_read_key, real_ended,
                                 real_write,       real_flush,    real_wait_descriptor};

ConsoleOps console = kRealConsole;

void console_open() {
    if (state.raw || !isatty(STDIN_FILENO)) return;
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
    state.saved = modes;
    // Keys one by one, unechoed and untranslated; the screen's output modes stay as they are.
    modes.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    modes.c_iflag &= ~(tcflag_t)(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) return;
    state.raw = 1;
    atexit(restore_terminal);
}

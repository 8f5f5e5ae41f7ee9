// The real local console: keys from standard input, the local screen on standard output.
// Keys are decoded into a small queue; ESC sequences of cursor and function keys become the
// PC pair 0, scan code.
// Invariants: the terminal's modes are changed only by console_open and restored by the
// exit handler it registers; once the keyboard has ended it is never read again.
#include "door/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kEsc = 27;
constexpr size_t kQueueCapacity = 256;
constexpr size_t kSequenceCapacity = 16;
constexpr int kReadWaitMs = 100;  // a blocking read looks again this often
constexpr size_t kDirectWriteBytes = 4096;

struct ScanKey {
    const char* sequence;  // the bytes after ESC
    int scan_code;         // the PC keyboard's scan code
};

// Cursor, editing and function keys as xterm, the Linux console and VT terminals send them.
constexpr ScanKey kScanKeys[] = {
    {"[A", 0x48},   {"[B", 0x50},   {"[C", 0x4D},   {"[D", 0x4B},   {"OA", 0x48},   {"OB", 0x50},
    {"OC", 0x4D},   {"OD", 0x4B},   {"[H", 0x47},   {"[F", 0x4F},   {"OH", 0x47},   {"OF", 0x4F},
    {"[1~", 0x47},  {"[2~", 0x52},  {"[3~", 0x53},  {"[4~", 0x4F},  {"[5~", 0x49},  {"[6~", 0x51},
    {"[7~", 0x47},  {"[8~", 0x4F},  {"OP", 0x3B},   {"OQ", 0x3C},   {"OR", 0x3D},   {"OS", 0x3E},
    {"[[A", 0x3B},  {"[[B", 0x3C},  {"[[C", 0x3D},  {"[[D", 0x3E},  {"[[E", 0x3F},  {"[11~", 0x3B},
    {"[12~", 0x3C}, {"[13~", 0x3D}, {"[14~", 0x3E}, {"[15~", 0x3F}, {"[17~", 0x40}, {"[18~", 0x41},
    {"[19~", 0x42}, {"[20~", 0x43}, {"[21~", 0x44}, {"[23~", 0x85}, {"[24~", 0x86},
};

struct ConsoleState {
    int ended;                  // 1 once standard input gave end of file or failed
    int raw;                    // 1 while the terminal runs in our modes
    struct termios saved;       // the modes to restore
    int queue[kQueueCapacity];  // decoded keys not yet taken
    size_t head;
    size_t count;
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

void queue_key(int key) {
    if (state.count == kQueueCapacity) return;
    state.queue[(state.head + state.count) % kQueueCapacity] = key;
    state.count++;
}

bool sequence_complete(const char* seq, size_t length) {
    if (length < 2) return false;
    char last = seq[length - 1];
    if (seq[0] == 'O') return true;
    if (length == 2 && seq[1] == '[') return false;  // ESC [ [ x of the Linux console
    return last >= 0x40 && last <= 0x7E;
}

// After an ESC: gathers the rest of a sequence, each byte within the ESC wait.  A lone ESC
// is a key of its own; an ESC before any other byte gives both keys; a sequence that names
// no key the door knows is dropped.
void decode_escape() {
    int c = next_byte(kConsoleEscWaitMs);
    if (c < 0) {
        queue_key(kEsc);
        return;
    }
    if (c != '[' && c != 'O') {
        queue_key(kEsc);
        queue_key(c);
        return;
    }
    char seq[kSequenceCapacity];
    size_t length = 0;
    seq[length++] = static_cast<char>(c);
    while (!sequence_complete(seq, length) && length < kSequenceCapacity) {
        c = next_byte(kConsoleEscWaitMs);
        if (c < 0) break;
        seq[length++] = static_cast<char>(c);
    }
    int scan = console_scan_code(seq, length);
    if (scan != 0) {
        queue_key(0);
        queue_key(scan);
    } else if (!sequence_complete(seq, length)) {
        queue_key(kEsc);  // cut short: hand over what was typed
        for (size_t i = 0; i < length; i++) queue_key(static_cast<unsigned char>(seq[i]));
    }
}

// Decodes the keys that can be read within wait_ms into the queue.
void fill_queue(int wait_ms) {
    if (state.count > 0) return;
    int c = next_byte(wait_ms);
    if (c < 0) return;
    if (c == kEsc) {
        decode_escape();
    } else {
        queue_key(c);
    }
}

int take_key() {
    int key = state.queue[state.head];
    state.head = (state.head + 1) % kQueueCapacity;
    state.count--;
    return key;
}

int real_key_waiting() {
    fflush(stdout);
    fill_queue(0);
    return state.count > 0 ? 1 : 0;
}

int real_read_key() {
    fflush(stdout);
    while (state.count == 0 && !state.ended) fill_queue(kReadWaitMs);
    return state.count > 0 ? take_key() : kConsoleNoKey;
}

int real_ended() {
    return (state.ended && state.count == 0) ? 1 : 0;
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
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

void real_flush() {
    fflush(stdout);
}

}  // namespace

const ConsoleOps kRealConsole = {real_key_waiting, real_read_key, real_ended, real_write,
                                 real_flush};

ConsoleOps console = kRealConsole;

void console_open() {
    if (state.raw || !isatty(STDIN_FILENO)) return;
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
    state.saved = modes;
    // Keys one by one, unechoed and untranslated; the screen's output modes stay as they are.
    modes.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    modes.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) return;
    state.raw = 1;
    atexit(restore_terminal);
}

int console_scan_code(const char* sequence, size_t length) {
    for (const ScanKey& key : kScanKeys) {
        if (strlen(key.sequence) == length && memcmp(key.sequence, sequence, length) == 0) {
            return key.scan_code;
        }
    }
    return 0;
}

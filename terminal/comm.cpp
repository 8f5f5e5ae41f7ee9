// The real comm layer: one caller's line, attached from a descriptor the host left open or
// opened from a serial device, read without waiting through a small receive ring and
// written through a send buffer in large writes.
// Writes never block: a socket is written with MSG_DONTWAIT, a terminal through a second
// open file of its own with O_NONBLOCK (the host's open file keeps its flags), and a full
// line is waited for with poll in short steps.  Between the steps the door's stall hook may
// end the call (its time limit, its inactivity rule); a line that takes nothing for a minute
// is a carrier loss.
// Invariants: only this file touches the line's descriptors; the host's descriptor's file
// status flags are never changed (the host may share the open file); a tty line's modes are
// restored by close; once the carrier is seen lost it stays lost; once output is dropped
// nothing more is sent and nothing waits for the line.
#include "terminal/comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "terminal/byte_ring.h"
#include "terminal/telnet.h"

namespace {

constexpr int16_t kLineHandle = 1;  // the one port a door has
constexpr size_t kReceiveCapacity = 4096;
constexpr size_t kSendCapacity = 131072;
constexpr size_t kReadChunk = 512;
constexpr int kWriteWaitMs = 100;          // one wait for a full line to take more output
constexpr long long kStallLossMs = 60000;  // a line that takes nothing for a minute is gone
// A terminal that could not be opened a second time is written only after poll says it
// has room, in pieces small enough that a terminal with room takes them whole.
constexpr size_t kBlockingPiece = 64;
constexpr char kSerialDevicePrefix[] = "/dev/ttyS";

struct CommLine {
    int open;             // 1 between a successful open and close
    int fd;               // the line's descriptor
    int write_fd;         // where output goes: fd, or a non-blocking second open of the terminal
    int write_may_block;  // 1 when write_fd is a terminal in blocking mode (see kBlockingPiece)
    int output_dropped;   // 1 once the door gave up on the line's output (comm_drop_output)
    int owns_fd;          // 1 when opened by name (close closes it)
    int telnet;           // 1 for a TCP socket
    int socket;           // 1 for any socket (recv/send)
    int serial;           // 1 when the carrier comes from the DCD modem line
    int carrier_lost;     // 1 once the peer hung up or the line failed
    int tty_saved;        // 1 when tty_modes holds modes to restore
    struct termios tty_modes;
    ByteRing<kReceiveCapacity> received;  // decoded characters not yet taken
    uint8_t sending[kSendCapacity];
    size_t send_count;
    TelnetState telnet_state;
};

CommLine line;

bool known(int16_t handle) {
    return handle == kLineHandle && line.open;
}

void mark_lost() {
    line.carrier_lost = 1;
    line.send_count = 0;
}

long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One write that never waits: what the line took, 0 when it is full, -1 on failure.
ssize_t write_some(const uint8_t* bytes, size_t length) {
    for (;;) {
        ssize_t n;
        if (line.socket) {
            n = send(line.write_fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (line.write_may_block) {
            struct pollfd p = {line.write_fd, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) return 0;
            n = write(line.write_fd, bytes, length < kBlockingPiece ? length : kBlockingPiece);
        } else {
            n = write(line.write_fd, bytes, length);
        }
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

// Writes all of `bytes`, waiting while the line is full; a failure is a carrier loss.  The
// stall hook is asked after every wait that brought no progress, and may drop the output.
void write_all(const uint8_t* bytes, size_t length) {
    long long stalled_since = -1;
    while (length > 0 && !line.carrier_lost && !line.output_dropped) {
        ssize_t n = write_some(bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
            stalled_since = -1;
            continue;
        }
        if (n < 0) {
            mark_lost();
            return;
        }
        long long now = monotonic_ms();
        if (stalled_since < 0) stalled_since = now;
        if (now - stalled_since >= kStallLossMs) {
            mark_lost();
            return;
        }
        struct pollfd p = {line.write_fd, POLLOUT, 0};
        poll(&p, 1, kWriteWaitMs);
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
            mark_lost();
            return;
        }
        if (comm_output_stalled != nullptr) comm_output_stalled();
    }
}

void flush_sending() {
    if (line.send_count == 0) return;
    size_t n = line.send_count;
    line.send_count = 0;
    write_all(line.sending, n);
}

void queue_byte(uint8_t c) {
    if (line.send_count == kSendCapacity) flush_sending();
    if (line.output_dropped) return;
    line.sending[line.send_count++] = c;
}

void store_received(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length && line.received.push(bytes[i]); i++) {
    }
}

void take_in(const uint8_t* raw, size_t length) {
    if (!line.telnet) {
        store_received(raw, length);
        return;
    }
    uint8_t data[kReadChunk];
    uint8_t reply[kReadChunk * kTelnetReplyFactor];
    size_t data_length = 0;
    size_t reply_length = 0;
    telnet_decode(&line.telnet_state, raw, length, data, &data_length, reply, &reply_length);
    store_received(data, data_length);
    if (reply_length > 0) write_all(reply, reply_length);
}

// Reads what has arrived, without waiting, while the ring has room for it.  End of file,
// a hang-up or a read error (EIO from a pseudo-terminal, a reset socket) is a carrier loss.
void pump_received() {
    while (!line.carrier_lost && line.received.room() >= kReadChunk) {
        struct pollfd p = {line.fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
        uint8_t raw[kReadChunk];
        ssize_t n = line.socket ? recv(line.fd, raw, sizeof raw, MSG_DONTWAIT)
                                : read(line.fd, raw, sizeof raw);
        if (n > 0) {
            take_in(raw, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            mark_lost();
        }
    }
}

void before_input() {
    flush_sending();
    pump_received();
}

// Raw 8-bit input and output on a tty line: no echo, no line editing, no signals, no
// character translation.  CLOCAL is set for a line opened by name so that reads never wait
// for the carrier; the carrier is read from DCD instead.
void make_tty_raw(int fd, bool serial_by_name) {
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0) return;
    line.tty_modes = modes;
    line.tty_saved = 1;
    cfmakeraw(&modes);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    if (serial_by_name) {
        modes.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB);
        modes.c_cflag |= CS8 | CREAD | CLOCAL;
    }
    tcsetattr(fd, TCSANOW, &modes);
}

bool has_modem_lines(int fd) {
    int status = 0;
    return ioctl(fd, TIOCMGET, &status) == 0;
}

// A second open file of the same terminal, non-blocking, for the output; -1 when the
// terminal cannot be opened again (the host's open file is then written with care).
int reopen_for_output(int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int out = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) return -1;
    struct stat a;
    struct stat b;
    if (fstat(fd, &a) != 0 || fstat(out, &b) != 0 || !isatty(out) || a.st_rdev != b.st_rdev) {
        close(out);
        return -1;
    }
    return out;
}

bool is_tcp_socket(int fd) {
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size) != 0) return false;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) return false;
    return type == SOCK_STREAM && (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// A line must be open for reading and writing and be a socket or a terminal.
bool usable_line(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return false;
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    return S_ISSOCK(info.st_mode) || isatty(fd);
}

void attach(int fd, int owns_fd, int16_t* handle) {
    line = CommLine();  // every field zero, the ring empty
    line.open = 1;
    line.fd = fd;
    line.owns_fd = owns_fd;
    struct stat info;
    line.socket = (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) ? 1 : 0;
    line.telnet = (line.socket && is_tcp_socket(fd)) ? 1 : 0;
    telnet_reset(&line.telnet_state);
    if (line.telnet && comm_telnet_offer) {
        // Queued, so it goes out with the first output, before any key is read.
        line.send_count = telnet_offer(&line.telnet_state, line.sending);
    }
    line.write_fd = fd;
    if (isatty(fd)) {
        line.serial = has_modem_lines(fd) ? 1 : 0;
        make_tty_raw(fd, owns_fd != 0);
        if (!owns_fd) {
            int out = reopen_for_output(fd);
            if (out >= 0) {
                line.write_fd = out;
            } else {
                line.write_may_block = (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ? 1 : 0;
            }
        }
    }
    *handle = kLineHandle;
}

int real_open_by_number(int number, int16_t* handle, int, int) {
    if (line.open || number < 1) return kCommFailed;
    int fd = number - 1;
    if (!usable_line(fd)) return kCommFailed;
    attach(fd, 0, handle);
    return kCommOk;
}

int real_open_by_name(const char* device_name, int16_t* handle, int, int) {
    char path[64];
    if (line.open || !comm_device_path(device_name, path, sizeof path)) return kCommFailed;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return kCommFailed;
    if (!isatty(fd)) {
        close(fd);
        return kCommFailed;
    }
    // Opened without waiting for the carrier; the open file is ours, so it stays non-blocking
    // for the output, and reads only ever follow a poll.
    attach(fd, 1, handle);
    return kCommOk;
}

int real_close(int16_t handle) {
    if (!known(handle)) return kCommFailed;
    flush_sending();
    // Not TCSADRAIN: a line that stopped taking output would hold the way out for ever.
    if (line.tty_saved) tcsetattr(line.fd, TCSANOW, &line.tty_modes);
    if (line.write_fd != line.fd) close(line.write_fd);
    if (line.owns_fd) close(line.fd);
    line.open = 0;
    return kCommOk;
}

int real_carrier(int16_t handle) {
    if (!known(handle)) return 0;
    before_input();
    if (line.carrier_lost) return 0;
    if (!line.serial) return 1;
    int status = 0;
    if (ioctl(line.fd, TIOCMGET, &status) != 0) return 0;
    return (status & TIOCM_CAR) ? 1 : 0;
}

int real_read_block(int16_t handle, char* buf, int max, int16_t* count) {
    *count = 0;
    if (!known(handle)) return kCommFailed;
    before_input();
    int n = 0;
    uint8_t c;
    while (n < max && line.received.pop(&c)) buf[n++] = static_cast<char>(c);
    *count = static_cast<int16_t>(n);
    return kCommOk;
}

int real_read_char(int16_t handle) {
    uint8_t c;
    if (!known(handle) || !line.received.pop(&c)) return kCommNoChar;
    return c;
}

int real_peek(int16_t handle) {
    if (!known(handle)) return kCommNoChar;
    before_input();
    uint8_t c;
    return line.received.peek(&c) ? c : kCommNoChar;
}

int real_write_char(int16_t handle, int c) {
    if (!known(handle) || line.carrier_lost) return kCommFailed;
    if (line.output_dropped) return kCommOk;
    uint8_t encoded[2];
    size_t n = line.telnet ? telnet_encode(static_cast<uint8_t>(c), encoded)
                           : (encoded[0] = static_cast<uint8_t>(c), 1);
    for (size_t i = 0; i < n; i++) queue_byte(encoded[i]);
    return kCommOk;
}

int real_set_option(int16_t, int) {
    return kCommOk;
}

int real_wait_descriptor(int16_t handle, int* must_look) {
    *must_look = 0;
    if (!known(handle)) return -1;
    *must_look = line.serial;
    return line.fd;
}

bool same_file(int fd_a, int fd_b) {
    struct stat a;
    struct stat b;
    if (fstat(fd_a, &a) != 0 || fstat(fd_b, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

const CommOps kRealComm = {
    real_open_by_name, real_close, real_open_by_number, real_carrier,    real_read_block,
    real_read_char,    real_peek,  real_write_char,     real_set_option, real_wait_descriptor};

CommOps comm = kRealComm;

void (*comm_output_stalled)() = nullptr;

int comm_telnet_offer = 1;

int comm_write_bytes(int16_t handle, const uint8_t* bytes, size_t length) {
    if (!known(handle) || line.carrier_lost) return kCommFailed;
    if (line.telnet) {
        for (size_t i = 0; i < length; i++) real_write_char(handle, bytes[i]);
        return line.carrier_lost ? kCommFailed : kCommOk;
    }
    while (length > 0 && !line.output_dropped && !line.carrier_lost) {
        if (line.send_count == kSendCapacity) flush_sending();
        size_t room = kSendCapacity - line.send_count;
        size_t n = length < room ? length : room;
        memcpy(line.sending + line.send_count, bytes, n);
        line.send_count += n;
        bytes += n;
        length -= n;
    }
    return line.carrier_lost ? kCommFailed : kCommOk;
}

int comm_line_lost() {
    return line.carrier_lost;
}

void comm_drop_output() {
    line.output_dropped = 1;
    line.send_count = 0;
}

void comm_end_output() {
    if (line.open && !line.carrier_lost && !line.output_dropped) flush_sending();
    comm_drop_output();
}

int comm_device_path(const char* device_name, char* path, int capacity) {
    if (strncmp(device_name, "com", 3) != 0 || device_name[3] < '1' || device_name[3] > '9') {
        return 0;
    }
    char* end = nullptr;
    long number = strtol(device_name + 3, &end, 10);
    if (*end != '\0' || number < 1 || number > 9999) return 0;
    int n = snprintf(path, static_cast<size_t>(capacity), "%s%ld", kSerialDevicePrefix, number - 1);
    return (n > 0 && n < capacity) ? 1 : 0;
}

int comm_line_is_stdio(int16_t handle) {
    if (!known(handle)) return 0;
    return (same_file(line.fd, STDIN_FILENO) || same_file(line.fd, STDOUT_FILENO)) ? 1 : 0;
}

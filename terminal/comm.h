// Our own comm layer behind the operations the door expects of its comm library: open the
// caller's port by number or by device name, test the carrier, read characters without
// waiting, send characters, close.  The door reaches it through the table `comm`, so unit
// tests can put a scripted line in its place.
//
// Open by number n attaches the descriptor n - 1 that the host left open (a TCP or Unix
// socket, a tty or a pseudo-terminal).  Open by name "comN" opens /dev/ttyS(N-1), raw 8N1.
// A serial line reports its carrier from the modem's DCD line; any other line has carrier
// until the peer hangs up.  A TCP socket speaks telnet (see terminal/telnet.h): unless
// comm_telnet_offer is 0, the open queues the door's offer of character mode for the client.
// Invariants: a handle is never 0 once opened; operations on an unknown handle do nothing
// and report no carrier; output is buffered and flushed before every input operation and
// at close; no write to the line blocks (see comm_output_stalled).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kCommOk = 0;
constexpr int kCommFailed = 1;
constexpr int kCommNoChar = -1;  // peek: nothing received

struct CommOps {
    // Ordinal 1: open the device "comN"; stores the handle.  kCommOk or kCommFailed.
    int (*open_by_name)(const char* device_name, int16_t* handle, int in_size, int out_size);
    // Ordinal 2: close the port (also restores a tty's modes).
    int (*close)(int16_t handle);
    // Ordinal 3: attach port number n (descriptor n - 1).  kCommOk or kCommFailed.
    int (*open_by_number)(int number, int16_t* handle, int in_size, int out_size);
    // Ordinal 4: non-zero while the carrier is present.
    int (*carrier)(int16_t handle);
    // Ordinal 6: copies at most `max` received characters without waiting; stores how many.
    int (*read_block)(int16_t handle, char* buf, int max, int16_t* count);
    // Ordinal 7: the next received character (only after peek reported one).
    int (*read_char)(int16_t handle);
    // Ordinal 8: kCommNoChar when nothing is waiting, any other value when a character is.
    int (*peek)(int16_t handle);
    // Ordinal 9: sends one character.
    int (*write_char)(int16_t handle, int c);
    // Ordinal 15: a setting the door passes once after opening; accepted and ignored.
    int (*set_option)(int16_t handle, int value);
    // For the door's one wait: the descriptor that turns readable when a character or a
    // hang-up arrives, or -1 when the line has none.  *must_look becomes 1 when the line cannot
    // report a hang-up by itself (a serial line's DCD), so the carrier must be looked at on a
    // timer; 0 otherwise.
    int (*wait_descriptor)(int16_t handle, int* must_look);
};

// The table the terminal calls; starts as the real layer.
extern CommOps comm;
extern const CommOps kRealComm;

// 1 (the default): opening a TCP line queues the telnet offer (WILL ECHO, WILL and DO
// SUPPRESS-GO-AHEAD); 0 when the host has negotiated with the client itself.  Set before
// the open.
extern int comm_telnet_offer;

// The real layer's write_char for many bytes at once (the same bytes on the line, telnet's
// doubled IAC included), for callers that know `comm` is the real layer.
int comm_write_bytes(int16_t handle, const uint8_t* bytes, size_t length);

// Called by the real layer after each short wait (a tenth of a second) in which a full line
// took no output.  The door checks its time limit and inactivity rule there and may end the
// call (after comm_drop_output); when it returns, the wait goes on, up to the carrier rule:
// a line that takes nothing for a minute has lost its carrier.  Null: the carrier rule only.
extern void (*comm_output_stalled)();

// Gives up on the line's output: what is queued is dropped, nothing more is sent and no
// write waits from now on (so that the way out cannot be held by a line that takes nothing).
void comm_drop_output();

// Sends what is queued (as far as the line takes it without a stall), then gives up on the
// output as comm_drop_output does: the call is over and nothing after its last message goes.
void comm_end_output();

// 1 once the real line has seen its peer hang up or fail (a write or read that failed), with
// no I/O: a check a listing can make after every bulletin without flushing what it gathered.
int comm_line_lost();

// The device path for a name "comN" (N from 1), or 0 when the name is not of that form.
// Writes at most `capacity` bytes.
int comm_device_path(const char* device_name, char* path, int capacity);

// 1 when the attached line is the same file as standard input or standard output, so the
// local copy of the output and the local keyboard must be off.  0 when no line is open.
int comm_line_is_stdio(int16_t handle);

// One scripted world for the door's in-process tests and fuzz targets: a line (what the door
// sends, what the caller has typed, the carrier), a local console (its screen and keys) and a
// clock that only moves when a test moves it.  DoorWorldGuard installs the world behind the
// door's comm, console and clock seams, resets the door's settings and terminal, and puts the
// real layers back when it goes, so that no test leaves a seam or a key behind for the next.
// A fuzz target installs the world once (install_door_world) and starts every input with
// fresh_door; its options make the caller hang up once everything was typed and send line by
// line, and keep the door's output to a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>

#include "base/clock.h"
#include "settings/settings.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/terminal.h"
#include "tests/support/test_env.h"

namespace door_world {

struct DoorWorld {
    std::string line_out;     // bytes sent to the line
    std::string screen;       // bytes written to the local screen
    std::deque<int> line_in;  // characters waiting on the line
    std::deque<int> keys;     // local keys waiting
    bool carrier = true;
    bool keyboard_ended = false;
    int comm_calls = 0;       // every COMM operation counts
    std::string opened_name;  // open by name: the device name
    int opened_number = -1;   // open by number: the number
    int open_result = kCommOk;
    int option_value = -1;
    time_t now = 1000000;
    int slept_ms = 0;
    int sleeps = 0;
    // Characters that reach the line during the door's next pause (the rest of a sequence
    // that came in two pieces).
    std::deque<int> line_after_pause;
    // Options, off in a fresh world.
    bool hang_up_when_typed_out = false;  // once the line has nothing more, the carrier drops
    void (*on_hang_up)() = nullptr;       // called as it drops (a fuzz target jumps out there)
    bool batch_ends_at_return = false;    // a batch from the line ends after a CR, as a client
                                          // sending line by line has it
    int repeat_key = -1;                  // once the local keys ran out: this key for ever
    bool keep_output = true;              // false: line_out and screen are only counted
    uint64_t line_out_limit = 0;          // past this many bytes sent the door talks without
                                          // end: abort (0: no limit)
    FILE* screen_copy = nullptr;          // the local screen is also written here
    uint64_t line_sent = 0;               // bytes sent to the line
    uint64_t screen_bytes = 0;            // bytes written to the local screen
};

inline DoorWorld world;

inline int f_open_by_name(const char* name, int16_t* handle, int, int) {
    world.comm_calls++;
    world.opened_name = name;
    if (world.open_result == kCommOk) *handle = 7;
    return world.open_result;
}
inline int f_close(int16_t) {
    return world.comm_calls++, kCommOk;
}
inline int f_open_by_number(int number, int16_t* handle, int, int) {
    world.comm_calls++;
    world.opened_number = number;
    if (world.open_result == kCommOk) *handle = 7;
    return world.open_result;
}
// True when the line has nothing more to give; a caller who hangs up once typed out does so.
inline bool line_typed_out() {
    if (!world.line_in.empty() || !world.line_after_pause.empty()) return false;
    if (world.hang_up_when_typed_out && world.carrier) {
        if (world.on_hang_up) world.on_hang_up();
        world.carrier = false;
    }
    return true;
}
inline int f_carrier(int16_t) {
    world.comm_calls++;
    line_typed_out();
    return world.carrier ? 1 : 0;
}
inline int f_read_block(int16_t, char* buf, int max, int16_t* count) {
    world.comm_calls++;
    int n = 0;
    while (n < max && !world.line_in.empty()) {
        buf[n++] = static_cast<char>(world.line_in.front());
        world.line_in.pop_front();
        if (world.batch_ends_at_return && buf[n - 1] == '\r') break;
    }
    *count = static_cast<int16_t>(n);
    return kCommOk;
}
// The terminal reads only after a peek found a character; one read past the script is the
// caller gone.
inline int f_read_char(int16_t) {
    world.comm_calls++;
    if (line_typed_out()) return kCommNoChar;
    int c = world.line_in.front();
    world.line_in.pop_front();
    return c;
}
inline int f_peek(int16_t) {
    world.comm_calls++;
    return world.line_in.empty() ? kCommNoChar : world.line_in.front();
}
inline int f_write_char(int16_t, int c) {
    world.comm_calls++;
    if (++world.line_sent > world.line_out_limit && world.line_out_limit > 0) abort();
    if (world.keep_output) world.line_out += static_cast<char>(c);
    return kCommOk;
}
inline int f_set_option(int16_t, int value) {
    world.comm_calls++;
    world.option_value = value;
    return kCommOk;
}
// A scripted line has no descriptor: the door's wait looks again through the fake sleep.
inline int f_wait_descriptor(int16_t, int* must_look) {
    *must_look = 1;
    return -1;
}

inline int k_waiting() {
    return (!world.keys.empty() || world.repeat_key >= 0) ? 1 : 0;
}
inline int k_read() {
    if (world.keys.empty()) return world.repeat_key >= 0 ? world.repeat_key : kConsoleNoKey;
    int k = world.keys.front();
    world.keys.pop_front();
    return k;
}
inline int k_ended() {
    return (world.keyboard_ended && world.keys.empty()) ? 1 : 0;
}
inline void k_write(const char* bytes, size_t length) {
    world.screen_bytes += length;
    if (world.keep_output) world.screen.append(bytes, length);
    if (world.screen_copy) fwrite(bytes, 1, length, world.screen_copy);
}
inline void k_flush() {}
inline int k_wait_descriptor() {
    return -1;
}

inline time_t fake_now() {
    return world.now;
}
inline void fake_sleep(int ms) {
    world.slept_ms += ms;
    world.sleeps++;
    world.line_in.insert(world.line_in.end(), world.line_after_pause.begin(),
                         world.line_after_pause.end());
    world.line_after_pause.clear();
}

// A fresh world, fresh settings and a fresh terminal: no key of an earlier test waits anywhere.
inline void fresh_door() {
    world = DoorWorld();
    reset_door_settings();
    terminal = TerminalState();
}

// The world behind the door's seams.
inline void install_door_world() {
    comm = CommOps{f_open_by_name, f_close, f_open_by_number, f_carrier,    f_read_block,
                   f_read_char,    f_peek,  f_write_char,     f_set_option, f_wait_descriptor};
    console = ConsoleOps{k_waiting, k_read, k_ended, k_write, k_flush, k_wait_descriptor};
    kovtest::fake_env().now = fake_now;
    kovtest::fake_env().sleep_ms = fake_sleep;
}

// The real layers again.
inline void remove_door_world() {
    comm = kRealComm;
    console = kRealConsole;
    kovtest::use_real_env();
}

struct DoorWorldGuard {
    DoorWorldGuard() {
        install_door_world();
        fresh_door();
    }
    ~DoorWorldGuard() { remove_door_world(); }
    DoorWorldGuard(const DoorWorldGuard&) = delete;
    DoorWorldGuard& operator=(const DoorWorldGuard&) = delete;
};

}  // namespace door_world

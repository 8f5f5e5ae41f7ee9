// One scripted world for the door's in-process tests: a line (what the door sends, what the
// caller has typed, the carrier), a local console (its screen and keys) and a clock that only
// moves when a test moves it.  DoorWorldGuard installs the world behind the door's comm,
// console and clock seams, resets the door's settings and terminal, and puts the real layers
// back when it goes, so that no test leaves a seam or a key behind for the next.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <string>

#include "base/clock.h"
#include "door/comm.h"
#include "door/console.h"
#include "door/settings.h"
#include "door/terminal.h"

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
inline int f_carrier(int16_t) {
    return world.comm_calls++, world.carrier ? 1 : 0;
}
inline int f_read_block(int16_t, char* buf, int max, int16_t* count) {
    world.comm_calls++;
    int n = 0;
    while (n < max && !world.line_in.empty()) {
        buf[n++] = static_cast<char>(world.line_in.front());
        world.line_in.pop_front();
    }
    *count = static_cast<int16_t>(n);
    return kCommOk;
}
inline int f_read_char(int16_t) {
    world.comm_calls++;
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
    world.line_out += static_cast<char>(c);
    return kCommOk;
}
inline int f_set_option(int16_t, int value) {
    world.comm_calls++;
    world.option_value = value;
    return kCommOk;
}

inline int k_waiting() {
    return world.keys.empty() ? 0 : 1;
}
inline int k_read() {
    if (world.keys.empty()) return kConsoleNoKey;
    int k = world.keys.front();
    world.keys.pop_front();
    return k;
}
inline int k_ended() {
    return (world.keyboard_ended && world.keys.empty()) ? 1 : 0;
}
inline void k_write(const char* bytes, size_t length) {
    world.screen.append(bytes, length);
}
inline void k_flush() {}

inline time_t fake_now() {
    return world.now;
}
inline void fake_sleep(int ms) {
    world.slept_ms += ms;
    world.sleeps++;
}

// A fresh world, fresh settings and a fresh terminal: no key of an earlier test waits anywhere.
inline void fresh_door() {
    world = DoorWorld();
    reset_door_settings();
    terminal = TerminalState();
}

struct DoorWorldGuard {
    DoorWorldGuard() {
        comm = CommOps{f_open_by_name, f_close, f_open_by_number, f_carrier,   f_read_block,
                       f_read_char,    f_peek,  f_write_char,     f_set_option};
        console = ConsoleOps{k_waiting, k_read, k_ended, k_write, k_flush};
        clock_now_hook = fake_now;
        clock_sleep_hook = fake_sleep;
        fresh_door();
    }
    ~DoorWorldGuard() {
        comm = kRealComm;
        console = kRealConsole;
        clock_now_hook = nullptr;
        clock_sleep_hook = nullptr;
    }
    DoorWorldGuard(const DoorWorldGuard&) = delete;
    DoorWorldGuard& operator=(const DoorWorldGuard&) = delete;
};

}  // namespace door_world

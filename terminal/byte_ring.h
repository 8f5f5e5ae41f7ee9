// The door's one ring of bytes: the line's received characters (terminal/comm.cpp), the keys
// waiting in the terminal (terminal/terminal.cpp) and the local console's decoded keys
// (terminal/console.cpp) all queue in it.  A full ring takes nothing more and never overwrites a
// byte: no typing speed a line delivers fills it.
#pragma once

#include <cstddef>
#include <cstdint>

template <size_t Capacity>
struct ByteRing {
    uint8_t bytes[Capacity];
    size_t head = 0;   // index of the oldest byte
    size_t count = 0;  // bytes waiting

    bool full() const { return count == Capacity; }
    size_t room() const { return Capacity - count; }
    // Appends; false when the ring is full.
    bool push(uint8_t b) {
        if (full()) return false;
        bytes[(head + count) % Capacity] = b;
        count++;
        return true;
    }
    // The oldest byte, without taking it; false when empty.
    bool peek(uint8_t* b) const {
        if (count == 0) return false;
        *b = bytes[head];
        return true;
    }
    // Takes the oldest byte; false when empty.
    bool pop(uint8_t* b) {
        if (!peek(b)) return false;
        head = (head + 1) % Capacity;
        count--;
        return true;
    }
};

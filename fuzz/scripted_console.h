// A local console for the door's targets: keys from a script, the screen
// counted and thrown away.  When the script has run out, the next key
// either repeats a fixed key for ever (a caller who keeps pressing it) or
// is silent, as a keyboard nobody touches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "door/console.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {

struct ConsoleScript {
    const uint8_t* keys = nullptr;
    size_t length = 0;
    size_t next = 0;
    int repeat_key = -1;  // after the script: this key for ever, or -1 to escape
    uint64_t screen_bytes = 0;
};

extern ConsoleScript console_script;

inline int script_key_waiting() {
    const ConsoleScript& s = console_script;
    return s.next < s.length || s.repeat_key >= 0;
}

inline int script_read_key() {
    ConsoleScript& s = console_script;
    if (s.next < s.length) return s.keys[s.next++];
    return s.repeat_key >= 0 ? s.repeat_key : kConsoleNoKey;
}

inline int script_ended() {
    return 0;
}

// FUZZ_SHOW_SCREEN=1 shows the local screen on standard error, to see what
// an input does.
inline void script_write(const char* bytes, size_t length) {
    console_script.screen_bytes += length;
    static const bool show = getenv("FUZZ_SHOW_SCREEN") != nullptr;
    if (show) fwrite(bytes, 1, length, stderr);
}

inline void script_flush() {}

inline ConsoleOps scripted_console() {
    return ConsoleOps{script_key_waiting, script_read_key, script_ended, script_write,
                      script_flush};
}

}  // namespace fuzz

#define FUZZ_DEFINE_CONSOLE_SCRIPT() fuzz::ConsoleScript fuzz::console_script

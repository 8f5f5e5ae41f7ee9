// Our own local console: standard input is the sysop's keyboard, standard output the local
// screen.  A keyboard on a terminal runs raw and without echo, and its modes are restored on
// every way out.  Cursor and function keys that arrive as ESC sequences are handed over in
// the PC form, 0 then the scan code (the sequences and their keys are the input filter's,
// terminal/input_filter.h); a lone ESC is a key of its own after a short wait.
// The terminal reaches the console through the table `console`, so unit tests can script
// the keys and capture the screen.
#pragma once

#include <cstddef>

constexpr int kConsoleNoKey = -1;       // key_waiting/read_key: nothing (more) to read
constexpr int kConsoleEscWaitMs = 250;  // how long a lone ESC waits for the rest of a sequence

struct ConsoleOps {
    // 1 when a key can be read at once.
    int (*key_waiting)();
    // The next key without echo; blocks until one comes.  kConsoleNoKey once the keyboard
    // has ended (end of input, the terminal gone).
    int (*read_key)();
    // 1 once the keyboard has ended for good.
    int (*ended)();
    // Writes bytes to the local screen (buffered; flushed by flush and before reads).
    void (*write)(const char* bytes, size_t length);
    void (*flush)();
    // For the door's one wait: the descriptor that turns readable when a key arrives, or -1
    // when the keyboard has none (or has ended).  Keys already decoded are key_waiting's.
    int (*wait_descriptor)();
};

extern ConsoleOps console;
extern const ConsoleOps kRealConsole;

// Puts a terminal keyboard into raw mode and registers the restore with atexit.  Harmless
// when standard input is no terminal.
void console_open();

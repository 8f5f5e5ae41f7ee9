// Single keys at the door's menus and prompts (main menu, reading order, reading prompt,
// More, the kill question, the editor's menus): each goes through the caller's input filter,
// so a cursor or function key is one key that matches no letter, whether it came from the
// caller as an ESC sequence or from the local keyboard as NUL and a scan code.  The end of the
// call comes back from every reader here as its key code (below kKeyNone), matching nothing.
//
// The prompt being answered is kept (text and colours) only from show_prompt to the key that
// answers it: a warning during line entry or at a question printed some other way shows no
// stale prompt.
#include <cstdio>

#include "terminal/caller_wait.h"
#include "terminal/input_filter.h"
#include "terminal/terminal.h"

namespace {

constexpr size_t kPromptCapacity = 128;

struct PromptMemory {
    char text[kPromptCapacity];  // the prompt as printed
    int colour;                  // its colour
    int colour_after;            // the colour set after it, -1 for none
    int open;                    // 1 from show_prompt (or keep_prompt) to the answering key
};

PromptMemory prompt_memory;

void print_prompt() {
    set_colour(prompt_memory.colour);
    door_puts(prompt_memory.text);
    if (prompt_memory.colour_after >= 0) set_colour(prompt_memory.colour_after);
}

constexpr int kByteMask = 0xFF;

// The rest of an escape sequence arrives with its ESC, or soon after it in another piece of
// the line's stream: it is waited for up to kSequenceGraceMs, measured by the wait itself,
// however busy the machine.  What so far can only be the start of a cursor-position report
// (ESC [ 5 ;) is waited for longer: a key sends its sequence whole, but a terminal's answer
// that comes late may come in pieces, and its rest must not be taken for keys.  A sequence
// from the line is waited for on the line alone (a local key waits for its end).  kKeyNone
// once the grace is over, or the call's end.
int next_sequence_byte() {
    int grace =
        input_filter_may_be_report(&terminal.input_filter) ? kReportGraceMs : kSequenceGraceMs;
    WaitOn on = terminal.key_from_line ? WaitOn::kLineOnly : WaitOn::kLineAndKeyboard;
    int waited = 0;
    for (;;) {
        int c = poll_key();
        if (c < kKeyNone) return c;
        if (c >= kKeyLocalExtended) return c;
        if (c != kKeyNone) return c & kByteMask;
        if (waited >= grace) return kKeyNone;
        waited += caller_wait(-1, grace - waited, on);
    }
}

// One key as it came through the caller's input filter: a local extended key (NUL and its
// scan code, taken together from the keyboard) is one KEY_SEQUENCE; KEY_DROPPED while a
// sequence is still coming or for a byte the filter drops.
int filter_key(int c) {
    if (c >= kKeyLocalExtended) {
        // It cannot belong to a sequence from the line: one that was coming ends unfinished.
        input_filter_idle(&terminal.input_filter);
        return KEY_SEQUENCE;
    }
    return input_filter_step(&terminal.input_filter, static_cast<unsigned char>(c & kByteMask));
}

// A sequence not yet ended is read on until it ends, breaks, or its grace is over; a byte that
// breaks it is the next key, taken on its own.  The end of the call is handed back as it is.
int finish_sequence(int key) {
    InputFilter* filter = &terminal.input_filter;
    while (key == KEY_DROPPED && input_filter_pending(filter)) {
        int c = next_sequence_byte();
        if (c < kKeyNone) return c;
        if (c == kKeyNone) return input_filter_idle(filter);
        key = filter_key(c);
    }
    return key;
}

int read_prompt_key() {
    for (;;) {
        int c = get_key();
        if (c < kKeyNone) return c;
        int key = finish_sequence(filter_key(c));
        if (key != KEY_DROPPED) return key;
    }
}

}  // namespace

void remember_prompt(int colour, const char* text, int colour_after) {
    snprintf(prompt_memory.text, sizeof prompt_memory.text, "%s", text);
    prompt_memory.colour = colour;
    prompt_memory.colour_after = colour_after;
    prompt_memory.open = 1;
}

void show_prompt(int colour, const char* text, int colour_after) {
    remember_prompt(colour, text, colour_after);
    print_prompt();
}

void keep_prompt() {
    if (prompt_memory.text[0] != '\0') prompt_memory.open = 1;
}

void reshow_prompt() {
    if (prompt_memory.open) print_prompt();
}

void end_prompt() {
    prompt_memory.open = 0;
}

int poll_filtered_key() {
    for (;;) {
        int c = poll_key();
        if (c <= kKeyNone) return c;
        int key = finish_sequence(filter_key(c));
        if (key != KEY_DROPPED) return key;
    }
}

int get_prompt_key() {
    int key = read_prompt_key();
    end_prompt();
    return key;
}

int get_menu_key() {
    int c = get_prompt_key();
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

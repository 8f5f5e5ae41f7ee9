// Single keys at the door's menus and prompts (main menu, reading order, reading prompt,
// More, the kill question, the editor's menus): each goes through the caller's input filter,
// so a cursor or function key is one key that matches no letter, whether it came from the
// caller as an ESC sequence or from the local keyboard as NUL and a scan code.
//
// The prompt being answered is kept (text and colours) only from show_prompt to the key that
// answers it: a warning during line entry or at a question printed some other way shows no
// stale prompt.
#include <cstdio>

#include "base/clock.h"
#include "door/input_filter.h"
#include "door/terminal.h"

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
constexpr int kSequenceGraceMs = 10;     // wait for the rest of an escape sequence, per try
constexpr int kSequenceGraceTries = 10;  // so at most about 100 ms

// The rest of an escape sequence arrives with its ESC; give it a moment before taking what
// came as complete.
int next_sequence_byte() {
    for (int tries = 0; tries < kSequenceGraceTries; ++tries) {
        int c = poll_key();
        if (c == kKeyCarrierLost) return c;
        if (c != kKeyNone) return c & kByteMask;
        clock_sleep_ms(kSequenceGraceMs);
    }
    return kKeyNone;
}

int finish_sequence(int key) {
    InputFilter* filter = &terminal.input_filter;
    while (key == KEY_DROPPED && input_filter_pending(filter)) {
        int c = next_sequence_byte();
        if (c < 0) return input_filter_idle(filter);
        key = input_filter_step(filter, static_cast<unsigned char>(c));
    }
    return key;
}

// One key as it came (from get_key or poll_key) through the caller's input filter: a local
// extended key (NUL and its scan code) is one KEY_SEQUENCE; KEY_DROPPED while a sequence is
// still coming or for a byte the filter drops.
int filter_key(int c) {
    c &= kByteMask;
    if (c == 0 && !input_filter_pending(&terminal.input_filter)) {
        get_key_raw();  // the scan code of a local extended key
        return KEY_SEQUENCE;
    }
    return input_filter_step(&terminal.input_filter, static_cast<unsigned char>(c));
}

int read_prompt_key() {
    for (;;) {
        int key = finish_sequence(filter_key(get_key()));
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
        if (c == kKeyNone || c == kKeyCarrierLost) return c;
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

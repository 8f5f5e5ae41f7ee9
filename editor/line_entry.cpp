// Line entry: the instructions and rulers, typing with echo and backspace, and the word wrap
// at 75 characters.
//
// Keys are taken as they come (poll_filtered_key); while none come the entry waits in the
// door's one wait, which wakes for the next key, a hang-up or a moment the time limit or the
// inactivity rule acts at, so the carrier and the time limit are watched while the caller
// types.  Once the call is over the entry ends at once, storing nothing more.  The line being typed
// lives in a buffer of its own until Enter or the wrap stores it; `pos` never exceeds kLineWidth.
// Control characters are never stored: a posted line must not carry terminal control sequences to
// other callers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_codes.h"
#include "base/line_list.h"
#include "editor/editor.h"
#include "settings/settings.h"
#include "terminal/caller_wait.h"
#include "terminal/terminal.h"

namespace {

constexpr int kColourRuler = 15;
constexpr int kColourInstructions = 14;
constexpr int kColourLineNumber = 3;
constexpr int kColourText = 7;
constexpr int kColourFull = 12;

constexpr unsigned char kRulerLeftCorner = 0xDA;   // code page 437 box corner, top left
constexpr unsigned char kRulerDash = 0xC4;         // code page 437 horizontal line
constexpr unsigned char kRulerRightCorner = 0xBF;  // code page 437 box corner, top right

// The line being typed and the number shown in its prompt.
struct Entry {
    char buffer[kEntryBufferSize];
    int pos;     // characters in buffer
    int number;  // line number shown in the current prompt
    int ended;   // 1 once Enter was pressed on an empty line, or the posting is full
    int full;    // 1 once the posting holds kMaxPostingLines: later keys are let go
};

void wipe_last_character() {
    door_printf("%c%c%c", KEY_BACKSPACE, KEY_SPACE, KEY_BACKSPACE);
}

// The highest position from 74 down to 1 holding a space or a hyphen, or kLineWidth for a hard
// break after the 75th character.
int find_break(const Entry &entry) {
    for (int k = kLineWidth - 1; k >= 1; --k) {
        if (entry.buffer[k] == ' ' || entry.buffer[k] == '-') return k;
    }
    return kLineWidth;
}

void start_next_line(Entry *entry) {
    entry->number++;
    show_line_number(entry->number);
}

// A posting holds no more lines than its header can count; the caller is told, and the line
// entry ends once the keys still coming have been let go.
bool posting_full(Entry *entry) {
    if (editor_state.line_total < kMaxPostingLines) return false;
    set_colour(kColourFull);
    door_printf("\r\nA bulletin holds at most %d lines: this one is full.\r\n", kMaxPostingLines);
    set_colour(kColourText);
    entry->full = 1;
    entry->ended = 1;
    return true;
}

// The characters after the break move to the next line: wiped here, echoed again there.  A
// space at the break is dropped; a hyphen stays at the end of the first line.
void wrap_line(Entry *entry) {
    int k = find_break(*entry);
    for (int i = 0; i < kLineWidth - 1 - k; ++i) wipe_last_character();
    door_puts("\r\n");
    int kept = k < kLineWidth && entry->buffer[k] == '-' ? k + 1 : k;
    store_line(kept, entry->buffer);
    editor_state.line_total++;
    entry->pos = 0;
    if (posting_full(entry)) return;
    start_next_line(entry);
    int carried = 0;
    for (int from = k + 1; from < kLineWidth; ++from) {
        entry->buffer[carried++] = entry->buffer[from];
        door_putc((unsigned char)entry->buffer[from]);
    }
    entry->pos = carried;
}

void end_line(Entry *entry) {
    if (entry->pos == 0) {
        entry->ended = 1;
        return;
    }
    door_putc(KEY_RETURN);
    door_putc(KEY_LINE_FEED);
    store_line(entry->pos, entry->buffer);
    editor_state.line_total++;
    entry->pos = 0;
    if (posting_full(entry)) return;
    start_next_line(entry);
}

void erase_character(Entry *entry) {
    if (entry->pos == 0) return;
    wipe_last_character();
    entry->pos--;
}

void type_character(Entry *entry, int c) {
    door_putc(c);
    entry->buffer[entry->pos++] = (char)c;
    if (entry->pos == kLineWidth) wrap_line(entry);
}

// One key through the caller's input filter (poll_filtered_key).
void take_entry_key(Entry *entry, int key) {
    if (key == KEY_SEQUENCE) return;
    if (key == KEY_BACKSPACE) {
        erase_character(entry);
    } else if (key == KEY_RETURN) {
        end_line(entry);
    } else if (key == KEY_TAB) {
        type_character(entry, KEY_SPACE);
    } else if (!is_control_byte(key)) {
        type_character(entry, key);
    }
}

// Carrier loss, the time limit and inactivity end the typing; the door ends once the editor
// has unwound.
int caller_gone() {
    return watch_call() != 0;
}

// Every key that has come, up to the empty line that ends the entry or a full posting: what
// follows waits for whoever reads keys next.  Returns whether any key came.
bool take_entry_keys(Entry *entry) {
    bool any = false;
    while (!entry->ended) {
        int key = poll_filtered_key();
        if (key <= kKeyNone) break;
        any = true;
        take_entry_key(entry, key);
    }
    return any;
}

// What is still being typed into a full posting is let go, so that a paste's rest does not
// reach the editor menu as commands; the entry ends once kKeyPauseMs pass without a key.
void let_go_of_typing() {
    int quiet_ms = 0;
    while (!caller_gone()) {
        int key = poll_key();
        if (key > kKeyNone) {
            quiet_ms = 0;
            continue;
        }
        if (key < kKeyNone || quiet_ms >= kKeyPauseMs) return;
        quiet_ms += caller_wait(-1, kKeyPauseMs - quiet_ms, WaitOn::kLineAndKeyboard);
    }
}

}  // namespace

void draw_ruler(int width) {
    set_colour(kColourRuler);
    int dashes = width > 2 ? width - 2 : 0;
    if (door_settings.colour_mode == 1) {
        door_putc(kRulerLeftCorner);
        for (int i = 0; i < dashes; ++i) door_putc(kRulerDash);
        door_putc(kRulerRightCorner);
        door_puts("\r\n");
        return;
    }
    door_puts(",");
    for (int i = 0; i < dashes; ++i) door_puts("-");
    door_puts(",\r\n");
}

void show_line_number(int number) {
    set_colour(kColourLineNumber);
    door_printf("%2d: ", number);
    set_colour(kColourText);
}

void show_instructions() {
    set_colour(kColourInstructions);
    door_puts("Type in your bulletin now.  Press ENTER at the beginning of a blank\r\n");
    door_puts("line to end your bulletin.  Press SPACE and then ENTER to insert a blank\r\n");
    door_puts("line in your bulletin.\r\n");
    door_puts("   ");
    draw_ruler(kInstructionRulerWidth);
}

void enter_lines(int first) {
    clear_screen();
    show_instructions();
    Entry entry;
    entry.pos = 0;
    entry.number = first;
    entry.ended = 0;
    entry.full = 0;
    if (!posting_full(&entry)) start_next_line(&entry);
    while (!entry.ended) {
        bool typed = take_entry_keys(&entry);
        if (caller_gone()) break;
        // A paste goes on at once; the wait is for a caller who is not typing.
        if (!typed) wait_for_caller(-1);
    }
    if (entry.full) let_go_of_typing();
    door_puts("\r\n\r\n");
}

void store_line(int length, const char *text) {
    LineNode *node = new_line_node();
    if (node == nullptr || set_line_text(node, text, length) != 1) {
        free(node);
        door_puts("\r\n Out of Memory!\r\n");
        exit(kExitUsage);
    }
    if (editor_state.insert_mode) {
        insert_line_before(node, editor_state.selected_line);
    } else {
        insert_line_after(node, line_list_tail());
    }
}

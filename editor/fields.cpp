// Short inputs of the editor: text fields (title, search and replacement text) and line
// numbers.
//
// Fields are read key by key as the keys come (poll_filtered_key), like line entry, waiting in
// the door's one wait while none come; the end of the call ends a field as no answer.  Line
// numbers, like the editor's menu keys, come from get_prompt_key.  Both go through the terminal's
// InputFilter: an escape sequence is one key and is never stored, and control characters other than
// tab never enter a field.
#include <cstdlib>

#include "editor/editor.h"
#include "terminal/terminal.h"

namespace {

constexpr int kBell = 7;
constexpr int kColourError = 12;
constexpr int kColourText = 7;

struct Field {
    char buffer[kEntryBufferSize];
    int count;  // characters collected
    int max;    // characters the caller may type
    int ended;  // 1 once Enter was pressed
};

void ring_bell() {
    door_printf("%c", kBell);
}

void wipe_last_character() {
    door_printf("%c%c%c", KEY_BACKSPACE, KEY_SPACE, KEY_BACKSPACE);
}

// One key through the caller's input filter (poll_filtered_key).
void take_field_key(Field *field, int key) {
    if (key == KEY_SEQUENCE) return;
    if (key == KEY_RETURN) {
        field->ended = 1;
    } else if (key == KEY_BACKSPACE) {
        if (field->count == 0) {
            ring_bell();
            return;
        }
        wipe_last_character();
        field->count--;
    } else if (key == KEY_TAB || !is_control_byte(key)) {
        if (field->count >= field->max) {
            ring_bell();
            return;
        }
        door_putc(key);
        field->buffer[field->count++] = (char)key;
    }
}

// Every key that has come, up to the Enter that ends the field: what follows it waits for
// whoever reads keys next.
void take_field_keys(Field *field) {
    while (!field->ended) {
        int key = poll_filtered_key();
        if (key <= kKeyNone) break;
        take_field_key(field, key);
    }
}

int caller_gone() {
    return watch_call() != 0;
}

int line_number_value(const char *digits, int count) {
    char text[kLineNumberDigits + 1];
    for (int i = 0; i < count; ++i) text[i] = digits[i];
    text[count] = '\0';
    return (int)strtol(text, nullptr, 10);
}

LineNode *node_at(int number) {
    LineNode *node = line_list_head();
    for (int i = 1; i < number && node != nullptr; ++i) node = node->next;
    return node;
}

}  // namespace

int read_field(char *buffer, int max) {
    Field field;
    field.count = 0;
    field.max = max < kEntryBufferSize ? max : kEntryBufferSize - 1;
    field.ended = 0;
    while (!field.ended) {
        take_field_keys(&field);
        if (caller_gone() || field.ended) break;
        wait_for_caller(-1);
    }
    // A field cut short by the end of the call is no answer.
    if (field.count == 0 || call_over() != 0) return 0;
    for (int i = 0; i < field.count; ++i) buffer[i] = field.buffer[i];
    buffer[field.count] = '\0';
    return 1;
}

int ask_line_number(const char *verb, int max) {
    door_puts("\r\n\r\n");
    door_printf("%s which line? ", verb);
    if (max > kLineNumberDigits) max = kLineNumberDigits;
    char digits[kLineNumberDigits];
    int count = 0;
    for (;;) {
        int key = get_prompt_key();
        if (key < kKeyNone) return 0;  // the call is over
        if (key == KEY_RETURN) break;
        if (key == KEY_SEQUENCE) continue;
        if (key == KEY_BACKSPACE) {
            if (count > 0) {
                wipe_last_character();
                count--;
            }
        } else if (count < max) {
            door_putc(key);
            digits[count++] = (char)key;
        }
    }
    if (count == 0) return 0;
    int number = line_number_value(digits, count);
    LineNode *node = number >= 1 && number <= editor_state.line_total ? node_at(number) : nullptr;
    if (node == nullptr) {
        set_colour(kColourError);
        door_puts("\r\nInvalid line number!\r\n");
        set_colour(kColourText);
        return 0;
    }
    editor_state.selected_line = node;
    return number;
}

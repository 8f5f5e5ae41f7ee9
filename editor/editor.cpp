// The editor's visit: title, line entry, then the editor menu and its commands (Save, Abort,
// List, Edit, Insert, Delete, Continue) until the text is saved or dropped.
//
// The list is empty whenever the editor returns: Save empties it after writing, Abort at once,
// and the end of the call (which the editor unwinds from without saving) as it returns.
// selected_line is only used right after the ask_line_number that set it, and is cleared when
// its node is released.
#include "editor/editor.h"

#include <cstring>

#include "base/line_list.h"
#include "editor/posting.h"
#include "terminal/terminal.h"

EditorState editor_state;

namespace {

constexpr int kColourMenu = 3;
constexpr int kColourSelect = 30;
constexpr int kColourText = 7;
constexpr int kColourAbort = 10;
constexpr int kColourError = 12;
constexpr int kColourExplain = 14;
constexpr int kColourRuler = 15;
constexpr int kRulerEnds = 2;  // the ruler's two corners around the replacement's room
constexpr char kMenuLetters[] = "SALEIDC";

int upper_case(int key) {
    return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

int is_menu_letter(int key) {
    return key > 0 && key < 256 && strchr(kMenuLetters, key) != nullptr;
}

void draw_editor_menu() {
    set_colour(kColourMenu);
    door_puts("\r\n\r\n[S]ave     [A]bort     [L]ist      [E]dit\r\n");
    door_puts("[I]nsert   [D]elete    [C]ontinue\r\n");
    door_puts("\r\n");
    show_prompt(kColourSelect, "Select: ", kColourText);
}

void show_numbered_line(int number, const char *text) {
    show_line_number(number);
    door_printf("%s\r\n", text);
}

// The new text of an edited line: the part before the first occurrence of the search text,
// the replacement, the part after it.  REQUIRES: the result fits in out_size.
void splice_line(const char *line, const char *found, int search_length, const char *replacement,
                 char *out) {
    size_t before = (size_t)(found - line);
    size_t added = strlen(replacement);
    memcpy(out, line, before);
    memcpy(out + before, replacement, added);
    strcpy(out + before + added, found + search_length);
}

void explain_replacement(const char *search, int room) {
    set_colour(kColourExplain);
    door_puts("\r\nType what you want to put into the line\r\n");
    door_printf("instead of '%s' \r\n\r\n", search);
    door_printf("You can put as many as %d characters", room);
    door_puts("\r\nhere.\r\n\r\n");
    set_colour(kColourRuler);
    door_puts("     ");
    draw_ruler(room + kRulerEnds);
    door_puts("New:  ");
    set_colour(kColourText);
}

// The edited line takes the old one's place: linked in before it, then the old one released.
void replace_selected_line(const char *text) {
    LineNode *old_line = editor_state.selected_line;
    editor_state.insert_mode = 1;
    store_line((int)strlen(text), text);
    editor_state.insert_mode = 0;
    editor_state.selected_line = old_line->prev;
    remove_line(old_line);
}

}  // namespace

void run_editor() {
    editor_state.insert_mode = 0;
    editor_state.line_total = 0;
    editor_state.selected_line = nullptr;
    if (ask_title() != 1) return;
    enter_lines(editor_state.line_total);
    while (call_over() == 0 && run_editor_command(show_editor_menu()) != 0) {
    }
    // The call ended in the editor: the text is dropped unsaved, as a hang-up always did.
    if (call_over() != 0) {
        free_all_lines();
        editor_state.selected_line = nullptr;
    }
}

int show_editor_menu() {
    for (;;) {
        draw_editor_menu();
        int key = upper_case(get_prompt_key());
        if (is_menu_letter(key)) return key;
        if (key < kKeyNone) return 0;  // the call is over: no command
    }
}

int run_editor_command(int letter) {
    switch (letter) {
        case 'S':
            if (stamp_bulletin() == 1) save_bulletin();
            return 0;
        case 'A':
            if (confirm_abort() != 1) return 1;
            free_all_lines();
            editor_state.selected_line = nullptr;
            return 0;
        case 'C':
            enter_lines(editor_state.line_total);
            return 1;
        case 'D':
            delete_line();
            return 1;
        case 'E':
            edit_line();
            return 1;
        case 'I':
            insert_lines();
            return 1;
        case 'L':
            list_lines();
            return 1;
        default:
            return 1;
    }
}

int confirm_abort() {
    set_colour(kColourAbort);
    door_puts("\r\nExit without saving Y/[N]?");
    set_colour(kColourText);
    remember_prompt(kColourAbort, "Exit without saving Y/[N]?", kColourText);
    return upper_case(get_prompt_key()) == 'Y';
}

void list_lines() {
    door_puts("\r\n");
    clear_screen();
    int number = 1;
    for (LineNode *node = line_list_head(); node != nullptr; node = node->next) {
        show_numbered_line(number++, node->text);
    }
}

void delete_line() {
    if (ask_line_number("Delete", kLineNumberDigits) == 0) return;
    remove_line(editor_state.selected_line);
    editor_state.selected_line = nullptr;
    editor_state.line_total--;
}

void insert_lines() {
    int number = ask_line_number("Insert text before", kLineNumberDigits);
    if (number == 0) return;
    editor_state.insert_mode = 1;
    enter_lines(number - 1);
    editor_state.insert_mode = 0;
}

void edit_line() {
    int number = ask_line_number("Edit", kLineNumberDigits);
    if (number == 0) return;
    const char *line = editor_state.selected_line->text;
    door_puts("\r\n");
    show_numbered_line(number, line);
    door_puts("\r\nReplace what? ");

    int line_length = (int)strlen(line);
    char search[kEntryBufferSize];
    if (read_field(search, line_length) != 1) return;
    const char *found = strstr(line, search);
    if (found == nullptr) {
        set_colour(kColourError);
        door_printf("\r\n\r\nCan't find '%s' in this line.", search);
        set_colour(kColourText);
        return;
    }

    int search_length = (int)strlen(search);
    int room = search_length - line_length + kEditedLineMax;
    explain_replacement(search, room);
    char replacement[kEntryBufferSize] = "";
    read_field(replacement, room);
    door_puts("\r\n");

    char edited[kEntryBufferSize * 2];
    splice_line(line, found, search_length, replacement, edited);
    replace_selected_line(edited);
    door_puts("\r\n");
    show_numbered_line(number, edited);
}

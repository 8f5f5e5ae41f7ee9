// The main menu: one line of three choices, drawn afresh (screen cleared) each time it is
// shown, and the reading-order question before a reading.
#include "reader/main_menu.h"

#include "editor/editor.h"
#include "reader/bulletin_list.h"
#include "reader/new_bulletins.h"
#include "reader/reader.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace {

constexpr int kColourMenuText = 7;
constexpr int kColourMenuLetter = 11;
constexpr int kColourSelect = 30;
constexpr char kOrderQuestion[] = "Read in reverse-order(latest first)? [Y/n]";
constexpr int kColourQuestion = 10;

// The bracket opened before a letter is closed by that choice's rest, which also opens the next
// one, so a choice can be left out without unbalancing the line; the last rest opens none.
void show_choice(const char* letter, const char* rest) {
    set_colour(kColourMenuLetter);
    door_printf("%s", letter);
    set_colour(kColourMenuText);
    door_printf("%s", rest);
}

// [T]itles and [F]ind after the reading choices; with [N]ew too the line would pass 80
// columns, so [E]nter and [Q]uit go to a line of their own.
void show_list_choices(int second_line) {
    show_choice("T", "]itles     [");
    show_choice("F", second_line ? "]ind\r\n[" : "]ind     [");
}

void draw_main_menu() {
    clear_screen();
    door_printf("\r\n%s\r\n\r\n", door_settings.banner);
    show_new_bulletins_line();
    set_colour(kColourMenuText);
    door_printf("\r\n[");
    show_choice("R", "]ead bulletins     [");
    if (new_bulletins_on()) show_choice("N", "]ew bulletins     [");
    if (titles_on()) show_list_choices(new_bulletins_on());
    show_choice("E", "]nter a bulletin     [");
    show_choice("Q", "]uit\r\n");
    door_printf("\r\n");
    show_prompt(kColourSelect, "Select: ", kColourMenuText);
}

}  // namespace

int show_main_menu() {
    for (;;) {
        draw_main_menu();
        int key = get_menu_key();
        if (key < kKeyNone) return 'Q';  // the call is over: the door ends as after Q
        local_screen_puts("\r\n");
        if (key == 'R' || key == 'E' || key == 'Q') return key;
        if (key == 'N' && new_bulletins_on()) return key;
        if ((key == 'T' || key == 'F') && titles_on()) return key;
    }
}

int run_menu_choice(int choice) {
    if (call_over() != 0) return 0;
    switch (choice) {
        case 'E':
            run_editor();
            return 1;
        case 'R':
            ask_reading_order();
            return 1;
        case 'N':
            clear_screen();
            read_new_bulletins();
            return 1;
        case 'T':
            list_titles();
            return 1;
        case 'F':
            find_bulletins();
            return 1;
        case 'Q':
            return 0;
        default:
            return 1;
    }
}

void ask_reading_order() {
    set_colour(kColourQuestion);
    door_printf("\r\n%s", kOrderQuestion);
    set_colour(kColourMenuText);
    remember_prompt(kColourQuestion, kOrderQuestion, kColourMenuText);
    int key = get_menu_key();
    if (key < kKeyNone) return;
    clear_screen();
    read_bulletins(key == 'N' ? 0 : 1);
}

// The line editor: title, text entry with echo and word wrap, the editing commands, and the
// hand-over to posting (editor/posting.h) or the drop of the text.
//
// The lines live in the program's LineList (base/line_list.h).  `editor_state` is the
// editor's program-wide state; `line_total` always equals the number of nodes in the list
// while a bulletin is composed.  Every key from the caller goes through the terminal's one
// InputFilter (terminal.input_filter), so a CR LF or an escape sequence split between two
// reads, or between a menu and the editor, is still recognised.
#pragma once

#include <cstdint>

#include "base/line_list.h"
#include "terminal/input_filter.h"

constexpr int kLineWidth = 75;        // a typed line wraps when it reaches this many characters
constexpr int kEditedLineMax = 74;    // a line changed by Edit holds at most this many
constexpr int kEntryBufferSize = 80;  // line entry's and read_field's buffers
constexpr int kLineNumberDigits = 3;  // digits typed for a line number, so lines 1 to 999
constexpr int kInstructionRulerWidth = 76;
constexpr int kMaxPostingLines = INT16_MAX;  // the header's signed 16-bit line count

struct EditorState {
    int16_t line_total;       // lines of the bulletin being composed
    LineNode *selected_line;  // the node chosen by the last valid ask_line_number
    int insert_mode;          // 1: store_line links new lines in before selected_line
};

extern EditorState editor_state;

// The whole editor, from the title to saving or dropping the text.
void run_editor();

// Line entry; `first` is the number of lines before the first line to be typed.
void enter_lines(int first);
// Puts one line into the list: before selected_line in insert mode, else at the end.  Ends
// the door with exit code 255 when memory runs out.
void store_line(int length, const char *text);

// Reads one short text of at most max characters (max < kEntryBufferSize) with echo.  Returns
// 1 and fills buffer (NUL-terminated) when a character was typed, else 0, buffer untouched.
int read_field(char *buffer, int max);
// Asks "<verb> which line? "; returns the number and sets selected_line, or 0.
int ask_line_number(const char *verb, int max);

void draw_ruler(int width);
void show_line_number(int number);
void show_instructions();

// The editor menu: returns S, A, L, E, I, D or C.
int show_editor_menu();
// Carries out a command letter; 0 when the editor is to be left, else 1.
int run_editor_command(int letter);

void list_lines();
void insert_lines();
void delete_line();
void edit_line();
int confirm_abort();

// How start-up fills the door's settings (settings/settings.h, settings/last_read_setting.h):
// the command line, the display file's extension and the banner by the caller's colour
// preference, the caller's name, the `lastread` line of kov.ctl, and the usage screen that
// every start-up error shows.  The settings themselves live below the terminal, the reader
// and the editor, which read them; what writes them is the door's own, on top.
#pragma once

#include <cstddef>

// The two banners; the usage screen always uses the plain one.
extern const char kColourBanner[];
extern const char kPlainBanner[];

// Reads the options into the settings and builds the file names (the display file without
// its extension).  Any error ends the program through usage_exit.
void parse_command_line(int argc, char** argv);

// Appends ".gbs" or ".bbs" to no_new_file_name by colour_mode and copies the matching banner
// into `banner`.  Runs once the caller's colour preference is known.
void complete_display_name();
void choose_banner();
// The banner line of the usage screen and the blank line after it, and the part of the screen
// below the banner and the message (door/usage_text.cpp).
void print_door_banner();
void print_door_usage_text();
// Appends to caller_name the characters of text[0..length) (up to a NUL) that are not control
// characters, cut to the field; `used` is how much of the field is filled.  The name reaches
// other callers' screens as a bulletin's author, so no terminal control passes through it.
// Returns the new length.
size_t append_caller_name(size_t used, const char* text, size_t length);

// The character after -X's sign that asks for the new bulletins only.
constexpr char kExpressNewSign = 'N';

// -X's fourth character, whatever it is: 1 when it is the new sign (either case), which is then
// noted; any other character clears what an earlier -X noted.
int note_express_new_sign(char sign);

// A `lastread` line of kov.ctl: turns the feature on, with the path word when there is one.
void set_last_read_line(const char* line);

// After kov.ctl: builds the file name (a relative path is taken in the program's directory)
// and refuses the new sign when the board has no `lastread` line, with the message any other
// unknown direction gets.  A file name that names no regular file (a link, a device, a FIFO,
// a directory) or one of the board's own files ends the program through usage_exit.
void finish_last_read_setting();

// What the usage screen adds below the -X lines: "" when the feature is off.
const char* last_read_usage_lines();

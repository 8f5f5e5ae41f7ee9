// The door's main menu: read the bulletins (after asking the order), enter a bulletin, or
// quit.  The entry point calls show_main_menu and run_menu_choice until the caller quits.
#pragma once

// Draws the menu (screen cleared first) until the caller presses R, E or Q; returns that
// letter in upper case.
int show_main_menu();

// Carries out a choice of show_main_menu: 0 when the caller chose to quit, 1 otherwise.
int run_menu_choice(int choice);

// Asks whether to read newest first and runs one reading in that order.
void ask_reading_order();

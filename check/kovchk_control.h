// kovchk and kov.ctl: the two lines it acts on (`lastread`, which names the last-read file it
// checks, and `log`), read as the door reads them, and the check of the whole file, so that a
// sysop learns of what the door would refuse, or quietly do without, before a caller meets it.
// A board without kov.ctl has nothing of it to check.
#pragma once

#include <string>

// What kov.ctl says, as the door keeps it (a later line wins).
struct BoardControl {
    int lastread = 0;           // 1: a `lastread` line turns the door's places on
    std::string lastread_path;  // its path word, "" for the default
    std::string log_path;       // the `log` line's path word, "" when there is none
};

// Reads the board's kov.ctl (program directory + "kov.ctl"); all empty when there is none.
BoardControl read_board_control();

// Plain kovchk: checks every line as the door reads it and prints each fault with its line
// number.  Returns the number of faults.
int check_control_file();

// The path a kov.ctl line gives, taken in the program's directory when relative.
std::string board_path(const std::string& given);

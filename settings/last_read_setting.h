// The door's side of "new since your last call": whether kov.ctl turned it on (`lastread`,
// with the file of callers' places, prefix + ".lrd" beside the database by default), and the
// express listing of what is new only (-X+N or -X-N).  With the keyword absent nothing of it
// shows: the menu, the listings, the usage screen and the files are as without the feature.
// Invariant: once finish_last_read_setting has run, `file_name` is complete whenever `on` is 1.
#pragma once

#include <cstdint>

#include "settings/settings.h"

struct LastReadSetting {
    int16_t on;                      // 1: kov.ctl has a `lastread` line
    int16_t express_new;             // 1: -X..N asked for the express listing of new only
    char express_sign;               // the sign as typed, for the refusal when `on` is 0
    char given_path[kPathCapacity];  // the line's path word; "" for the default
    char file_name[kPathCapacity];   // the file of callers' places
};

extern LastReadSetting last_read_setting;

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

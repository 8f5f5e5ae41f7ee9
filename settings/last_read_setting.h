// The door's side of "new since your last call": whether kov.ctl turned it on (`lastread`,
// with the file of callers' places, prefix + ".lrd" beside the database by default), and the
// express listing of what is new only (-X+N or -X-N).  With the keyword absent nothing of it
// shows: the menu, the listings, the usage screen and the files are as without the feature.
// Written at start-up (door/command_line.h) and read by the reader.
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

// The door's program-wide settings: written once during start-up (command line, kov.ctl,
// last-caller record; door/command_line.h and door/startup.h) and only read afterwards by
// the terminal, the menu, the reader and the editor, which is why they live below all of
// them.  All of them live in the one struct `door_settings`.
// Invariants: every text field is NUL-terminated within its array; the four file names are
// complete (display name with its extension) once `parse_command_line`,
// `read_control_file` and `read_lastuser_record` have run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/path_capacity.h"

constexpr size_t kNameCapacity = 42;     // caller and sysop names: 41 characters + NUL
constexpr size_t kBannerCapacity = 128;  // the longer of the two banners, with room
constexpr int16_t kLocalPageLines = 23;  // lines per page when no record is read

struct DoorSettings {
    // From the command line.
    int16_t local_mode;       // 1: local console only, no port, no record, no time limit (-K)
    int16_t colour_mode;      // 1: ANSI colour sequences are sent (-K or the record's flag)
    int16_t express_mode;     // 1: list the bulletins once and end (-X)
    int16_t no_stop;          // 1: the reading loop offers no way to stop (-X-)
    int16_t reverse_order;    // express direction: 1 newest first, 0 oldest first (-X..})
    int32_t port_number;      // caller's port from the host, counted from 0 (-P)
    int32_t task_number;      // node number; chooses the last-caller file (-T)
    int16_t open_by_name;     // 1: open the serial device by name instead of by number (-#)
    int16_t port_given;       // 1 once -P was given: it wins over a dropfile's line
    int16_t task_given;       // 1 once -T was given: it wins over DOOR32.SYS's node line
    int16_t host_negotiated;  // 1: the host negotiated telnet itself, the door offers none (-N)
    char database_prefix[kPathCapacity];  // base name of the data and index files (-D)
    char dropfile_name[kPathCapacity];    // host's dropfile read instead of the record (-F)

    // Built from the program's own directory.
    char program_dir[kPathCapacity];        // directory of the executable, ends with '/'
    char data_file_name[kPathCapacity];     // prefix + ".dat"
    char index_file_name[kPathCapacity];    // prefix + ".idx"
    char control_file_name[kPathCapacity];  // "kov.ctl"
    char no_new_file_name[kPathCapacity];   // "kov_no" + ".gbs" (colour) or ".bbs"

    // From kov.ctl.
    char lastuser_file_name[kPathCapacity];  // directory from lastuser_path, then the file
    char sysop_name[kNameCapacity];          // may delete any bulletin; "" without a line
    int16_t colour_frame;                    // frame of the title box
    int16_t colour_title;                    // title inside the box
    int16_t colour_header;                   // date and author lines
    int16_t colour_text;                     // bulletin text
    int16_t colour_prompt;                   // More prompt and reading prompt
    int16_t charset;             // CallerCharset of the `charset` line; cp437 without one
    int32_t inactivity_minutes;  // minutes without a key before the call ends; 0: never
    int16_t titles_on;           // 1: a `titles` line gives the menu [T]itles and [F]ind

    // From the last-caller record (or the sysop in local mode).
    char caller_name[kNameCapacity];  // the caller; compared with sysop and author names
    int16_t page_lines;               // lines per page for the More prompt
    time_t call_deadline;             // calendar second at which the call ends
    // Not a setting but state the time-limit check writes while the call runs.
    int16_t time_warning_armed;  // 1 until the one-time warning has been shown
    int16_t local_time_limit;    // 1: a local caller from a dropfile keeps the deadline

    // Character sets, chosen once the line and the local console are open.
    int16_t line_utf8;    // 1: the caller's line gets and gives UTF-8
    int16_t screen_utf8;  // 1: the local screen and keyboard use UTF-8 (the locale's set)

    // Shown by the menu and the express start.
    char banner[kBannerCapacity];  // coloured or plain title line, chosen by colour_mode
    // Not a setting but state the express start and the reader write while the call runs.
    int16_t banner_shown;  // 1 after the express banner, until the reader counts it
};

extern DoorSettings door_settings;

// Restores every setting to its value at process start (the state before the options).
void reset_door_settings();

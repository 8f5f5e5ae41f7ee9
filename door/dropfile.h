// The text dropfiles that today's hosts write for a door and name with -F: DOOR32.SYS,
// DOOR.SYS and DORINFO*.DEF, told apart by the file's name without regard to case.  A dropfile
// stands in for the last-caller record: it gives the caller's name (the alias or handle where
// the format has one), colour, the screen length and the minutes left; DOOR32.SYS also names
// the caller's line.  Lines are counted from 1; a line's CR and trailing blanks are no part
// of its value.
// Invariants: nothing is taken from a file that lacks a line the door needs or holds a value
// that is no number where one belongs; such a file ends the door through usage_exit naming
// the file and the line, before any port is open.
#pragma once

#include <cstddef>

enum DropfileKind {
    kDropfileUnknown = 0,
    kDropfileDoor32 = 1,   // door32.sys
    kDropfileDoorSys = 2,  // door.sys
    kDropfileDorinfo = 3,  // dorinfo*.def
};

constexpr int kDropfileMaxLines = 52;          // the longest format, DOOR.SYS, has 52
constexpr size_t kDropfileLineCapacity = 256;  // characters kept of a line, with the NUL

// DOOR32.SYS comm types (line 1).
constexpr int kDoor32Local = 0;
constexpr int kDoor32Serial = 1;
constexpr int kDoor32Telnet = 2;

struct DropfileLines {
    int count;                                            // lines the file has (at most 52)
    char text[kDropfileMaxLines][kDropfileLineCapacity];  // each without its line end
};

// The format of a dropfile by its name (the last part of the path).
DropfileKind dropfile_kind(const char* path);

// Reads dropfile_name and sets caller_name, colour_mode, page_lines, call_deadline and
// time_warning_armed; for DOOR32.SYS without -P also port_number, or local mode with the
// caller's time limit for comm type 0, and without -T task_number from its line 11 (the node).
// Returns only on success.
void read_dropfile();

// Applies the lines of a dropfile of the given kind, with `now` as the start of the call.
// `file_name` names the file in the messages.
void apply_dropfile(DropfileKind kind, const DropfileLines& lines, const char* file_name,
                    long long now);

// The door's own start-up readers: its handling of kov.ctl and the host's last-caller
// record.  Both return only on success; every failure ends the door through usage_exit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/lastuser.h"  // the record's layout and file name

// Reads kov.ctl (control_file_name) into the settings; in local mode the sysop becomes the
// caller.
void read_control_file();

// Acts on one kov.ctl line for the door: lastuser_path, sysop, colour, charset, inactivity.
void handle_control_line(char* line);

// Builds lastuser_file_name, reads the record and sets caller_name, colour_mode, page_lines,
// call_deadline and time_warning_armed.
void read_lastuser_record();

// Sets call_deadline to `now` plus the caller's minutes and one minute more, and arms the
// one-time warning.  Shared by the record and the dropfiles.
void set_call_deadline(long long minutes_left, long long now);

// Applies a record's bytes (kLastuserRecordSize of them, missing ones zero) to the settings,
// with `now` as the start of the call.
void apply_lastuser_record(const unsigned char* record, long long now);

// The last-caller record kovhost writes for the door before each call, and
// where the door looks for it.
// Invariants: the record is always kLastuserRecordSize bytes with every byte the door
// does not read left zero; numbers are little-endian; the file is replaced in
// one rename, so a door never reads a half-written record.
#pragma once

#include <cstdint>
#include <string>

#include "base/lastuser.h"

// The record's layout and file-name rule are the door's own (base/lastuser.h).

// The door holds its node number in 16 bits.
constexpr int kNodeMax = 32767;

struct CallerRecord {
    std::string name;       // at most kLastuserNameMax characters
    unsigned minutes;       // 0..65535
    bool colour;            // the caller's terminal shows ANSI colour
    unsigned screen_lines;  // 0..255
};

// Fills out[0..kLastuserRecordSize) with the record's bytes.
void encode_caller_record(const CallerRecord& rec, uint8_t out[kLastuserRecordSize]);

// "lastuser.bbs" for node 0, "lastus" + at least two digits + ".bbs" after.
std::string caller_record_file_name(int node);

// Joins a last-caller directory as the door does: empty means the current
// directory, a directory already ending in '/' or '\' is kept as it is.
std::string join_record_dir(const std::string& dir, const std::string& file_name);

// Reads the lastuser_path value of a control file into *dir (empty when the
// file has none). Returns 1, or 0 when the file cannot be opened. A file the
// door would refuse (an unknown keyword) ends the program through usage_exit.
int read_record_dir(const std::string& control_file, std::string* dir);

// Writes the record to path through a temporary file beside it and a rename.
// Returns 1, or 0 with errno set.
int write_caller_record(const std::string& path, const CallerRecord& rec);

// The last-caller record kovhost writes for the door before each call, and
// where the door looks for it.
// Invariants: the record is always kRecordSize bytes with every byte the door
// does not read left zero; numbers are little-endian; the file is replaced in
// one rename, so a door never reads a half-written record.
#pragma once

#include <cstdint>
#include <string>

// Record layout (only these fields are read by the door):
//
//   OFFSET  SIZE  DESCRIPTION
//        0    42  caller's name, NUL-terminated (at most 41 characters)
//      110     2  minutes the caller has left, unsigned
//      138     2  flags; bit 5 (0x20) set = the caller wants ANSI colour
//      175     1  the caller's screen length in lines, unsigned
//      180        end of what the door reads
constexpr int kRecordSize = 180;
constexpr int kRecordNameOffset = 0;
constexpr int kRecordNameMax = 41;
constexpr int kRecordMinutesOffset = 110;
constexpr int kRecordFlagsOffset = 138;
constexpr int kRecordScreenOffset = 175;
constexpr uint16_t kRecordColourFlag = 0x20;

// The door holds its node number in 16 bits.
constexpr int kNodeMax = 32767;

struct CallerRecord {
    std::string name;       // at most kRecordNameMax characters
    unsigned minutes;       // 0..65535
    bool colour;            // the caller's terminal shows ANSI colour
    unsigned screen_lines;  // 0..255
};

// Fills out[0..kRecordSize) with the record's bytes.
void encode_caller_record(const CallerRecord& rec, uint8_t out[kRecordSize]);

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

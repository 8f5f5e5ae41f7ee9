// The last-caller record: the file a host writes before each call, naming the caller, and
// the door reads at start-up.  kovhost writes it and kovp reads it, both from this one layout
// and file-name rule.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    42  caller's name, NUL-terminated (at most 41 characters)
//      110     2  minutes the caller has left, unsigned, little-endian
//      138     2  flags, little-endian; bit 5 (0x20) set = the caller wants ANSI colour
//      175     1  the caller's screen length in lines, unsigned
//      180        end of what the door reads; every other byte is left zero
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kLastuserRecordSize = 180;     // bytes of the record the door reads
constexpr int kLastuserNameOffset = 0;       // caller's name, NUL-terminated
constexpr int kLastuserNameMax = 41;         // characters of the name, its NUL apart
constexpr int kLastuserMinutesOffset = 110;  // 16 bits: minutes left
constexpr int kLastuserFlagsOffset = 138;    // 16 bits: bit 5 asks for colour
constexpr int kLastuserScreenOffset = 175;   // 8 bits: screen length in lines
constexpr uint16_t kLastuserColourFlag = 0x20;

// The record's file name for a node: "lastuser.bbs" for 0, "lastus07.bbs" for 7,
// "lastus42.bbs" for 42, "lastus123.bbs" for 123.  REQUIRES: node >= 0.
void lastuser_base_name(int32_t node, char* name, size_t capacity);

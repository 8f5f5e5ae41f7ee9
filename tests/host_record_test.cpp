// The last-caller record kovhost writes: its bytes, its file name and the
// directory taken from kov.ctl.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/caller_record.h"
#include "tests/support/harness.h"

namespace {

// Puts the low byte first whatever the machine's own byte order: 0x34 followed by 0x12 reads as
// 0x1234.
uint16_t u16_at(const uint8_t* bytes, int offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

TEST(CallerRecord, FieldsLandAtTheirOffsetsLittleEndian) {
    // The buffer is left uninitialised on purpose of the count below: the encoder itself must
    // clear every byte it does not set.
    uint8_t bytes[kLastuserRecordSize];
    encode_caller_record({"Ann Caller", 0x1234, true, 25}, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), "Ann Caller");
    EXPECT_EQ(bytes[kLastuserMinutesOffset], 0x34);
    EXPECT_EQ(bytes[kLastuserMinutesOffset + 1], 0x12);
    EXPECT_EQ(u16_at(bytes, kLastuserFlagsOffset), kLastuserColourFlag);
    EXPECT_EQ(bytes[kLastuserScreenOffset], 25);
    int nonzero = 0;
    for (int i = 0; i < kLastuserRecordSize; ++i) nonzero += bytes[i] != 0;
    // "Ann Caller" takes 10 bytes, 0x1234 two, the colour flag one and the screen length one, 14
    // in all.
    EXPECT_EQ(nonzero, 10 + 2 + 1 + 1) << "bytes the door does not read must stay zero";
}

TEST(CallerRecord, PlainCallerLeavesTheColourBitClearAndLimitsHold) {
    uint8_t bytes[kLastuserRecordSize];
    std::string long_name(60, 'x');
    // 65535 and 255 are the largest values that two bytes and one byte hold, and must be stored
    // unchanged, while the 60-letter name is cut to kLastuserNameMax.
    encode_caller_record({long_name, 65535, false, 255}, bytes);
    EXPECT_EQ(u16_at(bytes, kLastuserFlagsOffset), 0);
    EXPECT_EQ(u16_at(bytes, kLastuserMinutesOffset), 65535);
    EXPECT_EQ(bytes[kLastuserScreenOffset], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)).size(), size_t(kLastuserNameMax))
        << "the name must end within the door's 42-byte field";
}

TEST(CallerRecord, FileNameFollowsTheNodeNumber) {
    struct Case {
        int node;
        // Node 0 has a name of its own. Other numbers are padded to two digits and grow beyond
        // that when needed: 7 gives 07, 100 stays 100.
        const char* name;
    } cases[] = {{0, "lastuser.bbs"},  {1, "lastus01.bbs"},    {7, "lastus07.bbs"},
                 {42, "lastus42.bbs"}, {100, "lastus100.bbs"}, {32767, "lastus32767.bbs"}};
    for (const Case& c : cases) EXPECT_EQ(caller_record_file_name(c.node), c.name) << c.node;
}

// A slash is added only when the directory does not already end in a slash or a backslash; an
// empty directory gives the bare name.
TEST(CallerRecord, DirectoryIsJoinedAsTheDoorJoinsIt) {
    EXPECT_EQ(join_record_dir("", "lastuser.bbs"), "lastuser.bbs");
    EXPECT_EQ(join_record_dir("/bbs/node", "lastuser.bbs"), "/bbs/node/lastuser.bbs");
    EXPECT_EQ(join_record_dir("/bbs/node/", "lastuser.bbs"), "/bbs/node/lastuser.bbs");
    EXPECT_EQ(join_record_dir("C:\\BBS\\", "lastuser.bbs"), "C:\\BBS\\lastuser.bbs");
}

TEST(CallerRecord, DirectoryComesFromTheControlFile) {
    struct Case {
        const char* ctl;
        const char* dir;
    } cases[] = {
        {"sysop Me\nlastuser_path /bbs/one\n", "/bbs/one"},
        {"LASTUSER_PATH /bbs/one remark\r\n", "/bbs/one"},  // only the second word counts
        {"lastuser_path /a\nlastuser_path /b\n", "/b"},     // the later line wins
        {";lastuser_path /a\n   \n", ""},                   // a remark is no setting
        {"sysop Me\n", ""},                                 // no line: current directory
        {"lastuser_path\n", ""},                            // no word: current directory
        {"lastuser_path /a\x1alastuser_path /b\n", "/a"},   // Ctrl-Z ends the file
        {"lastuser_path /last", "/last"},                   // last line without LF
    };
    kovtest::TestDir dir;
    for (const Case& c : cases) {
        dir.write("kov.ctl", c.ctl);
        // Preset so that a control file without the setting is seen to clear the result, not just
        // to leave it alone.
        std::string got = "unchanged";
        ASSERT_EQ(read_record_dir(dir.file("kov.ctl"), &got), 1);
        EXPECT_EQ(got, c.dir) << kovtest::visible(c.ctl);
    }
    std::string got;
    // A missing control file is reported by the return value 0 and does not end the program,
    // unlike the refused files in the next test.
    EXPECT_EQ(read_record_dir(dir.file("missing.ctl"), &got), 0);
}

// A control file the door would refuse stops kovhost too, with the door's
// message, rather than serving callers a door that cannot start.
TEST(CallerRecordDeathTest, ControlFileTheDoorRefusesEndsTheHost) {
    kovtest::TestDir dir;
    // The second text has blanks before its semicolon and is refused, while the semicolon at the
    // very start of a line was accepted as a remark above.
    for (const char* ctl : {"lastuser_paths /x\n", "  ;remark\n"}) {
        dir.write("kov.ctl", ctl);
        std::string got;
        // The message goes to standard output, as every usage exit's does.
        EXPECT_EXIT(read_record_dir(dir.file("kov.ctl"), &got), testing::ExitedWithCode(255), "")
            << ctl;
    }
}

TEST(CallerRecord, WriteReplacesTheFileWhole) {
    kovtest::TestDir dir;
    // Old content of another length shows whether the file is replaced or merely written over: the
    // size must afterwards be exactly one record.
    dir.write("lastus01.bbs", std::string(400, 'z'));
    ASSERT_EQ(write_caller_record(dir.file("lastus01.bbs"), {"Bo", 5, true, 24}), 1);
    std::string bytes = dir.read("lastus01.bbs");
    ASSERT_EQ(bytes.size(), size_t(kLastuserRecordSize));
    EXPECT_EQ(bytes.substr(0, 3), std::string("Bo\0", 3));
    // No file under the .new name may stay behind once the record is in place.
    EXPECT_FALSE(dir.exists("lastus01.bbs.new"));
    // Missing directories are not created; the write reports 0 and the caller goes on.
    EXPECT_EQ(write_caller_record(dir.file("no/such/dir/lastus01.bbs"), {"Bo", 5, true, 24}), 0);
}

}  // namespace

// The host's text dropfiles named by -F: each format read from a small sample (name, colour,
// page length, deadline, the DOOR32.SYS line), short and damaged files refused naming the
// file and the line, and the real door attaching the DOOR32.SYS socket handle or running a
// local DOOR32.SYS caller with the caller's time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "door/dropfile.h"
#include "settings/settings.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"
#include "tests/support/test_env.h"

namespace {

using kovtest::visible;

// The moment the tests count from. A deadline is expected at this value plus the caller's minutes
// plus one more minute, so 45 minutes give 1700000000 + 2700 + 60 = 1700002760.
constexpr long long kNow = 1700000000;

// Has the signature the fake environment's clock hook takes, so that a deadline worked out from
// the current time comes out the same on each run.
time_t pinned_clock() {
    return kNow;
}

// The lines joined with CR LF, as DOS-born hosts write them.
std::string dos_lines(const std::vector<std::string>& lines) {
    // The last line gets its CR LF too, so an empty string in the list becomes a blank line that
    // is present in the file, while an empty list gives an empty file. The refusal tests rely on
    // that difference: a blank minutes line is "not valid", an absent one is "no line".
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// DOOR32.SYS: comm type, handle, baud, BBS, record, real name, alias, level, minutes,
// emulation, node.
std::vector<std::string> door32(const std::string& type, const std::string& handle,
                                const std::string& alias, const std::string& minutes,
                                const std::string& emulation) {
    return {type,  handle, "38400", "Some BBS 1.0", "12", "Ann Real",
            alias, "50",   minutes, emulation,      "1"};
}

// DOOR.SYS of 52 lines with the name, minutes, graphics, screen length and alias.
std::vector<std::string> door_sys(const std::string& name, const std::string& minutes,
                                  const std::string& graphics, const std::string& screen,
                                  const std::string& alias) {
    std::vector<std::string> lines(52, "0");
    lines[0] = "COM1:";
    lines[9] = name;
    lines[18] = minutes;
    lines[19] = graphics;
    lines[20] = screen;
    lines[35] = alias;
    return lines;
}

// Works on its own copy, so the caller's lines stay as they were. The list must already have at
// least 11 entries, because the node is written by index and nothing is appended.
std::vector<std::string> node_line(std::vector<std::string> lines, const std::string& node) {
    lines[10] = node;
    return lines;
}

// Cuts a full sample to make a short file. The count must not exceed the list's size: resize would
// then add empty strings, which dos_lines() turns into blank lines instead of missing ones.
std::vector<std::string> first_lines(std::vector<std::string> lines, size_t count) {
    lines.resize(count);
    return lines;
}

// DORINFO1.DEF: BBS, sysop first and last, port, baud, net, first, last, city, graphics,
// level, minutes, fossil.
std::vector<std::string> dorinfo(const std::string& first, const std::string& last,
                                 const std::string& graphics, const std::string& minutes) {
    return {"SOME BBS", "SYS",  "OP",     "COM1", "2400 BAUD,N,8,1", "0", first,
            last,       "TOWN", graphics, "50",   minutes,           "-1"};
}

// A scratch directory for the dropfiles of one test.
struct DropDir {
    std::string path;
    DropDir() {
        char name[] = "/tmp/kov_dropfile_XXXXXX";
        path = mkdtemp(name) ? name : "/tmp";
    }
    ~DropDir() {
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0) {
        }
    }
    // Returns the full path, ready for the dropfile setting. Binary mode keeps the line ends as
    // the test built them, CR LF or bare LF. Names that differ in case are separate files here, so
    // one test can keep several DOOR32.SYS variants side by side.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string file = path + "/" + name;
        FILE* f = fopen(file.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return file;
    }
};

// Reads the dropfile as the door does at start-up, with -P given or not.
void read_as_door(const std::string& file, bool port_given = false) {
    // The settings are global, so they are reset first; otherwise a name or a port from the
    // previous case could pass for one read from this file. Port 9 appears in no sample, which
    // makes it plain whether the port came from -P or from the dropfile.
    reset_door_settings();
    snprintf(door_settings.dropfile_name, kPathCapacity, "%s", file.c_str());
    door_settings.port_given = port_given ? 1 : 0;
    door_settings.port_number = port_given ? 9 : 0;
    // The clock is pinned just around the read, which is where the deadline is computed. When the
    // read ends the process, as in the death tests, the line below is not reached, but that
    // happens in a child process and the pin goes with it.
    kovtest::fake_env().now = pinned_clock;
    read_dropfile();
    kovtest::fake_env().now = nullptr;
}

TEST(DropfileKind, IsKnownByTheNameWithoutRegardToCase) {
    struct Case {
        const char* path;
        DropfileKind kind;
    } cases[] = {
        {"/bbs/node1/door32.sys", kDropfileDoor32},
        {"DOOR32.SYS", kDropfileDoor32},
        {"/bbs/node1/DOOR.SYS", kDropfileDoorSys},
        {"door.sys", kDropfileDoorSys},
        {"/bbs/DORINFO1.DEF", kDropfileDorinfo},
        {"dorinfo3.def", kDropfileDorinfo},
        {"dorinfo.def", kDropfileDorinfo},
        {"/bbs/door32.sys.bak", kDropfileUnknown},
        {"/door.sys/chain.txt", kDropfileUnknown},
        {"dorinfo1.txt", kDropfileUnknown},
        {"info1.def", kDropfileUnknown},
        {"lastuser.bbs", kDropfileUnknown},
    };
    for (const Case& c : cases) EXPECT_EQ(dropfile_kind(c.path), c.kind) << c.path;
}

TEST(Dropfile, EachFormatGivesNameColourPageLengthAndDeadline) {
    struct Case {
        const char* what;
        std::string name;
        std::string text;
        const char* caller;
        int colour;
        int page_lines;
        long long minutes;
    } cases[] = {
        {"door32 alias, ANSI", "door32.sys", dos_lines(door32("2", "5", "Annie", "45", "1")),
         "Annie", 1, 22, 45},
        {"door32 avatar counts as colour", "DOOR32.SYS",
         dos_lines(door32("2", "5", "Annie", "45", "2")), "Annie", 1, 22, 45},
        {"door32 ascii, no alias: the real name", "door32.sys",
         dos_lines(door32("2", "5", "", "0", "0")), "Ann Real", 0, 22, 0},
        {"door.sys graphics, alias", "DOOR.SYS",
         dos_lines(door_sys("ANN REAL", "30", "GR", "25", "Annie")), "Annie", 1, 23, 30},
        {"door.sys no graphics, no alias", "door.sys",
         dos_lines(door_sys("ANN REAL", "600", "NG", "50", "")), "ANN REAL", 0, 48, 600},
        {"door.sys short form, unknown screen", "door.sys",
         dos_lines(first_lines(door_sys("Bo", "7", "gr", "0", "Never"), 31)), "Bo", 1, 22, 7},
        {"dorinfo ANSI", "DORINFO1.DEF", dos_lines(dorinfo("ANN", "REAL", "1", "20")), "ANN REAL",
         1, 22, 20},
        {"dorinfo ascii, one name", "dorinfo2.def", dos_lines(dorinfo("SYSOP", "", "0", "5")),
         "SYSOP", 0, 22, 5},
        {"negative minutes are none", "door32.sys", dos_lines(door32("2", "5", "Annie", "-3", "1")),
         "Annie", 1, 22, 0},
        {"LF line ends, trailing blanks", "door32.sys",
         "2\n5\n0\nX\n1\nAnn\nAnnie  \n1\n9 \n1\n1\n", "Annie", 1, 22, 9},
    };
    for (const Case& c : cases) {
        // A new directory for each case, removed at the end of the pass, so that no case can read
        // the file of another.
        DropDir dir;
        read_as_door(dir.write(c.name, c.text));
        EXPECT_STREQ(door_settings.caller_name, c.caller) << c.what;
        EXPECT_EQ(door_settings.colour_mode, c.colour) << c.what;
        EXPECT_EQ(door_settings.page_lines, c.page_lines) << c.what;
        EXPECT_EQ(door_settings.call_deadline, kNow + 60 * c.minutes + 60) << c.what;
        EXPECT_EQ(door_settings.time_warning_armed, 1) << c.what;
        EXPECT_EQ(door_settings.local_mode, 0) << c.what;
    }
}

TEST(Dropfile, ANameLosesItsControlCharactersAndIsCutToItsField) {
    DropDir dir;
    // ESC and DEL go before the cut to 41 characters: "Ev[2Jil" is 7, which leaves room for 34 of
    // the 60 x's. Cutting first would have counted the two control characters and left 32.
    std::string name = "Ev\033[2Jil\x7f" + std::string(60, 'x');
    read_as_door(dir.write("door32.sys", dos_lines(door32("2", "5", name, "10", "1"))));
    EXPECT_EQ(std::string(door_settings.caller_name), "Ev[2Jil" + std::string(34, 'x'));
}

TEST(Dropfile, Door32NamesTheLineUnlessDashPWasGiven) {
    DropDir dir;
    std::string telnet = dir.write("door32.sys", dos_lines(door32("2", "7", "A", "10", "1")));
    read_as_door(telnet);
    EXPECT_EQ(door_settings.port_number, 7);
    read_as_door(telnet, true);
    EXPECT_EQ(door_settings.port_number, 9) << "-P wins";

    std::string serial = dir.write("DOOR32.SYS", dos_lines(door32("1", "4", "A", "10", "1")));
    read_as_door(serial);
    EXPECT_EQ(door_settings.port_number, 4);
    EXPECT_EQ(door_settings.local_mode, 0);

    std::string local = dir.write("Door32.Sys", dos_lines(door32("0", "0", "A", "10", "1")));
    read_as_door(local);
    EXPECT_EQ(door_settings.local_mode, 1);
    EXPECT_EQ(door_settings.local_time_limit, 1);
    EXPECT_STREQ(door_settings.caller_name, "A");
    read_as_door(local, true);
    EXPECT_EQ(door_settings.local_mode, 0) << "with -P the line is the one given";
}

TEST(Dropfile, Door32GivesTheNodeUnlessDashTWasGiven) {
    DropDir dir;
    std::string file =
        dir.write("door32.sys", dos_lines(node_line(door32("2", "5", "A", "10", "1"), "7")));
    read_as_door(file);
    EXPECT_EQ(door_settings.task_number, 7);

    // Set up by hand because read_as_door() resets the settings and would wipe the task number and
    // its flag. The file still says node 7, so the 3 that remains shows that the flag decides.
    reset_door_settings();
    snprintf(door_settings.dropfile_name, kPathCapacity, "%s", file.c_str());
    door_settings.task_number = 3;
    door_settings.task_given = 1;
    read_dropfile();
    EXPECT_EQ(door_settings.task_number, 3) << "-T wins";

    // With -T the line is not needed at all.
    std::string ten =
        dir.write("Door32.sys", dos_lines(first_lines(door32("2", "5", "A", "10", "1"), 10)));
    reset_door_settings();
    snprintf(door_settings.dropfile_name, kPathCapacity, "%s", ten.c_str());
    door_settings.task_given = 1;
    read_dropfile();
    EXPECT_EQ(door_settings.task_number, 0);
}

TEST(DropfileDeath, ShortAndDamagedFilesNameTheFileAndTheLine) {
    std::vector<std::string> short_door32 = first_lines(door32("2", "5", "A", "10", "1"), 8);
    std::vector<std::string> short_door_sys = first_lines(door_sys("A", "10", "GR", "24", ""), 20);
    std::vector<std::string> short_dorinfo = first_lines(dorinfo("A", "B", "1", "10"), 11);
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    } cases[] = {
        {"door32.sys", "", "has no line 1 \\(comm type\\)"},
        {"door32.sys", dos_lines(short_door32), "has no line 9 \\(minutes left\\)"},
        {"door32.sys", dos_lines(door32("3", "5", "A", "10", "1")),
         "has no valid comm type on line 1"},
        {"door32.sys", dos_lines(door32("2", "five", "A", "10", "1")),
         "has no valid comm handle on line 2"},
        {"door32.sys", dos_lines(door32("2", "-1", "A", "10", "1")),
         "has no valid comm handle on line 2"},
        {"door32.sys", dos_lines(door32("2", "5", "A", "10 min", "1")),
         "has no valid minutes left on line 9"},
        {"door32.sys", dos_lines(door32("2", "5", "A", "", "1")),
         "has no valid minutes left on line 9"},
        {"door32.sys", dos_lines(door32("2", "5", "A", "99999999999", "1")),
         "has no valid minutes left on line 9"},
        {"door32.sys", dos_lines(door32("2", "5", "A", "10", "ANSI")),
         "has no valid emulation on line 10"},
        {"door32.sys", dos_lines(first_lines(door32("2", "5", "A", "10", "1"), 10)),
         "has no line 11 \\(node number\\)"},
        {"door32.sys", dos_lines(node_line(door32("2", "5", "A", "10", "1"), "-2")),
         "has no valid node number on line 11"},
        {"door.sys", dos_lines(short_door_sys), "has no line 21 \\(screen length\\)"},
        {"door.sys", dos_lines(door_sys("A", "10", "GR", "300", "")),
         "has no valid screen length on line 21"},
        {"dorinfo1.def", dos_lines(short_dorinfo), "has no line 12 \\(minutes left\\)"},
        {"dorinfo1.def", dos_lines(dorinfo("A", "B", "x", "10")),
         "has no valid graphics mode on line 10"},
    };
    for (const Case& c : cases) {
        DropDir dir;
        std::string file = dir.write(c.name, c.text);
        // The statement runs in a child process, and the matcher sees standard error alone.
        // Standard output is therefore pointed there first, so that the message is caught
        // whichever of the two it is printed on. The parent's directory outlives the child.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                read_as_door(file);
            },
            ::testing::ExitedWithCode(255), "Error: Dropfile '" + file + "' " + c.message)
            << c.message;
    }
}

TEST(DropfileDeath, AMissingOrUnknownFileEndsWith255) {
    DropDir dir;
    std::string missing = dir.path + "/door32.sys";
    EXPECT_EXIT(
        {
            dup2(2, 1);
            read_as_door(missing);
        },
        ::testing::ExitedWithCode(255), "Error: Trouble opening dropfile '" + missing + "'");
    // This file exists and can be read, so it is the name that gets it refused, with a different
    // message from that of the missing file above.
    std::string chain = dir.write("chain.txt", "1\n");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            read_as_door(chain);
        },
        ::testing::ExitedWithCode(255),
        "Error: Unknown dropfile '" + chain + "': the name must be door32.sys, door.sys or");
    // A directory can be opened for reading on Linux and then fails at the first read, so the
    // pattern accepts either wording.
    std::string a_directory = dir.path + "/DOOR.SYS";
    mkdir(a_directory.c_str(), 0755);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            read_as_door(a_directory);
        },
        ::testing::ExitedWithCode(255), "Error: Trouble (opening|reading) dropfile");
}

// --- The real door ---

const std::string kColourSelect = "\033[0;1;44;33mSelect: ";

// Runs the program as a separate process in a directory of its own. The test framework builds a
// new fixture object for each test, so databases and dropfiles do not carry over from one to the
// next.
class DropfileDoor : public ::testing::Test {
   protected:
    kovtest::TestDir dir;
    void SetUp() override {
        dir.write("kov.ctl", "sysop The Sysop\n");
        dir.write("kov_no.bbs", "Nothing here.\r\n");
        dir.write("kov_no.gbs", "Nothing here.\r\n");
    }
};

TEST_F(DropfileDoor, Door32TelnetAttachesTheSocketHandleWithoutDashP) {
    // Handle 3 in the file has to agree with the descriptor given as line_fd below. No -P is
    // passed, so the dropfile is the one source of the line. Zero minutes leave 60 seconds, which
    // is already within the two-minute warning.
    dir.write("door32.sys", dos_lines(door32("2", "3", "Annie", "0", "1")));
    kovtest::Proc door;
    kovtest::RunOptions opt;
    opt.args = {"-F" + dir.file("door32.sys")};
    opt.mode = kovtest::Mode::SocketPair;
    opt.line_fd = 3;
    opt.fake_time = kNow;
    // The door's clock stands still, so the call cannot run out while the test waits for the menu
    // and sends its key.
    opt.clock_speed = 0;
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    // The menu in colour on the socket, and at once the warning of a call with no minutes.
    ASSERT_TRUE(door.wait_line("2 minutes remaining")) << visible(door.line);
    ASSERT_TRUE(door.wait_line(kColourSelect)) << visible(door.line);
    // Three bells come directly before the warning text.
    EXPECT_NE(door.line.find("\a\a\a2 minutes remaining"), std::string::npos);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

TEST_F(DropfileDoor, Door32LocalRunsOnTheConsoleWithTheCallersTimeLimit) {
    // Comm type 0 makes this a local call and its handle of 0 is not used as a line. The zero
    // minutes become a deadline 60 seconds after kNow, which at 60 times the speed is about one
    // real second, so the test sees the call expire without a long wait.
    dir.write("door32.sys", dos_lines(door32("0", "0", "Annie", "0", "1")));
    kovtest::Proc door;
    kovtest::RunOptions opt;
    opt.args = {"-F" + dir.file("door32.sys")};
    opt.mode = kovtest::Mode::Pty;
    opt.fake_time = kNow;
    opt.clock_speed = 60;  // the minute after the warning passes in a second
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_screen("TIME LIMIT", 8000)) << visible(door.screen);
    // Running out of time is a normal end, not an error. The two checks that follow search the
    // output gathered over the whole run, so they can come after the exit.
    EXPECT_EQ(door.wait_exit(), 0);
    EXPECT_NE(door.screen.find("2 minutes remaining"), std::string::npos);
    EXPECT_NE(door.screen.find(kColourSelect), std::string::npos) << visible(door.screen);
}

TEST_F(DropfileDoor, ALocalDoor32CallerMayKillOnlyTheirOwnBulletins) {
    // The author of the first matches the alias in the dropfile and that of the second does not.
    // The larger key makes the second one the newer, so it is shown first and the prompt without
    // [K]ill is checked before the one with it.
    kovtest::FixtureBulletin theirs, other;
    theirs.key = "1700000100";
    theirs.author = "Annie";
    theirs.title = "Mine";
    theirs.lines = {"x"};
    other.key = "1700000200";
    other.author = "Someone Else";
    other.title = "Other";
    other.lines = {"y"};
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), {theirs, other});
    dir.write("door32.sys", dos_lines(door32("0", "0", "Annie", "30", "0")));
    kovtest::Proc door;
    kovtest::RunOptions opt;
    opt.args = {"-F" + dir.file("door32.sys")};
    opt.mode = kovtest::Mode::Pty;
    opt.env = {"LC_ALL=C"};
    opt.fake_time = kNow;
    opt.clock_speed = 0;
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_screen("Select: ")) << visible(door.screen);
    door.send("ry");  // newest first: the other's bulletin, then their own
    ASSERT_TRUE(door.wait_screen("[S]top")) << visible(door.screen);
    // The rest of the prompt has to arrive before its lack of [K]ill means anything; a check
    // straight after "[S]top" could pass on a half-drawn line.
    door.settle(200);
    // Marks where the next bulletin's output begins, so that a failure prints that part alone.
    size_t first = door.screen.size();
    EXPECT_EQ(door.screen.find("[K]ill"), std::string::npos) << visible(door.screen);
    door.send("\r");
    ASSERT_TRUE(door.wait_screen("[K]ill")) << visible(door.screen.substr(first));
    door.send("ss");
    door.settle(200);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

TEST_F(DropfileDoor, ABadDropfileShowsTheUsageScreenBeforeAnyPortIsOpened) {
    dir.write("DORINFO1.DEF", "ONE LINE\r\n");
    kovtest::RunOptions opt;
    opt.args = {"-P3", "-F" + dir.file("DORINFO1.DEF")};
    kovtest::Result r = kovtest::run(dir.program("kovp"), opt, 10000);
    EXPECT_EQ(r.exit_code, 255);
    // A plain search, so the brackets are not escaped here as they are in the death tests. The
    // expected text runs on through the blank line into "Usage", which ties the error to the usage
    // screen right below it.
    EXPECT_NE(r.out.find("Error: Dropfile '" + dir.file("DORINFO1.DEF") +
                         "' has no line 7 (caller's first name)\n\nUsage: KOVP"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      -f ,where filename is the host's dropfile"), std::string::npos)
        << "the usage screen names -F";
    // With no path after -F the option itself is refused, with its own message and the same exit
    // code.
    opt.args = {"-F"};
    r = kovtest::run(dir.program("kovp"), opt, 10000);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.out.find("Error: The option -F needs the path of a dropfile."), std::string::npos)
        << r.out;
}

}  // namespace

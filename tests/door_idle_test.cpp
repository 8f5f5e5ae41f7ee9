// The inactivity timeout: the `inactivity` line of kov.ctl, the warning and the end on the
// clock seam against a scripted line, a key starting the quiet spell over, local mode never
// timed out, and the real door ending an idle call with exit code 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include "base/clock.h"
#include "door/startup.h"
#include "settings/settings.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/terminal.h"
#include "tests/support/door_world.h"
#include "tests/support/harness.h"

namespace {

using kovtest::visible;

const std::string kAlarm = "\033[5;1;40;37m";
const std::string kNormal = "\033[0;0;40;37m";
const std::string kWarning =
    kAlarm + "\033[K\r\n\a\a\aPress a key within 1 minute or the call ends\033[K\r\n" + kNormal;
const std::string kEnd = kAlarm + "\033[K\r\n\a\aINACTIVITY TIMEOUT\033[K\r\n" + kNormal;

using door_world::world;

class Inactivity : public ::testing::Test {
   protected:
    door_world::DoorWorldGuard guard_;  // a scripted line and a silent keyboard
    void SetUp() override {
        world.now = 5000000;
        door_settings.colour_mode = 1;
        door_settings.call_deadline = world.now + 100000;
        door_settings.time_warning_armed = 1;
        door_settings.inactivity_minutes = 2;
    }
    // What check_time_limit says and shows `seconds` after the start of the spell.
    int check_at(int seconds, time_t start) {
        world.now = start + seconds;
        world.line_out.clear();
        return check_time_limit();
    }
};

TEST_F(Inactivity, WarnsOnceAfterTheMinutesAndEndsAMinuteLaterAtEveryCheck) {
    time_t start = world.now;
    EXPECT_EQ(check_at(0, start), 0);  // the first check starts the spell
    EXPECT_EQ(check_at(119, start), 0);
    EXPECT_EQ(world.line_out, "");
    EXPECT_EQ(check_at(120, start), 0);
    EXPECT_EQ(visible(world.line_out), visible(kWarning));
    EXPECT_EQ(check_at(179, start), 0);
    EXPECT_EQ(world.line_out, "") << "the warning comes once";
    EXPECT_EQ(check_at(180, start), 1);
    EXPECT_EQ(visible(world.line_out), visible(kEnd));
    EXPECT_EQ(check_at(500, start), 1);
    EXPECT_EQ(visible(world.line_out), visible(kEnd));
}

TEST_F(Inactivity, AnyKeyStartsTheSpellOverAndArmsTheWarningAgain) {
    time_t start = world.now;
    check_at(0, start);
    check_at(150, start);  // warned
    world.line_in = {'x'};
    EXPECT_EQ(poll_key(), 'x');  // at 150
    EXPECT_EQ(check_at(269, start), 0);
    EXPECT_EQ(world.line_out, "");
    EXPECT_EQ(check_at(270, start), 0);
    EXPECT_EQ(visible(world.line_out), visible(kWarning));
    // A batch of typing counts as well.
    world.line_in = {'a', 'b'};
    gather_input();
    EXPECT_EQ(check_at(449, start), 0) << "the typing at 270 moved the end to 450";
    EXPECT_EQ(check_at(450, start), 1);
}

TEST_F(Inactivity, OffWithoutMinutesAndNeverInLocalMode) {
    time_t start = world.now;
    door_settings.inactivity_minutes = 0;
    EXPECT_EQ(check_at(0, start), 0);
    EXPECT_EQ(check_at(100000 - 61, start), 0);
    EXPECT_EQ(world.line_out, "");
    door_settings.inactivity_minutes = 1;
    door_settings.local_mode = 1;
    door_settings.local_time_limit = 1;  // even a dropfile's local caller with a deadline
    EXPECT_EQ(check_at(100000 - 61, start), 0);
    EXPECT_EQ(world.line_out, "");
}

TEST_F(Inactivity, TheTimeLimitComesFirstWhenBothAreDue) {
    time_t start = world.now;
    check_at(0, start);
    door_settings.call_deadline = start + 200;
    EXPECT_EQ(check_at(200, start), 1);
    EXPECT_NE(world.line_out.find("TIME LIMIT"), std::string::npos);
    EXPECT_EQ(world.line_out.find("INACTIVITY"), std::string::npos);
}

TEST_F(Inactivity, GetKeyReturnsTheEndOfTheCall) {
    door_settings.inactivity_minutes = 1;
    terminal.last_key_time = world.now - 120;
    EXPECT_EQ(get_key(), kKeyInactive);
    EXPECT_EQ(call_over(), kKeyInactive);
    EXPECT_NE(world.line_out.find("INACTIVITY TIMEOUT"), std::string::npos);
}

// kov.ctl's inactivity line as the door reads it.
void read_ctl(const std::string& text) {
    reset_door_settings();
    char name[] = "/tmp/kov_idle_ctl_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    snprintf(door_settings.control_file_name, kPathCapacity, "%s", name);
    read_control_file();
    unlink(name);
}

TEST(InactivityControlLine, MinutesAndRefusals) {
    read_ctl("sysop X\n");
    EXPECT_EQ(door_settings.inactivity_minutes, 0);
    read_ctl("INACTIVITY 15\n");
    EXPECT_EQ(door_settings.inactivity_minutes, 15);
    read_ctl("inactivity 5\ninactivity 0\n");
    EXPECT_EQ(door_settings.inactivity_minutes, 0);
    for (const char* text : {"inactivity\n", "inactivity -5\n", "inactivity 5m\n",
                             "inactivity 99999999999999999999\n"}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                read_ctl(text);
            },
            ::testing::ExitedWithCode(255), "Error: The inactivity value '.*' in KOV.CTL")
            << text;
    }
}

// The real door, with the clock at a minute per second.
TEST(InactivityDoor, AnIdleCallerIsWarnedThenTheCallEndsWithZero) {
    kovtest::TestDir dir;
    dir.write("kov.ctl", "sysop Sys Op\ninactivity 1\n");
    std::string record(180, '\0');
    record.replace(0, 3, "Ann");
    record[110] = 60;  // an hour left: the time limit stays far away
    record[175] = 24;
    dir.write("lastuser.bbs", record);
    kovtest::Proc door;
    kovtest::RunOptions opt;
    opt.args = {"-P3"};
    opt.mode = kovtest::Mode::SocketPair;
    opt.fake_time = 1700000000;
    opt.clock_speed = 60;
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.line);
    ASSERT_TRUE(door.wait_line("INACTIVITY TIMEOUT", 8000)) << visible(door.line);
    EXPECT_EQ(door.wait_exit(), 0);
    size_t warning = door.line.find("\a\a\aPress a key within 1 minute or the call ends");
    ASSERT_NE(warning, std::string::npos) << visible(door.line);
    EXPECT_LT(warning, door.line.find("INACTIVITY TIMEOUT"));
    EXPECT_EQ(door.screen.find('\a'), std::string::npos) << "bells ring at the caller's end only";
    EXPECT_NE(door.screen.find("INACTIVITY TIMEOUT"), std::string::npos);
}

TEST(InactivityDoor, LocalModeIsNeverTimedOut) {
    kovtest::TestDir dir;
    dir.write("kov.ctl", "sysop Sys Op\ninactivity 1\n");
    kovtest::Proc door;
    kovtest::RunOptions opt;
    opt.args = {"-K"};
    opt.mode = kovtest::Mode::Pty;
    opt.fake_time = 1700000000;
    opt.clock_speed = 600;  // ten minutes a second
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_screen("Select: ")) << visible(door.screen);
    door.settle(1500);
    EXPECT_TRUE(door.running());
    EXPECT_EQ(door.screen.find("Press a key within"), std::string::npos);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

}  // namespace

// A warning printed while the door waits at a prompt leaves the cursor on a line of its own:
// the prompt is shown again below it.
TEST(WarningAtAPrompt, ThePromptIsShownAgainAfterTheWarning) {
    struct Case {
        const char* name;
        const char* control;
        int minutes;
        double clock_speed;
        std::string keys;    // sent once the main menu is up
        std::string prompt;  // where the door then waits
        std::string warning;
    };
    const Case cases[] = {
        {"the time limit at the main menu", "sysop Sys Op\n", 0, 0, "",
         "Select: ", "\a\a\a2 minutes remaining"},
        {"inactivity at the reading order question", "sysop Sys Op\ninactivity 1\n", 60, 60, "R",
         "Read in reverse-order(latest first)? [Y/n]",
         "\a\a\aPress a key within 1 minute or the call ends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::TestDir dir;
        dir.write("kov.ctl", c.control);
        std::string record(180, '\0');
        record.replace(0, 3, "Ann");
        record[110] = static_cast<char>(c.minutes);
        record[175] = 24;
        dir.write("lastuser.bbs", record);
        kovtest::Proc door;
        kovtest::RunOptions opt;
        opt.args = {"-P3"};
        opt.mode = kovtest::Mode::SocketPair;
        opt.fake_time = 1700000000;
        opt.clock_speed = c.clock_speed;
        ASSERT_TRUE(door.start(dir.program("kovp"), opt));
        ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.line);
        door.send(c.keys);
        std::string again = c.warning + "\033[K\r\n" + c.prompt;
        EXPECT_TRUE(door.wait_line(again, 8000)) << visible(door.line);
        door.kill_now();
        door.wait_exit();
    }
}

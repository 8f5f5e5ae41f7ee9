// kovhost end to end: the record it writes, how it starts the door on the
// caller's socket, and how the call ends. A small shell door stands in for
// kovp where the test is about the host itself; the real door shows that
// the record and the socket reach it as a host's would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/host_client.h"
#include "tests/support/harness.h"

namespace {

using hosttest::Client;
using hosttest::start_host;
using kovtest::Proc;
using kovtest::TestDir;

// Reports its arguments and the record's size on the line, waits for one
// line from the caller, and ends with exit code 7.
const char kEchoDoor[] =
    "#!/bin/sh\n"
    "printf 'args:%s|\\r\\n' \"$*\" >&3\n"
    "printf 'record:%s|\\r\\n' \"$(wc -c < rec/lastus01.bbs)\" >&3\n"
    "read -r line <&3\n"
    "printf 'bye\\r\\n' >&3\n"
    "exit 7\n";

// The same on standard input and output, for kovhost -f 0.
const char kStdioDoor[] =
    "#!/bin/sh\n"
    "printf 'stdio:%s|\\r\\n' \"$*\"\n"
    "read -r line\n"
    "exit 0\n";

void add_door(TestDir& dir, const char* name, const char* script) {
    dir.write(name, script);
    chmod(dir.file(name).c_str(), 0755);
}

void add_board(TestDir& dir) {
    dir.write("kov.ctl", "sysop The Sysop\ncolour 11 14 10 7 13\nlastuser_path rec\n");
    dir.write("kov_no.bbs", "Nothing here.\r\n");
    dir.write("kov_no.gbs", "\033[1;33mNothing here.\033[0m\r\n");
    mkdir(dir.file("rec").c_str(), 0755);
}

TEST(Kovhost, StartsTheDoorWithTheSocketOnItsDescriptorAndEndsWithIt) {
    TestDir dir;
    add_board(dir);
    add_door(dir, "echodoor", kEchoDoor);
    Proc host;
    int port = start_host(dir, host, {"-1", "-k", dir.file("echodoor"), "--", "-X+"});
    ASSERT_GT(port, 0) << host.screen;
    Client caller;
    ASSERT_TRUE(caller.connect_to(port));
    ASSERT_TRUE(caller.wait_for("record:")) << kovtest::visible(caller.got);
    EXPECT_EQ(caller.got.find('\xff'), std::string::npos)
        << "the host negotiates nothing: the door makes its own telnet offer";
    ASSERT_TRUE(caller.wait_for("|\r\n", 2000));
    EXPECT_NE(caller.got.find("args:-P3 -T1 -X+|"), std::string::npos) << caller.got;
    EXPECT_NE(caller.got.find("record:180|"), std::string::npos) << caller.got;
    caller.send_text("hi\n");
    EXPECT_TRUE(caller.wait_for("bye\r\n"));
    EXPECT_TRUE(caller.wait_closed()) << "the connection must close when the door ends";
    EXPECT_EQ(host.wait_exit(), 7) << "--once ends with the door's exit code";
    EXPECT_NE(host.screen.find("the door ended with exit code 7"), std::string::npos);
}

TEST(Kovhost, DescriptorZeroServesADoorOnStdio) {
    TestDir dir;
    add_board(dir);
    add_door(dir, "stdiodoor", kStdioDoor);
    Proc host;
    int port = start_host(dir, host, {"-1", "-f", "0", "-t", "0", "-k", dir.file("stdiodoor")});
    ASSERT_GT(port, 0) << host.screen;
    Client caller;
    ASSERT_TRUE(caller.connect_to(port));
    EXPECT_TRUE(caller.wait_for("stdio:-P0 -T0|")) << kovtest::visible(caller.got);
    EXPECT_EQ(dir.read("rec/lastuser.bbs").size(), 180u) << "node 0 reads lastuser.bbs";
    caller.send_text("x\n");
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(Kovhost, TurnsAwayASecondCallerWhileTheNodeIsBusy) {
    TestDir dir;
    add_board(dir);
    add_door(dir, "echodoor", kEchoDoor);
    Proc host;
    int port = start_host(dir, host, {"-1", "-k", dir.file("echodoor")});
    ASSERT_GT(port, 0) << host.screen;
    Client first, second;
    ASSERT_TRUE(first.connect_to(port));
    ASSERT_TRUE(first.wait_for("record:"));
    ASSERT_TRUE(second.connect_to(port));
    EXPECT_TRUE(second.wait_closed());
    EXPECT_NE(second.got.find("busy"), std::string::npos) << second.got;
    first.send_text("done\n");
    EXPECT_TRUE(first.wait_closed());
    EXPECT_EQ(host.wait_exit(), 7);
}

TEST(Kovhost, StopEndsTheCallAsAHangUp) {
    TestDir dir;
    add_board(dir);
    add_door(dir, "echodoor", kEchoDoor);
    Proc host;
    int port = start_host(dir, host, {"-k", dir.file("echodoor")});
    ASSERT_GT(port, 0) << host.screen;
    Client caller;
    ASSERT_TRUE(caller.connect_to(port));
    ASSERT_TRUE(caller.wait_for("record:"));
    kill(host.pid, SIGTERM);
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_NE(host.screen.find("killed by signal 1"), std::string::npos) << host.screen;
}

TEST(Kovhost, RefusesBadOptionsWithUsage) {
    TestDir dir;
    add_board(dir);
    const std::vector<std::vector<std::string>> cases = {
        {},                                       // no port
        {"-p", "70000"},                          // beyond the port range
        {"-p", "23x"},                            // not a number
        {"-p", "0", "-n", std::string(42, 'n')},  // longer than the door's name field
        {"-p", "0", "-l", "256"},                 // beyond the record's byte
        {"-p", "0", "-m", "-1"},                  // minutes are unsigned
        {"-p", "0", "-t", "32768"},               // beyond the door's node number
        {"-p", "0", "-f", "1"},                   // stdout cannot be the line alone
        {"-p", "0", "--bogus"},
    };
    for (const auto& args : cases) {
        kovtest::RunOptions opt;
        opt.args = args;
        kovtest::Result r = kovtest::run(dir.program("kovhost"), opt, 5000);
        EXPECT_EQ(r.exit_code, 255) << r.out;
        EXPECT_NE(r.out.find("Usage: kovhost"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind("kovhost: ", 0), 0u) << r.out;  // its own line first, no banner
    }
}

// A door that ends with an exit code of 128 or more, or is killed, is reported as it ended,
// and its caller hears that the call could not be taken.
TEST(Kovhost, ADoorThatFailsIsReportedAsItEndedAndItsCallerIsTold) {
    struct Case {
        const char* name;
        const char* script;
        int host_exit;
        const char* how;
    };
    const Case cases[] = {
        {"exit code 255", "#!/bin/sh\nexit 255\n", 255, "ended with exit code 255"},
        {"killed", "#!/bin/sh\nkill -9 $$\n", 128 + SIGKILL, "was killed by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        add_board(dir);
        add_door(dir, "faildoor", c.script);
        Proc host;
        int port = start_host(dir, host, {"-1", "-k", dir.file("faildoor")});
        ASSERT_GT(port, 0) << host.screen;
        Client caller;
        ASSERT_TRUE(caller.connect_to(port));
        EXPECT_TRUE(caller.wait_closed());
        EXPECT_NE(caller.got.find("could not take your call: its door " + std::string(c.how)),
                  std::string::npos)
            << kovtest::visible(caller.got);
        EXPECT_EQ(host.wait_exit(), c.host_exit);
        EXPECT_NE(host.screen.find(std::string("the door ") + c.how), std::string::npos)
            << host.screen;
    }
}

// The door stops without kov.ctl beside it whatever -r says, so kovhost says so at once and
// names -k, which takes the board's directory too.
TEST(Kovhost, NeedsTheDoorsControlFileAndNamesTheDoorOption) {
    TestDir dir;
    mkdir(dir.file("rec").c_str(), 0755);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-p", "0"}, std::vector<std::string>{"-p", "0", "-r", "rec"}}) {
        kovtest::RunOptions opt;
        opt.args = args;
        opt.cwd = dir.path;
        kovtest::Result r = kovtest::run(dir.program("kovhost"), opt, 5000);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("kov.ctl"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("give -k"), std::string::npos) << r.out;
    }
    TestDir board;
    add_board(board);
    add_door(board, "kovp", kEchoDoor);
    Proc host;
    int port = start_host(dir, host, {"-1", "-k", board.path});
    ASSERT_GT(port, 0) << host.screen;
    EXPECT_NE(host.screen.find("door " + board.path + "/kovp,"), std::string::npos) << host.screen;
}

// The real door reads what kovhost wrote: the caller's colour choice picks
// the banner, and the call reaches the main menu and ends cleanly on Q.
TEST(KovhostWithDoor, CallerRecordReachesTheDoor) {
    struct Case {
        const char* colour_option;
        std::string banner;
    } cases[] = {
        {"-C", "KOV v0.05a.OS/2 - Kovaline"},
        {"-c", "\033[0;1;32;40mKOV \033[1;35mv0.05a.OS/2"},
    };
    for (const Case& c : cases) {
        TestDir dir;
        add_board(dir);
        Proc host;
        int port = start_host(dir, host, {"-1", "-q", c.colour_option, "-n", "Ann Caller"});
        ASSERT_GT(port, 0) << host.screen;
        Client caller;
        ASSERT_TRUE(caller.connect_to(port));
        EXPECT_TRUE(caller.wait_for(c.banner)) << kovtest::visible(caller.got);
        EXPECT_TRUE(caller.wait_for("Select: ")) << kovtest::visible(caller.got);
        caller.send_text("q");
        EXPECT_TRUE(caller.wait_closed());
        EXPECT_EQ(host.wait_exit(), 0) << host.screen;
    }
}

}  // namespace

// The door's output as the caller's line and the local screen get it, end to end: what was
// produced has reached both before every wait, the local copy is the line's bytes in the same
// order, and a caller who stops reading is still ended by the time limit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/reader_support.h"

namespace {

using namespace readertest;

// The line's bytes as the local screen shows them: the bells go to the line only.
std::string without_bells(std::string bytes) {
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\a'), bytes.end());
    return bytes;
}

// At each kind of wait, everything the door produced so far is on both sides (a plain
// caller, so the line carries the screen's bytes).
TEST(DoorOutput, BothSidesHoldEverythingAtEveryWait) {
    struct Case {
        const char* name;
        int minutes;
        std::string keys;      // sent one at a time, each after the wait before it
        std::string waits[4];  // the text each wait shows last
    } cases[] = {
        {"menu and reading prompts", 30, "RY", {"Select: ", "[Y/n]", kReadPromptStart, ""}},
        {"non-stop to the last key",
         30,
         "RYN",
         {"Select: ", "[Y/n]", kReadPromptStart, kPressAKey}},
        {"time-limit warning at the menu", 0, "", {"2 minutes remaining", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.bulletins(numbered_set(40, 3));
        Caller caller;
        caller.minutes = c.minutes;
        Proc p;
        ASSERT_TRUE(board.start_remote(p, caller));
        for (size_t i = 0; i < 4 && !c.waits[i].empty(); i++) {
            ASSERT_TRUE(p.wait_line(c.waits[i], kWaitMs)) << tail(p.line);
            p.settle(300);
            // The local screen has texts of its own (the sysop's echo of a key), but what
            // the door wrote last before the wait is on both sides.
            std::string line = without_bells(p.line);
            std::string last = line.substr(line.size() - std::min<size_t>(line.size(), 40));
            ASSERT_GE(p.screen.size(), last.size());
            EXPECT_EQ(kovtest::visible(p.screen.substr(p.screen.size() - last.size())),
                      kovtest::visible(last));
            if (i < c.keys.size()) p.send(std::string(1, c.keys[i]));
        }
        p.kill_now();
    }
}

// Keeps the local screen's pipe drained (the sysop's screen takes everything) while the
// caller's line is left unread.
void drain_screen_only(Proc& p, int wait_ms = 50) {
    char buf[65536];
    struct pollfd pfd = {p.screen_ours, POLLIN, 0};
    while (poll(&pfd, 1, wait_ms) > 0) {
        ssize_t n = read(p.screen_ours, buf, sizeof buf);
        if (n <= 0) return;
        p.screen.append(buf, static_cast<size_t>(n));
        wait_ms = 0;
    }
}

// The caller stops reading in the middle of a non-stop listing and then hangs up while the
// door's output waits for the full line: the door ends at once, not after the rest of the
// listing, and the local screen holds, whole and in order, every bulletin it produced, then
// the carrier-lost message.
TEST(DoorOutput, CarrierLossInTheMiddleOfAListing) {
    Board board;
    board.bulletins(numbered_set(3000, 5));
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller{}, {"-X+"}));
    ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
    p.send("N");
    drain_screen_only(p, 500);
    size_t on_line = titles_shown(p.line).size();
    p.hangup();
    EXPECT_EQ(p.wait_exit(20000), 0);
    drain_screen_only(p);
    EXPECT_LT(on_line, 3000u) << "the line took the whole listing before the hang-up";
    std::vector<int> shown = titles_shown(p.screen);
    ASSERT_LT(shown.size(), 3000u) << "the listing went on after the hang-up";
    ASSERT_GE(shown.size(), on_line);
    for (size_t i = 0; i < shown.size(); i++) ASSERT_EQ(shown[i], 3000 - static_cast<int>(i));
    EXPECT_NE(p.screen.find("Carrier Lost...... forced exit!"), std::string::npos)
        << tail(p.screen);
}

// A caller starts a non-stop listing of thousands of bulletins on a blocking socketpair and
// stops reading: the door is not held by the full line and ends at its time limit, or by the
// inactivity rule when that comes first (the clock runs twenty times fast).
TEST(DoorOutput, ACallerWhoStopsReadingIsEndedByTheTimeLimitOrInactivity) {
    struct Case {
        const char* name;
        int minutes;                // the caller's time left: 0 ends the call 60 s after its start
        const char* control_extra;  // more kov.ctl lines
        const char* ending;         // on the local screen
    } cases[] = {
        {"time limit", 0, "", "TIME LIMIT"},
        {"inactivity", 30, "inactivity 1\n", "INACTIVITY TIMEOUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write_control(std::string("sysop Sys Op\n") + c.control_extra);
        board.bulletins(numbered_set(5000, 5));
        Caller caller;
        caller.minutes = c.minutes;
        board.write_caller(caller);
        RunOptions opt;
        opt.mode = Mode::SocketPair;
        opt.line_fd = kLineDescriptor;
        opt.args = {"-P3", "-X+"};
        opt.fake_time = 1800000000;
        opt.clock_speed = 20;
        Proc p;
        ASSERT_TRUE(p.start(board.dir.program("kovp"), opt));
        ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
        p.send("N");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (p.running() && std::chrono::steady_clock::now() < deadline) {
            drain_screen_only(p);
            int status = 0;
            if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
                p.reaped = true;
                p.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        ASSERT_FALSE(p.running()) << "the door was still held by the line";
        EXPECT_EQ(p.exit_code, 0);
        drain_screen_only(p);
        EXPECT_NE(p.screen.find(c.ending), std::string::npos) << tail(p.screen);
        // The call ended short of the listing's end: the door did not run it out.
        EXPECT_EQ(p.screen.find("Bulletin-1\r"), std::string::npos);
    }
}

}  // namespace

// Keys nobody typed, in-process against a scripted line and keyboard: a NUL from the line, a
// local extended key with a caller's byte beside it, cursor-position reports that come late
// or in pieces, and an escape sequence whose rest comes in a later piece.  Each case gives
// the keys the menus would act on, which must be the keys typed and no others.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "settings/settings.h"
#include "terminal/charset_probe.h"
#include "terminal/input_filter.h"
#include "terminal/terminal.h"
#include "tests/support/door_world.h"
#include "tests/support/test_env.h"

namespace {

using door_world::world;

// Bytes that reach the line once the door has waited `at_ms` in all (its waits sleep through
// the clock seam here); several can be queued, in order.
struct Late {
    int at_ms;
    std::string bytes;
};
std::deque<Late> late_bytes;
bool hang_up_when_done = false;  // the caller hangs up once everything has come and been read

void sleep_then_deliver(int ms) {
    world.sleeps++;
    world.slept_ms += ms;
    while (!late_bytes.empty() && late_bytes.front().at_ms <= world.slept_ms) {
        for (unsigned char c : late_bytes.front().bytes) world.line_in.push_back(c);
        late_bytes.pop_front();
    }
    if (hang_up_when_done && late_bytes.empty() && world.line_in.empty() && world.keys.empty()) {
        world.carrier = false;
    }
}

std::deque<int> bytes_of(const std::string& s) {
    std::deque<int> out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

class StrayKeys : public ::testing::Test {
   protected:
    door_world::DoorWorldGuard guard_;
    void SetUp() override {
        door_settings.local_mode = 0;
        door_settings.colour_mode = 0;
        door_settings.call_deadline = world.now + 100000;
        late_bytes.clear();
        hang_up_when_done = false;
        kovtest::fake_env().sleep_ms = sleep_then_deliver;
    }
    // The menu keys until nothing more comes (the call ends once the line is typed out).
    std::vector<int> menu_keys() {
        hang_up_when_done = true;
        std::vector<int> got;
        for (;;) {
            int key = get_menu_key();
            if (key < kKeyNone) return got;
            got.push_back(key);
        }
    }
};

TEST_F(StrayKeys, TheMenusActOnTheKeysTypedAndNoOthers) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<int> local;
        std::vector<Late> late;
        std::vector<int> expected;
    } cases[] = {
        {"a NUL from the line is dropped, never half a key",
         std::string("\rx\0y\r\0z", 8),
         {},
         {},
         {'\r', 'X', 'Y', '\r', 'Z'}},
        {"a local Down arrow with a caller's byte beside it",
         "x",
         {0, 0x50},
         {},
         {'X', KEY_SEQUENCE}},
        {"a local NUL alone takes no caller byte as its scan code", "p", {0}, {}, {'P'}},
        {"a whole cursor-position report is never a key", "\033[5;2Rq", {}, {}, {'Q'}},
        {"a report in pieces, its rest after the sequence's first looks",
         "\033[5;",
         {},
         {{100, "2R"}, {200, "e"}},
         {'E'}},
        {"a report's rest later than a key's grace",
         "\033[5;",
         {},
         {{kSequenceGraceMs + 500, "2R"}, {kSequenceGraceMs + 600, "e"}},
         {'E'}},
        {"a cursor key in two pieces is one key",
         "\033[",
         {},
         {{150, "A"}, {160, "r"}},
         {KEY_SEQUENCE, 'R'}},
        {"a local key while the caller's sequence is coming waits for its end",
         "\033[",
         {'z'},
         {{100, "A"}},
         {KEY_SEQUENCE, 'Z'}},
        {"a local Down arrow while the caller's report is coming",
         "\033[5;",
         {0, 0x50},
         {{100, "2R"}},
         {KEY_SEQUENCE}},
        {"a lone ESC is one key once the grace is over, the next byte its own",
         "\033",
         {},
         {{kSequenceGraceMs + 100, "r"}},
         {KEY_SEQUENCE, 'R'}},
    };
    for (const Case& c : cases) {
        door_world::fresh_door();
        hang_up_when_done = false;
        door_settings.call_deadline = world.now + 100000;
        world.line_in = bytes_of(c.line);
        world.keys.assign(c.local.begin(), c.local.end());
        late_bytes.assign(c.late.begin(), c.late.end());
        EXPECT_EQ(menu_keys(), c.expected) << c.what;
    }
}

// The charset question reads a half-read answer on until it is whole, in time rather than in
// looks, and what comes of it is never a key: the answer that settles it, a report that never
// became whole, and a whole report after the question.
TEST_F(StrayKeys, TheCharsetQuestionLeavesNoPieceOfAnAnswerAsTyping) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<Late> late;
        int utf8;
        std::vector<int> expected;
    } cases[] = {
        {"both whole, a key typed before them", "x\033[5;1R\033[5;2R", {}, 1, {'X'}},
        {"the second half-read at the deadline, its rest at 1.3 s",
         "\033[5;1R\033[5;",
         {{1300, "2R"}, {1400, "e"}},
         1,
         {'E'}},
        {"a half report that never ends is dropped",
         "\033[5;1R\033[5;",
         {{kProbeWaitMs + 5000, "q"}},
         0,
         {'Q'}},
        {"a whole report after the question is settled",
         "",
         {{1100, "\033[5;1R"}, {1200, "\033[5;3Rr"}},
         0,
         {'R'}},
    };
    for (const Case& c : cases) {
        door_world::fresh_door();
        hang_up_when_done = false;
        door_settings.charset = kCharsetAuto;
        door_settings.call_deadline = world.now + 100000;
        world.line_in = bytes_of(c.line);
        late_bytes.assign(c.late.begin(), c.late.end());
        choose_line_charset();
        EXPECT_EQ(door_settings.line_utf8, c.utf8) << c.what;
        EXPECT_EQ(menu_keys(), c.expected) << c.what;
    }
}

}  // namespace

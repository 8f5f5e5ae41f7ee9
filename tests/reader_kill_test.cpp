// The kill end to end: who may kill, the confirmation, where the reading goes on after a kill
// in either order (also around the separators of a two-level index), the only bulletin, and
// a kill that must reach the index file however the door ends.
#include <signal.h>

#include "store/check.h"
#include "tests/reader_support.h"

namespace readertest {
namespace {

// Plays key strokes to a running door and checks what it sent over the line and which keys the
// index holds afterwards. A kill changes the board's files, so each case gets a new Board, and the
// index is read after the door has ended. keys_of lists what is there and keys_without what should
// be there; expect_index_whole adds a check of the index against the data file.
std::vector<std::string> keys_of(const kovtest::IndexEntries& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.first);
    return keys;
}

// Gives the keys in ascending bulletin number, the order the index is compared in: count 5 with
// {3} killed gives the keys of 1, 2, 4 and 5. An empty killed list gives all of them.
std::vector<std::string> keys_without(int count, std::vector<int> killed) {
    std::vector<std::string> keys;
    for (int n = 1; n <= count; n++) {
        bool gone = false;
        for (int k : killed) gone = gone || k == n;
        if (!gone) keys.push_back(numbered(n).key);
    }
    return keys;
}

// A kill could remove the right key and still leave a damaged tree, so this goes beyond comparing
// keys. The first fault is quoted only when one was counted.
void expect_index_whole(const Board& board) {
    IndexCheckReport report;
    EXPECT_EQ(index_check(board.dir.file("KOV.idx").c_str(), board.dir.file("KOV.dat").c_str(), 0,
                          &report),
              1)
        << (report.fault_count > 0 ? report.faults[0] : "");
}

TEST(ReaderKill, GoesOnWithTheBulletinThatFollowedInEitherOrder) {
    struct Case {
        const char* option;
        std::string keys;
        std::vector<int> expected;
        int killed;
    };
    // In the first row two Enters lead from 1 to 3, ky kills 3 and shows 4 at once, one Enter
    // shows 5 and the last one ends the run. The third and fourth rows kill at either end of the
    // run, where there is nothing before or nothing after the victim.
    const Case cases[] = {
        {"-X+}", "\r\rky\r\r", {1, 2, 3, 4, 5}, 3},
        {"-X+", "\r\rky\r\r", {5, 4, 3, 2, 1}, 3},
        {"-X+", "ky\r\r\r\r", {5, 4, 3, 2, 1}, 5},
        {"-X+", "\r\r\r\rky", {5, 4, 3, 2, 1}, 1},
        // The position still counts the bulletins that exist: P after the kill goes back
        // past the killed one to the one before it.
        {"-X+}", "\r\rkyp\r\r\r", {1, 2, 3, 4, 2, 4, 5}, 3},
        {"-X+", "\r\rkyp\r\r\r", {5, 4, 3, 2, 4, 2, 1}, 3},
    };
    for (const Case& c : cases) {
        Board board;
        board.bulletins(numbered_set(5));
        Proc p;
        ASSERT_TRUE(board.start_local(p, {c.option}));
        // The added Enter answers the key wait that follows the run.
        EXPECT_EQ(answer_and_finish(p, c.keys + "\r", kReadPromptStart), 0);
        EXPECT_EQ(titles_shown(p.line), c.expected) << c.option << " " << kovtest::visible(c.keys);
        EXPECT_EQ(keys_of(board.index()), keys_without(5, {c.killed}));
        EXPECT_EQ(occurrences(p.line, "Deletion failed"), 0);
    }
}

// The keys of the root node of a two-level index, read from the file itself.
std::vector<std::string> root_keys(const std::string& index_bytes) {
    std::vector<std::string> keys;
    // The length of the used part is stored low byte first. The casts to uint8_t keep a byte of
    // 0x80 or more from turning negative.
    int used = (uint8_t)index_bytes[4] | ((uint8_t)index_bytes[5] << 8);
    for (size_t at = 10; at < 10 + (size_t)used;) {
        std::string key(index_bytes.c_str() + at + 8);
        keys.push_back(key);
        // An entry is 8 bytes, the key and its closing NUL, so a ten-digit key moves the position
        // on by 19.
        at += 9 + key.size();
    }
    return keys;
}

// Where the split falls is read from a probe board instead of being assumed. This relies on the
// same 60 bulletins building the same tree again for each victim.
TEST(ReaderKill, AroundTheSeparatorOfATwoLevelIndexGoesOnWithTheNextInBothOrders) {
    const int count = 60;  // one split: two leaves under a root of one key
    Board probe;
    probe.bulletins(numbered_set(count));
    std::vector<std::string> separators = root_keys(probe.dir.read("KOV.idx"));
    ASSERT_EQ(separators.size(), 1u);
    // Turns a key back into its bulletin number: 1700030000 gives 30.
    int separator = (int)((std::stoll(separators[0]) - 1700000000LL) / 1000);
    // The separator itself (an inner-node key), the first key of the leaf above it and the
    // last key of the leaf below it.
    for (int victim : {separator, separator + 1, separator - 1}) {
        for (int newest_first : {1, 0}) {
            Board board;
            board.bulletins(numbered_set(count));
            // The Enters needed to reach the victim. For victim 31 of 60 that is 29 from the
            // newest end and 30 from the oldest.
            int steps = newest_first ? count - victim : victim - 1;
            std::string keys(steps, '\r');
            keys += "ky\r\r";
            Proc p;
            ASSERT_TRUE(board.start_local(p, {newest_first ? "-X+" : "-X+}"}));
            ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs));
            p.send(keys);
            // The victim's prompt is number steps + 1, the bulletin after the kill brings the
            // next, and the first Enter after it the one checked last. The second Enter may
            // already have shown one more, so the size below is a lower bound.
            ASSERT_TRUE(wait_count(p, kReadPromptStart, steps + 3, 20000)) << tail(p.line);
            int after = newest_first ? victim - 1 : victim + 1;
            std::vector<int> shown = titles_shown(p.line);
            ASSERT_GE(shown.size(), (size_t)steps + 3);
            std::string label = "victim " + std::to_string(victim) +
                                (newest_first ? " newest first" : " oldest first");
            EXPECT_EQ(shown[steps], victim) << label;
            EXPECT_EQ(shown[steps + 1], after) << label;
            EXPECT_EQ(shown[steps + 2], newest_first ? after - 1 : after + 1) << label;
            // S leaves the run without reading the remaining bulletins, and the Enter answers the
            // key wait.
            p.send("s\r");
            EXPECT_EQ(p.wait_exit(), 0);
            EXPECT_EQ(keys_of(board.index()), keys_without(count, {victim})) << label;
            expect_index_whole(board);
        }
    }
}

TEST(ReaderKill, TheOnlyBulletinEndsTheRunWithTheDisplayFileBeforeTheKeyWait) {
    Board board;
    board.bulletins(numbered_set(1));
    Proc p;
    ASSERT_TRUE(board.start_local(p, {"-X+"}));
    EXPECT_EQ(answer_and_finish(p, "ky\r", kReadPromptStart), 0);
    size_t display = p.line.find(kColourDisplayText);
    ASSERT_NE(display, std::string::npos) << tail(p.line);
    // If the key wait were missing, find would give npos and this would still pass; the count
    // below rules that out.
    EXPECT_LT(display, p.line.find(kPressAKey));
    EXPECT_EQ(occurrences(p.line, kPressAKey), 1);
    EXPECT_TRUE(board.index().empty());
}

TEST(ReaderKill, AnythingButYAtSureDeletesNothingAndTheReadingGoesOn) {
    // Enter alone is among the answers because it takes the capital N of the prompt.
    for (const char* answer : {"n", "\r", "x"}) {
        Board board;
        board.bulletins(numbered_set(3));
        Proc p;
        ASSERT_TRUE(board.start_local(p, {"-X+"}));
        // A refused kill moves on like Enter does: the answer brings 2, the Enters bring 1, the
        // end of the run and the way past the key wait.
        EXPECT_EQ(answer_and_finish(p, std::string("k") + answer + "\r\r\r", kReadPromptStart), 0);
        EXPECT_EQ(titles_shown(p.line), std::vector<int>({3, 2, 1}));
        EXPECT_NE(p.line.find("\033[5;1;40;31m\033[K\r\nSure? [y/N]"), std::string::npos);
        EXPECT_EQ(keys_of(board.index()), keys_without(3, {}));
    }
}

TEST(ReaderKillRight, OnlyTheSysopOrTheAuthorAndNeverAnEmptyName) {
    struct Case {
        const char* caller;
        const char* sysop_line;  // kov.ctl line, "" for none
        const char* author;
        bool right;
    };
    const Case cases[] = {
        {"Jane Caller", "sysop Sys Op\n", "Author", false},
        {"sys op", "sysop Sys Op\n", "Author", true},  // A to Z without case
        {"jane caller", "sysop Sys Op\n", "JANE CALLER", true},
        {"J\xe4ne", "sysop Sys Op\n", "J\xc4NE", false},  // only A to Z fold
        {"", "", "Author", false},                        // empty caller, empty sysop
        {"", "sysop Sys Op\n", "", false},                // empty caller, empty author
    };
    for (const Case& c : cases) {
        Board board;
        board.write_control(c.sysop_line);
        std::vector<FixtureBulletin> set = {numbered(1, 1, c.author), numbered(2, 1, c.author)};
        board.bulletins(set);
        Caller caller;
        caller.name = c.caller;
        Proc p;
        ASSERT_TRUE(board.start_remote(p, caller, {"-X+"}));
        // With the right, ky kills 2, the newest. Without it both keys are ignored and the Enters
        // read on, so the same input ends the run either way.
        EXPECT_EQ(answer_and_finish(p, "ky\r\r\r", kReadPromptStart), 0);
        std::string label = std::string("caller '") + c.caller + "' author '" + c.author + "'";
        // Both bulletins have the same author, so the offer stands in both reading prompts or in
        // neither.
        EXPECT_EQ(occurrences(p.line, "  [K]ill"), c.right ? 2 : 0) << label;
        EXPECT_EQ(keys_of(board.index()), c.right ? keys_without(2, {2}) : keys_without(2, {}))
            << label;
    }
}

TEST(ReaderKill, ReachesTheIndexFileWhenTheDoorEndsInsideTheRun) {
    enum class WayOut { kHangUp, kSignal, kTimeLimit };
    for (WayOut way : {WayOut::kHangUp, WayOut::kSignal, WayOut::kTimeLimit}) {
        Board board;
        board.bulletins(numbered_set(3));
        Caller sysop;
        sysop.name = "Sys Op";
        sysop.minutes = 0;  // the call ends 60 s after the start
        Proc p;
        // Started by hand because this case has to set the clock options itself.
        if (way == WayOut::kTimeLimit) {
            board.write_caller(sysop);
            RunOptions opt;
            opt.mode = Mode::SocketPair;
            opt.line_fd = kLineDescriptor;
            opt.args = {"-P3", "-X+"};
            opt.fake_time = 1800000000;
            opt.clock_speed = 20;  // 60 s in 3 s
            ASSERT_TRUE(p.start(board.dir.program("kovp"), opt));
        } else {
            // Enough time that the limit cannot end the door before the hang-up or the signal
            // does.
            sysop.minutes = 30;
            ASSERT_TRUE(board.start_remote(p, sysop, {"-X+"}));
        }
        ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
        p.send("ky");
        // The second prompt shows that the kill was carried out and the run is still open. Ending
        // the door earlier could catch it before the confirmation was read.
        ASSERT_TRUE(wait_count(p, kReadPromptStart, 2)) << tail(p.line);
        switch (way) {
            case WayOut::kHangUp:
                p.hangup();
                break;
            case WayOut::kSignal:
                p.kill_now(SIGTERM);
                break;
            case WayOut::kTimeLimit:
                break;
        }
        // SIGTERM too must lead to an orderly end with status 0.
        EXPECT_EQ(p.wait_exit(), 0) << tail(p.screen);
        if (way == WayOut::kTimeLimit) {
            EXPECT_NE(p.line.find("TIME LIMIT"), std::string::npos);
        }
        EXPECT_EQ(keys_of(board.index()), keys_without(3, {3}));
        expect_index_whole(board);
    }
}

}  // namespace
}  // namespace readertest

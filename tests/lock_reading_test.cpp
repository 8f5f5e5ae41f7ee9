// A reading run through the real door while other processes change the database between
// two of its steps: deletions (also of the bulletin on screen), a pack that moves every
// record, an import, and a kill after such a change.  The run must go on with the right
// bulletin in its order, show none twice, and read every record at its new offset.  And a
// door waiting for another node's lock still watches the caller's line.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/check.h"
#include "store/index.h"
#include "store/lock.h"
#include "tests/reader_support.h"

namespace readertest {
namespace {

constexpr char kOldestFirst[] = "-X+}";
constexpr char kNewestFirst[] = "-X+";

// Deletes the entries of these bulletins as another node's change: under the lock.
void delete_bulletins(Board& board, const std::vector<int>& numbers) {
    DbLock lock;
    std::string index = board.dir.file("KOV.idx");
    ASSERT_TRUE(db_lock_begin_write(&lock, index.c_str(), nullptr).ok());
    IndexFile ix;
    EXPECT_TRUE(index_open(index.c_str(), &ix, 0).ok());
    for (int n : numbers) {
        IndexEntry e;
        index_entry_set(&e, numbered(n).key.c_str(), 0);
        ASSERT_TRUE(index_delete(&e, &ix).ok()) << n;
    }
    EXPECT_TRUE(index_close(&ix).ok());
    db_lock_close(&lock);
}

void run_tool(Board& board, const std::string& program, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    opt.cwd = board.dir.path;
    opt.fake_time = 1800000000;
    kovtest::Result r = kovtest::run(board.dir.program(program), opt);
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

void pack(Board& board) {
    run_tool(board, "kovdelp", {"-P"});
}

// One bulletin imported by kov_addp, keyed by the clock: above every numbered key.
void import_bulletin(Board& board, int n) {
    board.dir.write("in.txt", "\\\\\\Bulletin-" + std::to_string(n) + "\nline 1 of " +
                                  std::to_string(n) + "\n");
    run_tool(board, "kov_addp", {"-Iin.txt"});
}

enum class Change { kDelete, kDeleteAndPack, kImport };

struct Case {
    const char* name;
    const char* order;
    int count;           // bulletins on the board
    int prompts_before;  // reading prompts seen when the other node changes things
    Change change;
    std::vector<int> numbers;  // deleted, or the one imported
    std::string keys_after;    // the caller's keys after the change
    std::vector<int> shown;    // every title the caller sees, in order
    int already_first = 0;     // times the caller is told the run is at its first bulletin
};

void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    Board board;
    board.bulletins(numbered_set(c.count));
    Proc p;
    ASSERT_TRUE(board.start_local(p, {c.order}));
    for (int i = 1; i <= c.prompts_before; i++) {
        ASSERT_TRUE(wait_count(p, kReadPromptStart, i)) << tail(p.line);
        if (i < c.prompts_before) p.send("\r");
    }
    switch (c.change) {
        case Change::kDelete:
            delete_bulletins(board, c.numbers);
            break;
        case Change::kDeleteAndPack:
            delete_bulletins(board, c.numbers);
            pack(board);
            break;
        case Change::kImport:
            import_bulletin(board, c.numbers[0]);
            break;
    }
    p.send(c.keys_after);
    ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
    p.send("\r");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(titles_shown(p.line), c.shown) << tail(p.line);
    // Each bulletin shown is its own record, not whatever its old offset now holds.
    for (int n : c.shown) {
        EXPECT_NE(p.line.find("line 1 of " + std::to_string(n) + "\n"), std::string::npos) << n;
    }
    EXPECT_EQ(occurrences(p.line, "Deletion failed"), 0);
    EXPECT_EQ(occurrences(p.line, "Already at the first Bulletin."), c.already_first);
    // No raw record bytes (the header's start and end marks) reach the screen.
    EXPECT_EQ(p.line.find('\x02'), std::string::npos) << tail(p.line);
    IndexCheckReport report;
    EXPECT_EQ(index_check(board.dir.file("KOV.idx").c_str(), board.dir.file("KOV.dat").c_str(), 0,
                          &report),
              1)
        << report.faults[0];
}

TEST(ReadingUnderChange, GoesOnWithTheRightBulletinAfterAnotherNodesDeletion) {
    const Case cases[] = {
        {"the next one deleted", kOldestFirst, 5, 2, Change::kDelete, {3}, "\r\r\r", {1, 2, 4, 5}},
        {"the next one deleted, newest first",
         kNewestFirst,
         5,
         2,
         Change::kDelete,
         {3},
         "\r\r\r",
         {5, 4, 2, 1}},
        {"the one on screen deleted",
         kOldestFirst,
         5,
         3,
         Change::kDelete,
         {3},
         "\r\r\r",
         {1, 2, 3, 4, 5}},
        {"the one on screen deleted, newest first",
         kNewestFirst,
         5,
         3,
         Change::kDelete,
         {3},
         "\r\r\r",
         {5, 4, 3, 2, 1}},
        {"the last ones deleted", kOldestFirst, 5, 2, Change::kDelete, {3, 4, 5}, "\r", {1, 2}},
        {"P after the one before was deleted",
         kOldestFirst,
         5,
         3,
         Change::kDelete,
         {2},
         "p\r\r\r\r",
         {1, 2, 3, 1, 3, 4, 5}},
        // P finds every bulletin before the one on screen gone: the caller is told so and
        // the run goes on after the one on screen.
        {"P after the only one before was deleted, newest first",
         kNewestFirst,
         3,
         2,
         Change::kDelete,
         {3},
         "p\r",
         {3, 2, 1},
         1},
        {"P after the only one before was deleted, oldest first",
         kOldestFirst,
         3,
         2,
         Change::kDelete,
         {1},
         "p\r",
         {1, 2, 3},
         1},
        // The caller kills the bulletin on screen after another node deleted both of its
        // neighbours.
        {"a kill after another node's deletion",
         kNewestFirst,
         5,
         2,
         Change::kDelete,
         {5, 3},
         "ky\r\r",
         {5, 4, 2, 1}},
    };
    for (const Case& c : cases) run_case(c);
}

TEST(ReadingUnderChange, APackMovingEveryRecordIsReadAtTheNewOffsets) {
    const Case cases[] = {
        {"pack, oldest first",
         kOldestFirst,
         5,
         2,
         Change::kDeleteAndPack,
         {1, 3},
         "\r\r\r",
         {1, 2, 4, 5}},
        {"pack, newest first",
         kNewestFirst,
         5,
         2,
         Change::kDeleteAndPack,
         {1, 2},
         "\r\r",
         {5, 4, 3}},
        // A three-level index shrinks under the reader's cached path.
        {"pack of a deep index",
         kOldestFirst,
         1500,
         1,
         Change::kDeleteAndPack,
         [] {
             std::vector<int> gone;
             for (int n = 2; n <= 1400; n++) gone.push_back(n);
             return gone;
         }(),
         "\rs",
         {1, 1401}},
        // Every bulletin deleted and packed away while the caller reads the second: P finds
        // none before it, and the run ends.
        {"P after everything was packed away",
         kOldestFirst,
         3,
         2,
         Change::kDeleteAndPack,
         {1, 2, 3},
         "p",
         {1, 2},
         1},
    };
    for (const Case& c : cases) run_case(c);
}

TEST(ReadingUnderChange, APostMeanwhileComesAtTheEndOldestFirstAndNotAtAllNewestFirst) {
    const Case cases[] = {
        {"import, oldest first", kOldestFirst, 3, 3, Change::kImport, {99}, "\r\r", {1, 2, 3, 99}},
        {"import, newest first", kNewestFirst, 3, 1, Change::kImport, {99}, "\r\r\r", {3, 2, 1}},
    };
    for (const Case& c : cases) run_case(c);
}

// Reads the screen a little at a time until `text` is on it, and no further: Proc's pump
// would read for as long as the door writes.
bool read_screen_until(Proc& p, const std::string& text) {
    constexpr size_t kSmallRead = 256;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (p.line.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd pfd = {p.line_ours, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        char bytes[kSmallRead];
        ssize_t n = read(p.line_ours, bytes, sizeof bytes);
        if (n <= 0) return false;
        p.line.append(bytes, static_cast<size_t>(n));
        p.screen.append(bytes, static_cast<size_t>(n));
    }
    return true;
}

// A non-stop listing takes its next entries ahead, several at a time: a change made while it
// shows them must still be honoured by the entries after the one on screen.  The bulletins are
// long, so that the door, whose screen the test stops reading once the third bulletin's title
// is there, is held by the full terminal long before it could show the twentieth.
TEST(ReadingUnderChange, ANonStopListingHonoursAChangeMadeWhileItShowsTheEntriesItTookAhead) {
    constexpr int kBulletins = 30;
    constexpr int kLongLines = 100;
    struct NonStopCase {
        const char* name;
        Change change;
        std::vector<int> numbers;
        std::vector<int> shown;
    };
    std::vector<int> gone;
    std::vector<int> kept;
    for (int n = 1; n <= kBulletins; n++) (n >= 20 && n < kBulletins ? gone : kept).push_back(n);
    std::vector<int> kept_and_new = kept;
    kept_and_new.push_back(99);
    std::vector<int> every;
    for (int n = 1; n <= kBulletins; n++) every.push_back(n);
    every.push_back(99);
    const NonStopCase cases[] = {
        {"deleted ahead", Change::kDelete, gone, kept},
        {"deleted ahead and packed", Change::kDeleteAndPack, gone, kept},
        {"posted meanwhile", Change::kImport, {99}, every},
    };
    for (const NonStopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        std::vector<FixtureBulletin> set;
        for (int n = 1; n <= kBulletins; n++) {
            // The first is short, so that its reading prompt comes before any More prompt.
            FixtureBulletin b = numbered(n, n == 1 ? 1 : kLongLines);
            for (std::string& line : b.lines) line.resize(kBulletinLineMax - 8, '.');
            set.push_back(b);
        }
        board.bulletins(set);
        Proc p;
        ASSERT_TRUE(board.start_local(p, {kOldestFirst}));
        ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
        p.send("N");
        ASSERT_TRUE(read_screen_until(p, "Bulletin-3\033")) << tail(p.line);
        if (c.change == Change::kImport) {
            import_bulletin(board, 99);
        } else {
            delete_bulletins(board, c.numbers);
            if (c.change == Change::kDeleteAndPack) pack(board);
        }
        ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
        p.send("\r");
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(titles_shown(p.line), c.shown) << tail(p.line);
        EXPECT_EQ(p.line.find('\x02'), std::string::npos) << tail(p.line);
    }
}

// While another node holds the lock the door waits, and still watches the line: a caller
// who hangs up meanwhile ends the door at once, and the door has changed nothing.
TEST(LockWait, ACallerWhoHangsUpWhileTheDoorWaitsForTheLockEndsTheDoor) {
    struct HangUpCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> steps;  // wait for, then send
    };
    const HangUpCase cases[] = {
        {"a reading", {{"]uit", "R"}, {"[Y/n]", "Y"}}},
        {"a posting",
         {{"]uit", "E"},
          {"Please enter a title for your bulletin:", "Waiting\r"},
          {"1: ", "a line\r"},
          {"2: ", "\r"},
          {"Select: ", "S"}}},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.bulletins(numbered_set(3));
        std::string index = board.dir.read("KOV.idx"), data = board.dir.read("KOV.dat");
        DbLock other_node;
        ASSERT_TRUE(
            db_lock_begin_write(&other_node, board.dir.file("KOV.idx").c_str(), nullptr).ok());
        Proc p;
        ASSERT_TRUE(board.start_remote(p, Caller()));
        for (const auto& step : c.steps) {
            ASSERT_TRUE(p.wait_line(step.first, kWaitMs)) << tail(p.line);
            p.send(step.second);
        }
        p.settle(300);
        EXPECT_TRUE(p.running()) << "the door did not wait for the lock";
        p.hangup();
        EXPECT_EQ(p.wait_exit(kWaitMs), 0) << tail(p.screen);
        db_lock_close(&other_node);
        EXPECT_EQ(board.dir.read("KOV.idx"), index);
        EXPECT_EQ(board.dir.read("KOV.dat"), data);
        EXPECT_EQ(titles_shown(p.line), std::vector<int>{});
    }
}

}  // namespace
}  // namespace readertest

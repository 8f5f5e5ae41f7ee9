// Crashes: the real programs killed with SIGKILL at random moments (seeded,
// so a failure can be replayed) during an import, a posting, a kill and a
// pack.  After each, kovchk either finds the database sound, which the
// store's check walk confirms, or names its faults; the repair then makes it
// sound, and every bulletin that was whole before the run is there, byte for
// byte, beside at most the change the run was making.  The moments are drawn
// across the time a run takes, so every outcome is allowed at every moment
// and a loaded machine only shifts where the kills land.
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kOld = 100;
constexpr int kRecent = 200;
constexpr int kImported = 200;  // enough splits, and more leaves than cache slots
constexpr unsigned kSeed = 20261222;

using Clock = std::chrono::steady_clock;

long long micros_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

std::string news_file() {
    std::string text;
    for (int n = 1; n <= kImported; n++) {
        text += "\\\\\\News " + std::to_string(n) + "\n";
        for (int i = 0; i < n % 3; i++) text += "news line " + std::to_string(i) + "\n";
    }
    return text;
}

// A run to be cut short: started, then killed `delay_us` after its last key
// (or its start, for the utilities).  Returns the time it took when left alone.
struct Run {
    const char* program;
    std::vector<std::string> args;
    bool door;  // a local door session on a pseudo-terminal
    std::vector<std::pair<std::string, std::string>> steps;  // wait, then type
    std::vector<std::string> may_be_gone;
    bool may_add;          // the run adds bulletins (import, post)
    std::string finished;  // door: this text on the screen for the `times`-th time ends the change
    int times;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Until the door shows that the change is over (it then waits for the caller).
bool wait_finished(Proc& p, const Run& r) {
    Clock::time_point start = Clock::now();
    while (occurrences(p.screen, r.finished) < (size_t)r.times) {
        if (micros_since(start) > kWaitMs * 1000LL || p.screen_eof) return false;  // it died
        p.pump(20);
    }
    return true;
}

long long run_once(const Board& board, const Run& r, long long delay_us, int* exit_code,
                   std::vector<std::string> env = {}) {
    RunOptions opt = board.options(r.args);
    opt.env = std::move(env);
    opt.mode = r.door ? kovtest::Mode::Pty : kovtest::Mode::Pipes;
    Proc p;
    if (!p.start(board.dir.program(r.program), opt)) return -1;
    for (const auto& step : r.steps) {
        if (!p.wait_screen(step.first, kWaitMs)) break;
        p.send(step.second);
    }
    Clock::time_point from = Clock::now();
    if (delay_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        p.kill_now(SIGKILL);
        *exit_code = p.wait_exit(kWaitMs);
        return micros_since(from);
    }
    if (r.door) {
        bool done = wait_finished(p, r);
        long long took = micros_since(from);
        p.kill_now(SIGTERM);  // a hang-up: the door ends through exit, its handlers run
        int code = p.wait_exit(kWaitMs);
        *exit_code = done ? code : -1;
        return took;
    }
    *exit_code = p.wait_exit(kWaitMs);
    return micros_since(from);
}

// Whatever a bulletin added by the run holds, it must be whole: the check walk
// sees to that; here only keys that nobody added may not appear.
Bulletins any_new_keys(const Bulletins& before, const Bulletins& after) {
    Bulletins added;
    for (const auto& a : after) {
        if (!before.count(a.first)) added[a.first] = "";
    }
    return added;
}

// After a crash: kovchk finds the database sound (and the check walk agrees)
// or names its faults; kovchk -R then makes it sound; no bulletin is lost.
void expect_recovered(Board& board, const Run& r, const Bulletins& before, const std::string& how,
                      int* repaired) {
    kovtest::Result check = board.run("kovchk", {});
    std::string why;
    bool sound = board.sound(&why);
    if (check.exit_code == 0) {
        ASSERT_TRUE(sound) << how << ": kovchk passed " << why;
    } else {
        ASSERT_EQ(check.exit_code, 1) << how << ": " << check.out;
        EXPECT_NE(check.out.find("Fault"), std::string::npos) << how << ": " << check.out;
    }
    if (!sound) {
        kovtest::Result repair = board.run("kovchk", {"-R"});
        ASSERT_EQ(repair.exit_code, 0) << how << ": " << kovtest::visible(repair.out) << "\n"
                                       << check.out;
        ASSERT_TRUE(board.sound(&why)) << how << ": " << why;
        ++*repaired;
    }
    Bulletins after = board.bulletins();
    EXPECT_TRUE(holds_every_bulletin(before, after, r.may_be_gone,
                                     r.may_add ? any_new_keys(before, after) : Bulletins()))
        << how;
}

// Killed just before each transfer of the index in turn, then at `random_runs`
// random moments across the time a run takes.
void crash_many_times(const Run& r, int random_runs) {
    Board board;
    Bulletins before = board.fill(kOld, kRecent);
    board.dir.write("news.txt", news_file());
    board.save("template.");
    int code = -1;
    std::string log = board.dir.file("transfers.log");
    long long took = run_once(board, r, -1, &code, {"KOVTEST_TRANSFER_LOG=" + log});
    ASSERT_EQ(code, 0) << r.program;
    int transfers = atoi(board.dir.read("transfers.log").c_str());
    int repaired = 0;
    for (int n = 1; n <= transfers; n++) {
        board.restore("template.");
        run_once(board, r, -1, &code, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(n)});
        expect_recovered(board, r, before,
                         std::string(r.program) + " killed at transfer " + std::to_string(n),
                         &repaired);
        if (::testing::Test::HasFailure()) return;
    }
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<long long> moment(0, took + took / 4);
    for (int i = 0; i < random_runs; i++) {
        board.restore("template.");
        long long delay = moment(random);
        run_once(board, r, delay, &code);
        expect_recovered(board, r, before,
                         std::string(r.program) + " killed after " + std::to_string(delay) + " us",
                         &repaired);
        if (::testing::Test::HasFailure()) return;
    }
    printf("[ info ] %s: %d transfers, %d random kills, %d repaired (a run takes %lld us)\n",
           r.program, transfers, random_runs, repaired, took);
}

TEST(Crash, AnImportKilledAtRandomLosesNoBulletin) {
    crash_many_times({"kov_addp", {"-Inews.txt"}, false, {}, {}, true, "", 0}, 100);
}

TEST(Crash, APackKilledAtRandomLosesNoBulletin) {
    crash_many_times({"kovdelp", {"-P"}, false, {}, {}, false, "", 0}, 100);
}

TEST(Crash, APostingKilledAtRandomLosesNoBulletin) {
    crash_many_times({"kovp",
                      {"-K"},
                      true,
                      {{"Select: ", "E"},
                       {"Please enter a title", "Posted\r"},
                       {" 1: ", "line one\r"},
                       {" 2: ", "\r"},
                       {"[C]ontinue", "S"}},
                      {},
                      true,
                      "Select: ",
                      3},
                     10);
}

TEST(Crash, AKillKilledAtRandomLosesNoOtherBulletin) {
    crash_many_times({"kovp",
                      {"-K", "-X+"},
                      true,
                      {{"[ENTER] for Next", "k"}, {"Sure", "y"}},
                      {kovtest::key_of(kRecentBase + kRecent - 1)},
                      false,
                      "[ENTER] for Next",
                      2},
                     10);
}

// kovchk -R itself killed at random moments across the time it takes (its copies, the saved
// records, the new index's build, its sync, the rename, the check after it) on an index with two
// leaves lost: the next kovchk -R finishes it, and every bulletin is indexed or saved whole.
TEST(Crash, ARepairKilledAtRandomIsFinishedByTheNext) {
    Board board;
    Bulletins before = board.fill(kOld, kRecent);
    std::string idx = board.dir.read("KOV.idx");
    lose_two_leaves(&idx);
    board.dir.write("KOV.idx", idx);
    board.save("template.");
    const hostile::Run repair{"kovchk", {"-R"}, false, {}, {}, false, "", 0};
    int code = -1;
    long long took = run_once(board, repair, -1, &code);
    ASSERT_EQ(code, 0);
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<long long> moment(0, took + took / 4);
    for (int i = 0; i < 60; i++) {
        board.restore("template.");
        for (const char* f :
             {"KOV.idx.new", "KOV.unindexed.new", "KOV.unindexed.txt", "KOV.unindexed.1.txt"})
            unlink(board.dir.file(f).c_str());
        long long delay = moment(random);
        SCOPED_TRACE("kovchk -R killed after " + std::to_string(delay) + " us");
        run_once(board, repair, delay, &code);
        kovtest::Result next = board.run("kovchk", {"-R"});
        ASSERT_EQ(next.exit_code, 0) << next.out;
        ASSERT_TRUE(board.sound());
        for (const char* f : {"KOV.idx.new", "KOV.unindexed.new", "KOV.unindexed.1.txt"})
            EXPECT_FALSE(board.dir.exists(f)) << f;
        ASSERT_TRUE(kept_or_saved(board, before));
    }
}

}  // namespace
}  // namespace hostile

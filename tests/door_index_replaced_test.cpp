// A door that reads while kovchk -R or kovdelp -P puts a new index under the database's name:
// the kill the sysop then confirms lands in the index every program uses, and the database
// stays sound.
#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kCount = 6;
constexpr int32_t kNoSuchRecord = 1000000;  // an entry the repair drops: it reaches no record
constexpr char kReadPrompt[] = "[ENTER] for Next";

// kCount bulletins, and below them one key whose entry reaches no record, so that kovchk -R
// has something to mend and writes a new index.
Bulletins fill_with_one_dangling_entry(Board* board) {
    Bulletins b = board->fill(0, kCount);
    kovtest::IndexEntries entries = kovtest::read_index(board->index());
    entries.push_back({kovtest::key_of(kRecentBase - 100), kNoSuchRecord});
    kovtest::write_index(board->index(), entries);
    return b;
}

// kCount bulletins and, between them, records no entry reaches, so that kovdelp -P moves every
// record after the first and writes a new index.
Bulletins fill_with_killed_records(Board* board) {
    std::vector<FixtureBulletin> all;
    for (int i = 0; i < 2 * kCount; i++) all.push_back(numbered_bulletin(kRecentBase + i, i));
    for (int i = 1; i < 2 * kCount; i += 2) all[(size_t)i].indexed = false;
    kovtest::write_database(board->data(), board->index(), all);
    return board->bulletins();
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Replacer {
    const char* name;
    Bulletins (*fill)(Board* board);
    std::vector<std::string> run;  // the program, then its arguments
};

void kill_confirmed_after_the_index_was_replaced(const Replacer& r) {
    SCOPED_TRACE(r.name);
    Board board;
    Bulletins before = r.fill(&board);
    std::string newest = before.rbegin()->first;
    ino_t old_index = inode_of(board.index());

    RunOptions opt = board.options({"-K", "-X+"});
    opt.mode = kovtest::Mode::Pty;
    Proc door;
    ASSERT_TRUE(door.start(board.dir.program("kovp"), opt));
    size_t seen = 0;
    ASSERT_TRUE(door.wait_screen_after(kReadPrompt, &seen, kWaitMs)) << door.screen;

    kovtest::Result replaced =
        board.run(r.run[0], std::vector<std::string>(r.run.begin() + 1, r.run.end()));
    ASSERT_EQ(replaced.exit_code, 0) << replaced.out;
    ASSERT_NE(inode_of(board.index()), old_index) << replaced.out;

    door.send("k");
    ASSERT_TRUE(door.wait_screen_after("Sure", &seen, kWaitMs)) << door.screen;
    door.send("y");
    ASSERT_TRUE(door.wait_screen_after(kReadPrompt, &seen, kWaitMs)) << door.screen;
    door.send("s");
    ASSERT_TRUE(door.wait_screen_after("Press a key", &seen, kWaitMs)) << door.screen;
    door.send("\r");
    EXPECT_EQ(door.wait_exit(kWaitMs), 0) << kovtest::visible(door.screen);

    std::string why;
    ASSERT_TRUE(board.sound(&why)) << why;
    Bulletins after = board.bulletins();
    EXPECT_EQ(after.count(newest), 0u) << "the killed bulletin is still on the board";
    EXPECT_TRUE(holds_every_bulletin(before, after, {newest}));
    EXPECT_EQ(after.size(), before.size() - 1);
    kovtest::Result check = board.run("kovchk", {});
    EXPECT_EQ(check.exit_code, 0) << check.out;
}

TEST(IndexReplacedWhileReading, AKillConfirmedAfterARepairOrAPackHoldsAndTheDatabaseIsSound) {
    const Replacer replacers[] = {
        {"kovchk -R", fill_with_one_dangling_entry, {"kovchk", "-R"}},
        {"kovdelp -P", fill_with_killed_records, {"kovdelp", "-P"}},
    };
    for (const Replacer& r : replacers) {
        kill_confirmed_after_the_index_was_replaced(r);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace hostile

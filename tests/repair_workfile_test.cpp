// kovchk -R's own work files: what an earlier repair cut short left of them is removed and the
// repair starts again; anything under their names that is not a regular file is someone
// else's, so the repair refuses and leaves it, and the database, as they were.
#include <sys/stat.h>

#include "tests/hostile_support.h"

namespace hostile {
namespace {

// Runs kovchk -R on a board whose index has lost two leaves, with something already lying under
// the names the repair wants for its own files. The fixture damages the index before each test, so
// the repair has real work to do. One test plants regular files and expects a finished repair; the
// other plants links, a FIFO and a directory in turn and compares the board before and after the
// refusal.
constexpr int kCount = 150;

struct Stale : ::testing::Test {
    Board board;
    Bulletins before;

    void SetUp() override {
        before = board.fill(0, kCount);
        std::string idx = board.dir.read("KOV.idx");
        lose_two_leaves(&idx);  // some records to save, some to index again
        board.dir.write("KOV.idx", idx);
    }
};

TEST_F(Stale, AnEarlierRepairsWorkFilesAreRemovedAndTheRepairStartsAgain) {
    board.dir.write("KOV.idx.new", std::string(3000, 'x'));
    // The length 8 is given because the literal holds a NUL: without it the string would end after
    // the 7 characters in front.
    board.dir.write("KOV.idx.new.jnl", std::string("KOVJNL2\0", 8) + std::string(40, '\x01'));
    board.dir.write("KOV.unindexed.new", "\\\\\\Half a bulletin\nline 0 of");
    kovtest::Result repair = board.run("kovchk", {"-R"});
    ASSERT_EQ(repair.exit_code, 0) << repair.out;
    EXPECT_NE(repair.out.find("3 work files left by a repair that was cut short were removed.\n"),
              std::string::npos)
        << repair.out;
    for (const char* f : {"KOV.idx.new", "KOV.idx.new.jnl", "KOV.unindexed.new"})
        EXPECT_FALSE(board.dir.exists(f)) << f;
    EXPECT_TRUE(board.sound());
    kovtest::Result again = board.run("kovchk", {"-R"});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_NE(again.out.find("nothing was changed"), std::string::npos) << again.out;
}

TEST_F(Stale, AWorkFileNameThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;  // the work file's name
        const char* what;
        // An ASSERT that fails inside one of these functions returns from that function alone, so
        // the case would still run on.
        void (*plant)(const Board& board, const std::string& path);
    };
    const Case cases[] = {
        {"KOV.idx.new", "a symbolic link",
         [](const Board& b, const std::string& path) {
             // The target file is written before the link is planted, so a write through the link
             // would change its text.
             ASSERT_EQ(symlink(b.dir.file("target").c_str(), path.c_str()), 0);
         }},
        {"KOV.idx.new.jnl", "a FIFO",
         [](const Board&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"KOV.unindexed.new", "a symbolic link for the saved records",
         [](const Board& b, const std::string& path) {
             ASSERT_EQ(symlink(b.dir.file("target").c_str(), path.c_str()), 0);
         }},
        {"KOV.idx.new", "a directory",
         [](const Board&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    board.save("damaged.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.restore("damaged.");
        board.dir.write("target", "not the repair's");
        std::string path = board.dir.file(c.name);
        c.plant(board, path);
        std::string idx = board.dir.read("KOV.idx");
        kovtest::Result repair = board.run("kovchk", {"-R"});
        EXPECT_EQ(repair.exit_code, 1) << repair.out;
        EXPECT_NE(repair.out.find("Repair failed: the work file " + path +
                                  " is not a regular file, so it was left as it is: move it "
                                  "away and repair again.\n"),
                  std::string::npos)
            << repair.out;
        EXPECT_EQ(board.dir.read("target"), "not the repair's");
        EXPECT_EQ(board.dir.read("KOV.idx"), idx);
        struct stat st;
        // lstat looks at the link itself; stat would follow it to the target, a regular file, and
        // the next check would fail.
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        // unlink removes a link or a FIFO and rmdir a directory, so the pair serves each case. The
        // name must be free again, as KOV.idx.new is planted twice.
        unlink(path.c_str());
        rmdir(path.c_str());
        EXPECT_FALSE(board.dir.exists("KOV.unindexed.txt")) << "written before the refusal";
    }
}

}  // namespace
}  // namespace hostile

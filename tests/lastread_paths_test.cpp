// The last-read file's path, from kovchk -L or kov.ctl's `lastread` line, named at what is no
// last-read file of its own: a symbolic link, a directory, a FIFO, a device, the database's
// own files.  kovchk (check, -R, -N*) and the door refuse it and leave it as it was; a link
// planted at the work name is never written through; and kovchk finds the file kov.ctl names.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/lastread.h"
#include "tests/reader_support.h"
#include "tests/support/private_device.h"

namespace readertest {
namespace {

kovtest::Result kovchk(Board& board, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    return kovtest::run(board.dir.program("kovchk"), opt, 15000);
}

// Every way kovchk may take the path: as -L, or from kov.ctl, each for a check, a repair and
// the reset of everyone.  Each must refuse with exit code 1 and say why.
void expect_every_kovchk_refuses(Board& board, const std::string& name, const std::string& why) {
    const std::string path = name[0] == '/' ? name : board.dir.file(name);
    for (bool from_control : {false, true}) {
        board.write_control(from_control ? "sysop Sys Op\nlastread " + name + "\n"
                                         : "sysop Sys Op\n");
        std::vector<std::string> lead;
        if (!from_control) lead.push_back("-L" + name);
        for (const char* op : {"", "-R", "-N*"}) {
            std::vector<std::string> args = lead;
            if (*op) args.push_back(op);
            kovtest::Result r = kovchk(board, args);
            SCOPED_TRACE(std::string(from_control ? "kov.ctl " : "-L ") + op);
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_NE(r.out.find("last-read file " + path + " " + why), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Every caller's place was forgotten"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Kept a copy of the last-read file"), std::string::npos) << r.out;
        }
    }
}

TEST(LastReadPaths, APathThatIsNoLastReadFileIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        const char* path;
        void (*make)(Board&);
        const char* why;
    };
    const Case cases[] = {
        {"symbolic link", "callers.lrd",
         [](Board& b) {
             b.dir.write("victim.txt", "keep me");
             symlink("victim.txt", b.dir.file("callers.lrd").c_str());
         },
         "is a symbolic link"},
        {"directory", "callers.lrd",
         [](Board& b) { mkdir(b.dir.file("callers.lrd").c_str(), 0700); }, "is a directory"},
        {"FIFO", "callers.lrd", [](Board& b) { mkfifo(b.dir.file("callers.lrd").c_str(), 0600); },
         "is a FIFO"},
        {"data file", "KOV.dat", [](Board&) {}, "names one of the board's own files"},
        {"index", "KOV.idx", [](Board&) {}, "names one of the board's own files"},
        {"index journal, not there yet", "KOV.idx.jnl", [](Board&) {},
         "names one of the board's own files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.bulletins(numbered_set(3));
        c.make(board);
        std::string dat = board.dir.read("KOV.dat"), idx = board.dir.read("KOV.idx");
        struct stat before;
        bool there = lstat(board.dir.file(c.path).c_str(), &before) == 0;
        expect_every_kovchk_refuses(board, c.path, c.why);
        struct stat after;
        ASSERT_EQ(lstat(board.dir.file(c.path).c_str(), &after) == 0, there);
        if (there) {
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        EXPECT_EQ(board.dir.read("KOV.dat"), dat);
        EXPECT_EQ(board.dir.read("KOV.idx"), idx);
        EXPECT_FALSE(board.dir.exists(std::string(c.path) + ".damaged"));
        if (board.dir.exists("victim.txt")) {
            EXPECT_EQ(board.dir.read("victim.txt"), "keep me");
        }

        // The door refuses the line before any caller meets it.
        board.write_control("sysop Sys Op\nlastread " + std::string(c.path) + "\n");
        RunOptions opt;
        opt.args = {"-K"};
        kovtest::Result door = kovtest::run(board.dir.program("kovp"), opt);
        EXPECT_EQ(door.exit_code, 255) << door.out;
        EXPECT_NE(door.out.find("Error: The lastread file " + board.dir.file(c.path) +
                                " in KOV.CTL " + c.why + "."),
                  std::string::npos)
            << door.out;
    }
}

TEST(LastReadPaths, ADeviceNodeIsRefusedAndStaysADevice) {
    Board board;
    kovtest::PrivateDevice device(board.dir.path);
    if (!device.ok) GTEST_SKIP() << "no private mount namespace for a device node";
    board.bulletins(numbered_set(2));
    expect_every_kovchk_refuses(board, device.node, "is a device");
    EXPECT_TRUE(device.still_a_device());
}

// A link planted at the work name: neither kovchk nor the door making its first table writes
// through it or moves it into place; the link is left, and what it points at too.
TEST(LastReadPaths, ALinkAtTheWorkNameIsNeverWrittenThrough) {
    Board board;
    board.write_control("sysop Sys Op\nlastread\n");
    board.bulletins(numbered_set(2));
    board.dir.write("victim.txt", "keep me");
    ASSERT_EQ(symlink("victim.txt", board.dir.file("KOV.lrd.new").c_str()), 0);

    kovtest::Result r = kovchk(board, {"-N*"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("could not be changed"), std::string::npos) << r.out;

    Proc p;
    ASSERT_TRUE(board.start_local(p));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
    p.send("N");
    EXPECT_EQ(answer_and_finish(p, "\r\r\rQ", kReadPromptStart), 0);
    EXPECT_EQ(titles_shown(p.line), std::vector<int>({1, 2}));

    // A damaged table of its own, for -R to rebuild through the work name.
    std::string path = board.dir.file("KOV.lrd");
    EXPECT_FALSE(board.dir.exists("KOV.lrd"));
    ASSERT_EQ(unlink(board.dir.file("KOV.lrd.new").c_str()), 0);
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann Reader", numbered(1).key.c_str()).ok());
    std::string bytes = board.dir.read("KOV.lrd");
    bytes[bytes.find("Ann Reader")] ^= 1;
    board.dir.write("KOV.lrd", bytes);
    ASSERT_EQ(symlink("victim.txt", board.dir.file("KOV.lrd.new").c_str()), 0);
    r = kovchk(board, {"-R"});
    EXPECT_NE(r.out.find("could not be rebuilt: it was left as it was"), std::string::npos)
        << r.out;
    EXPECT_EQ(board.dir.read("KOV.lrd"), bytes);

    struct stat st;
    ASSERT_EQ(lstat(board.dir.file("KOV.lrd.new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(board.dir.read("victim.txt"), "keep me");
}

// A stale work file that is a regular file is the program's own to remove.
TEST(LastReadPaths, AStaleRegularWorkFileIsReplaced) {
    Board board;
    board.bulletins(numbered_set(2));
    board.dir.write("KOV.lrd.new", "left by a run that stopped");
    kovtest::Result r = kovchk(board, {"-N*"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(board.dir.exists("KOV.lrd.new"));
    EXPECT_EQ(board.dir.read("KOV.lrd").substr(0, kLastReadMagicSize), kLastReadMagic);
}

// kovchk takes the file kov.ctl names, as the door does: it checks that one, and -N* resets
// that one, making no other.
TEST(LastReadPaths, KovchkUsesTheFileKovCtlNames) {
    Board board;
    board.write_control("sysop Sys Op\nlastread callers.lrd\n");
    board.bulletins(numbered_set(2));
    std::string path = board.dir.file("callers.lrd");
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann Reader", numbered(2).key.c_str()).ok());
    std::string bytes = board.dir.read("callers.lrd");
    bytes[bytes.find("Ann Reader")] ^= 1;
    board.dir.write("callers.lrd", bytes);

    kovtest::Result r = kovchk(board, {});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Fault: record "), std::string::npos) << r.out;
    r = kovchk(board, {"-N*"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(board.dir.exists("KOV.lrd"));
    r = kovchk(board, {});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Last-read file: 0 callers' places"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace readertest

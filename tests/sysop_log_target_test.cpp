// The sysop's log named at something that is no log of its own: a FIFO (whose open would wait
// for a reader for ever), a directory, a symbolic link, a device, one of the board's database
// files.  Every program skips the log with one line on standard error, changes nothing under
// that name, and does its work; the door's caller sees the posting confirmed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/reader_support.h"
#include "tests/support/private_device.h"

namespace readertest {
namespace {

constexpr int kToolTimeoutMs = 15000;  // far past a run; a wait in open() never ends

kovtest::Result run_tool(Board& board, const std::string& program,
                         const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    opt.cwd = board.dir.path;
    return kovtest::run(board.dir.program(program), opt, kToolTimeoutMs);
}

// An import and a pack, each of which commits and then logs.
void import_and_pack(Board& board, const std::string& log_path, const std::string& why) {
    board.dir.write("in.txt", "\\\\\\Imported one\nx\n");
    std::string said = "The sysop's log " + log_path + " " + why + ": nothing was written to it.\n";
    kovtest::Result r = run_tool(board, "kov_addp", {"-Iin.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    r = run_tool(board, "kovdelp", {"-P"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(board.index().size(), 2u);
}

TEST(SysopLogTarget, WhatIsNoLogOfItsOwnIsSkippedAndLeftAsItWas) {
    struct Case {
        const char* name;
        const char* log;  // the log line's path
        void (*make)(Board&);
        const char* why;
    };
    const Case cases[] = {
        {"FIFO", "sysop.log", [](Board& b) { mkfifo(b.dir.file("sysop.log").c_str(), 0600); },
         "is a FIFO"},
        {"directory", "sysop.log", [](Board& b) { mkdir(b.dir.file("sysop.log").c_str(), 0700); },
         "is a directory"},
        {"symbolic link", "sysop.log",
         [](Board& b) {
             b.dir.write("elsewhere.txt", "keep");
             symlink("elsewhere.txt", b.dir.file("sysop.log").c_str());
         },
         "is a symbolic link"},
        {"data file", "KOV.dat", [](Board&) {}, "names one of the board's own files"},
        {"index by another spelling", "./KOV.idx", [](Board&) {},
         "names one of the board's own files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write_control(std::string("sysop Sys Op\nlog ") + c.log + "\n");
        board.bulletins({numbered(1)});
        c.make(board);
        std::string dat = board.dir.read("KOV.dat");
        import_and_pack(board, board.dir.file(c.log), c.why);
        struct stat st;
        ASSERT_EQ(lstat(board.dir.file("sysop.log").c_str(), &st) == 0,
                  std::string(c.log) == "sysop.log");
        if (std::string(c.name) == "symbolic link") {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(board.dir.read("elsewhere.txt"), "keep");
        }
        if (std::string(c.name) == "FIFO") {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
        EXPECT_EQ(board.dir.read("KOV.dat").find("Imported one |"), std::string::npos);
    }
}

TEST(SysopLogTarget, ADeviceNodeIsSkippedAndStaysADevice) {
    Board board;
    kovtest::PrivateDevice device(board.dir.path);
    if (!device.ok) GTEST_SKIP() << "no private mount namespace for a device node";
    board.write_control("sysop Sys Op\nlog " + device.node + "\n");
    board.bulletins({numbered(1)});
    import_and_pack(board, device.node, "is a device");
    EXPECT_TRUE(device.still_a_device());
}

// The door stores the posting, skips the log and goes back to its menu.
TEST(SysopLogTarget, TheDoorConfirmsAPostingWhenTheLogIsAFifo) {
    Board board;
    board.write_control("sysop Sys Op\nlog sysop.log\n");
    board.bulletins({numbered(1)});
    ASSERT_EQ(mkfifo(board.dir.file("sysop.log").c_str(), 0600), 0);
    Proc p;
    ASSERT_TRUE(board.start_local(p));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
    p.send("E");
    ASSERT_TRUE(p.wait_line("Please enter a title", kWaitMs)) << tail(p.line);
    p.send("Fresh news\r");
    ASSERT_TRUE(p.wait_line(" 1: ", kWaitMs)) << tail(p.line);
    p.send("a line\r\r");
    ASSERT_TRUE(p.wait_line("[C]ontinue", kWaitMs)) << tail(p.line);
    p.send("S");
    ASSERT_TRUE(wait_count(p, "Select: ", 3)) << tail(p.line);
    EXPECT_NE(p.screen.find("The sysop's log " + board.dir.file("sysop.log") +
                            " is a FIFO: nothing was written to it."),
              std::string::npos)
        << tail(p.screen);
    p.send("Q");
    EXPECT_EQ(p.wait_exit(), 0) << tail(p.line);
    EXPECT_EQ(board.index().size(), 2u);
}

}  // namespace
}  // namespace readertest

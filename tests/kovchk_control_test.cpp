// kovchk checks kov.ctl as the door reads it and names each fault by its line; kovdelp warns
// of an unknown keyword in one line and goes on, while the door still refuses the file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/reader_support.h"

namespace readertest {
namespace {

// Runs the built programs on a kov.ctl made for each test and matches exit codes and exact message
// text. The tests share run_program, which starts a program with the board's directory as its
// working directory, so relative names in kov.ctl and the files the test prepared meet in one
// place. A test therefore first fills the Board with bulletins and kov.ctl, then runs a program,
// then searches its output. kovchk is tried on a faulty and on a sound file, and kovdelp and kovp
// are run in turn on the same bad one.
kovtest::Result run_program(Board& board, const std::string& program,
                            const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    opt.cwd = board.dir.path;
    return kovtest::run(board.dir.program(program), opt, 15000);
}

TEST(KovchkControl, EachFaultIsNamedWithItsLineNumber) {
    Board board;
    board.bulletins(numbered_set(2));
    mkdir(board.dir.file("callers").c_str(), 0755);
    mkfifo(board.dir.file("pipe.log").c_str(), 0600);
    board.dir.write("kov.ctl",
                    "sysop Sys Op\r\n"
                    "; a remark\r\n"
                    "colours 1 2 3 4 5\r\n"
                    "colour 9 14 256 7 -1\r\n"
                    "lastuser_path " +
                        board.dir.file("kov.ctl") +
                        "\r\n"
                        "log pipe.log\r\n"
                        "lastread callers\r\n"
                        "charset latin1\r\n"
                        "inactivity 5m\r\n"
                        "lastuser_path " +
                        board.dir.file("callers") +
                        "\r\n"
                        "charset UTF8\r\n"
                        "inactivity 0\r\n"
                        "titles on\r\n");
    kovtest::Result r = run_program(board, "kovchk", {});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::vector<std::string> faults = {
        "Fault: kov.ctl line 3: unknown keyword 'colours'; the door refuses the whole file.\n",
        "Fault: kov.ctl line 4: colour value '256' is out of range (0 to 255).\n",
        "Fault: kov.ctl line 4: colour value '-1' is out of range (0 to 255).\n",
        "Fault: kov.ctl line 5: lastuser_path '" + board.dir.file("kov.ctl") +
            "' is no directory.\n",
        "Fault: kov.ctl line 6: log " + board.dir.file("pipe.log") +
            " is a FIFO; it is not "
            "written.\n",
        "Fault: kov.ctl line 7: lastread " + board.dir.file("callers") +
            " is a directory; it is not written.\n",
        "Fault: kov.ctl line 8: charset 'latin1' is not allowed (cp437, utf8 or auto).\n",
        "Fault: kov.ctl line 9: inactivity '5m' is no number of minutes.\n",
        "Fault: kov.ctl line 13: titles takes no value; 'on' is ignored.\n",
    };
    size_t from = 0;
    for (const std::string& f : faults) {
        size_t at = r.out.find(f, from);
        EXPECT_NE(at, std::string::npos) << f << r.out;
        if (at != std::string::npos) from = at + f.size();
    }
    EXPECT_EQ(r.out.find("kov.ctl line 1:"), std::string::npos) << r.out;
    for (int sound = 10; sound <= 12; sound++) {
        EXPECT_EQ(r.out.find("kov.ctl line " + std::to_string(sound) + ":"), std::string::npos)
            << r.out;
    }
}

TEST(KovchkControl, ASoundKovCtlGivesNoFault) {
    Board board;
    board.bulletins(numbered_set(2));
    // Covers the accepted edges: plain newlines, a log that does not exist yet, lastread with no
    // path and a keyword in capitals.
    board.dir.write("kov.ctl",
                    "sysop Sys Op\ncolour 9 14 11 7 30\nlastuser_path " + board.dir.path +
                        "\nlog sysop.log\nlastread\ncharset auto\ninactivity 10\nmultitasker x\n"
                        "TITLES\n");
    kovtest::Result r = run_program(board, "kovchk", {});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("kov.ctl"), std::string::npos) << r.out;
}

TEST(KovchkControl, KovdelpWarnsOfAnUnknownKeywordAndGoesOnWhileTheDoorRefuses) {
    Board board;
    board.bulletins(numbered_set(3));
    board.dir.write("kov.ctl", "sysop Sys Op\nlastred\n");
    kovtest::Result r = run_program(board, "kovdelp", {"-P"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: unknown keyword 'lastred' in kov.ctl line 2; the door refuses "
                         "the file.\n"),
              std::string::npos)
        << r.out;
    // The three bulletins are still indexed, so the warning did not cost kovdelp its work.
    EXPECT_EQ(board.index().size(), 3u);
    kovtest::Result door = run_program(board, "kovp", {"-K"});
    EXPECT_EQ(door.exit_code, 255) << door.out;
    EXPECT_NE(door.out.find("Unknown key word 'lastred' in KOV.CTL"), std::string::npos)
        << door.out;
}

}  // namespace
}  // namespace readertest

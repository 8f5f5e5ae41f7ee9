// The sysop's log through the real programs: with a `log` line in kov.ctl every change (an
// import, a posting, a kill, a deletion run, a pack, a repair) appends one whole line of
// time, node, caller, action, key and title or counts; without the line no log appears.
#include "log/sysop_log.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reader_support.h"

namespace readertest {
namespace {

constexpr char kLogMinute[] = "2027-01-15 08:00:";  // the programs' clock, in UTC
constexpr size_t kTimeLength = 19;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void run_tool(Board& board, const std::string& program, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    opt.cwd = board.dir.path;
    opt.fake_time = 1800000000;
    opt.clock_speed = 0;
    kovtest::Result r = kovtest::run(board.dir.program(program), opt);
    ASSERT_EQ(r.exit_code, 0) << program << ": " << r.out;
}

// The sysop on the local console, node 2: posts one bulletin, then kills the newest.
void post_and_kill(Board& board) {
    Proc p;
    ASSERT_TRUE(board.start_local(p, {"-T2"}));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
    p.send("E");
    ASSERT_TRUE(p.wait_line("Please enter a title", kWaitMs)) << tail(p.line);
    p.send("Fresh news\r");
    ASSERT_TRUE(p.wait_line(" 1: ", kWaitMs)) << tail(p.line);
    p.send("a line\r\r");
    ASSERT_TRUE(p.wait_line("[C]ontinue", kWaitMs)) << tail(p.line);
    p.send("S");
    ASSERT_TRUE(wait_count(p, "Select: ", 3)) << tail(p.line);
    p.send("RY");
    ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
    p.send("KY");
    ASSERT_TRUE(wait_count(p, kReadPromptStart, 2)) << tail(p.line);
    p.send("S");
    ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
    p.send("\rQ");
    EXPECT_EQ(p.wait_exit(), 0) << tail(p.line);
}

TEST(SysopLog, EveryChangeAppendsOneLine) {
    Board board;
    board.write_control("sysop Sys Op\nlog logs/sysop.log\n");
    mkdir(board.dir.file("logs").c_str(), 0755);
    board.bulletins({numbered(1), numbered(2)});  // of 2023: older than 30 days
    board.dir.write("in.txt", "\\\\\\Imported one\nx\n\\\\\\Imported two\ny\n");
    run_tool(board, "kov_addp", {"-Iin.txt"});
    post_and_kill(board);
    run_tool(board, "kovdelp", {"-K30"});
    run_tool(board, "kovdelp", {"-P"});
    // A repair that finds nothing to do changes nothing and logs nothing; this one has a change
    // cut short before its journal had a header to undo.
    run_tool(board, "kovchk", {"-R"});
    board.dir.write("KOV.idx.jnl", std::string("KOVJNL3\0", 8) + std::string(30, '\0'));
    run_tool(board, "kovchk", {"-R"});
    // The import takes the keys after the clock's second, the posting that second; the kill
    // takes the newest.
    std::vector<std::string> want = {
        " | - | Sys Op | import | - | 2 bulletins from in.txt",
        " | node 2 | Sys Op | post | 1800000000 | Fresh news",
        " | node 2 | Sys Op | kill | 1800000002 | Imported two",
        " | - | Sys Op | delete | - | 2 bulletins older than 30 days",
        " | - | Sys Op | pack | - | 2 bulletins kept",
        " | - | Sys Op | repair | - | A change of the index that was cut short was rolled back "
        "(0 stretches).",
    };
    std::string log = board.dir.read("logs/sysop.log");
    std::vector<std::string> got;
    for (const std::string& line : lines_of(log)) {
        EXPECT_EQ(line.substr(0, strlen(kLogMinute)), kLogMinute) << line;
        got.push_back(line.size() > kTimeLength ? line.substr(kTimeLength) : line);
    }
    EXPECT_EQ(got, want) << log;
}

// Names and titles are kept in code page 437; the log holds their UTF-8 forms, so that it reads
// as text.  The utilities' counts are written as they are.
TEST(SysopLog, NamesAndTitlesAreWrittenInUtf8) {
    Board board;
    board.write_control("sysop J\x81rgen\nlog sysop.log\n");
    FixtureBulletin b = numbered(1);
    b.title =
        "Gr\x81\xE1"
        "e aus K\x94ln";
    board.bulletins({b});
    Proc p;
    ASSERT_TRUE(board.start_local(p));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
    p.send("RY");
    ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
    p.send("KY");
    ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
    p.send("\rQ");
    EXPECT_EQ(p.wait_exit(), 0) << tail(p.line);
    board.dir.write("in.txt", "\\\\\\Imported\nx\n");
    run_tool(board, "kov_addp", {"-Iin.txt"});
    std::vector<std::string> lines = lines_of(board.dir.read("sysop.log"));
    ASSERT_EQ(lines.size(), 2u) << board.dir.read("sysop.log");
    EXPECT_EQ(lines[0].substr(kTimeLength), " | node 0 | J\xC3\xBCrgen | kill | " + b.key +
                                                " | Gr\xC3\xBC\xC3\x9F"
                                                "e aus K\xC3\xB6ln");
    EXPECT_EQ(lines[1].substr(kTimeLength),
              " | - | J\xC3\xBCrgen | import | - | 1 bulletins from in.txt");
}

TEST(SysopLog, NoLogLineNoLog) {
    Board board;
    board.dir.write("in.txt", "\\\\\\Imported one\nx\n");
    run_tool(board, "kov_addp", {"-Iin.txt"});
    run_tool(board, "kovdelp", {"-P"});
    EXPECT_FALSE(board.dir.exists("sysop.log"));
    EXPECT_FALSE(board.dir.exists("logs"));
}

// The board's kov.ctl is the one beside its index, whatever the current directory (the tests
// above run the programs in the board's): a relative log name is taken from that directory.
TEST(SysopLogOfBoard, IsReadFromTheKovCtlBesideTheIndex) {
    struct Case {
        const char* name;
        const char* control;  // nullptr: no kov.ctl
        const char* path;     // the log's path; "dir/" stands for the board's directory
        const char* sysop;
    };
    const Case cases[] = {
        {"relative", "sysop Jane  Doe\nlog logs/sysop.log\n", "dir/logs/sysop.log", "Jane  Doe"},
        {"absolute", "log /var/log/kov.log\nsysop Sys Op\n", "/var/log/kov.log", "Sys Op"},
        {"no log line", "sysop Sys Op\n", "", "Sys Op"},
        {"no kov.ctl", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::TestDir dir;
        if (c.control != nullptr) dir.write("kov.ctl", c.control);
        std::string want = c.path;
        if (want.rfind("dir/", 0) == 0) want = dir.path + want.substr(3);
        SysopLog log = sysop_log_of_board(dir.file("KOV.idx"));
        EXPECT_EQ(log.path, want);
        EXPECT_EQ(log.sysop, c.sysop);
        EXPECT_EQ(log.index_file_name, dir.file("KOV.idx"));
    }
}

}  // namespace
}  // namespace readertest

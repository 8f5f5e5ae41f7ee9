// A posting whose index write fails (a full disk) ends the call, and the caller is told that
// the bulletin was not saved before the line drops; the sysop's log names the index.
#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kLineDescriptor = 3;
constexpr char kCaller[] = "Jane Caller";
constexpr char kNotSaved[] = "Sorry, your bulletin was not saved.";

void write_caller(const Board& board) {
    std::string record(180, '\0');
    record.replace(0, sizeof kCaller - 1, kCaller);
    record[110] = 30;
    record[175] = 25;
    board.dir.write("lastuser.bbs", record);
}

TEST(PostingFault, AFailedIndexWriteTellsTheCallerTheBulletinWasNotSaved) {
    Board board;
    Bulletins before = board.fill(0, 3);
    board.dir.write("kov.ctl", "sysop Sysop\nlog sysop.log\n");
    write_caller(board);
    RunOptions opt = board.options({"-P" + std::to_string(kLineDescriptor)});
    opt.mode = kovtest::Mode::SocketPair;
    opt.line_fd = kLineDescriptor;
    opt.env = {"KOVTEST_FAIL_WRITE=1"};
    Proc door;
    ASSERT_TRUE(door.start(board.dir.program("kovp"), opt));
    for (const Step& s : std::vector<Step>{{"Select: ", "E"},
                                           {"Please enter a title", "Posted\r"},
                                           {" 1: ", "line one\r"},
                                           {" 2: ", "\r"},
                                           {"[C]ontinue", "S"}}) {
        ASSERT_TRUE(door.wait_line(s.wait, kWaitMs)) << kovtest::visible(door.line);
        door.send(s.keys);
    }
    EXPECT_EQ(door.wait_exit(kWaitMs), 1);
    size_t saving = door.line.find("Saving your bulletin.....");
    ASSERT_NE(saving, std::string::npos) << kovtest::visible(door.line);
    EXPECT_NE(door.line.find(kNotSaved, saving), std::string::npos) << kovtest::visible(door.line);
    EXPECT_NE(door.line.find("ERROR WHILE WRITING FILE", saving), std::string::npos)
        << kovtest::visible(door.line);
    std::string log = board.dir.read("sysop.log");
    EXPECT_NE(log.find(board.index()), std::string::npos) << log;
    EXPECT_EQ(log.find("| post |"), std::string::npos) << log;

    // The next program rolls the cut-short change back: the board is as it was.
    kovtest::Result repair = board.run("kovchk", {"-R"});
    std::string why;
    ASSERT_TRUE(board.sound(&why)) << why << repair.out;
    EXPECT_EQ(board.bulletins(), before);
}

}  // namespace
}  // namespace hostile

// The door meeting a file it cannot read while a caller reads: a damaged index ends the call
// with the store's fatal line, and a data file that fails a read shows no blank bulletin to
// kill.  Either way the sysop's local screen and log name the file and KOVCHK -R.
#include <regex>

#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kCount = 80;  // a root over three leaves
constexpr int kLineDescriptor = 3;
constexpr int32_t kPastTheEnd = 6150;  // a node position the index file does not reach
constexpr char kReadPrompt[] = "[ENTER] for Next";
constexpr char kCaller[] = "Jane Caller";

// The host's last-caller record of a caller with 30 minutes.
void write_caller(const Board& board) {
    std::string record(180, '\0');
    record.replace(0, sizeof kCaller - 1, kCaller);
    record[110] = 30;
    record[175] = 25;
    board.dir.write("lastuser.bbs", record);
}

// Every child pointer of the root points past the end of the file: any step down is a read
// the store refuses at kPastTheEnd.
void point_root_children_past_the_end(const Board& board) {
    std::string idx = board.dir.read("KOV.idx");
    uint8_t* root = reinterpret_cast<uint8_t*>(&idx[0]);
    put_le32(root + kNodeLeftChildOffset, kPastTheEnd);
    int used = get_le16(root + kNodeUsedOffset);
    for (int at = 0; at < used;) {
        uint8_t* entry = root + kNodeEntriesOffset + at;
        put_le32(entry + kEntryChildOffset, kPastTheEnd);
        at += kEntryOverhead + (int)strlen(reinterpret_cast<char*>(entry + kEntryKeyOffset));
    }
    board.dir.write("KOV.idx", idx);
}

struct RemoteCall {
    Proc door;
    bool start(const Board& board, std::vector<std::string> env = {}) {
        write_caller(board);
        RunOptions opt = board.options({"-P" + std::to_string(kLineDescriptor), "-X+"});
        opt.mode = kovtest::Mode::SocketPair;
        opt.line_fd = kLineDescriptor;
        opt.env = std::move(env);
        return door.start(board.dir.program("kovp"), opt);
    }
};

struct DoorReadFault : ::testing::Test {
    Board board;
    void SetUp() override {
        board.fill(0, kCount);
        board.dir.write("kov.ctl", "sysop Sysop\nlog sysop.log\n");
    }
};

TEST_F(DoorReadFault, ADamagedIndexEndsTheCallNamingTheFileAndTheRepair) {
    point_root_children_past_the_end(board);
    RemoteCall call;
    ASSERT_TRUE(call.start(board));
    EXPECT_EQ(call.door.wait_exit(kWaitMs), 1);
    const std::string fatal = "ERROR WHILE READING FILE - Record Number 6150";
    EXPECT_NE(call.door.line.find(fatal), std::string::npos) << kovtest::visible(call.door.line);
    EXPECT_EQ(call.door.line.find("KOVCHK"), std::string::npos) << "the caller is no sysop";
    std::string screen = call.door.screen;
    EXPECT_NE(screen.find(fatal), std::string::npos) << kovtest::visible(screen);
    EXPECT_NE(screen.find(board.index()), std::string::npos) << kovtest::visible(screen);
    EXPECT_NE(screen.find("KOVCHK -R"), std::string::npos) << kovtest::visible(screen);
    std::string log = board.dir.read("sysop.log");
    EXPECT_NE(log.find(board.index()), std::string::npos) << log;
    EXPECT_NE(log.find("6150"), std::string::npos) << log;
    EXPECT_NE(log.find("KOVCHK -R"), std::string::npos) << log;
}

// The sysop on the local console: the first read of the data file fails once.
TEST_F(DoorReadFault, ARecordThatFailsToReadIsNamedAndNotOfferedForAKill) {
    Bulletins before = board.bulletins();
    RunOptions opt = board.options({"-K", "-X+"});
    opt.mode = kovtest::Mode::Pty;
    opt.env = {"KOVTEST_FAIL_DATA_READ=1"};
    Proc door;
    ASSERT_TRUE(door.start(board.dir.program("kovp"), opt));
    size_t seen = 0;
    ASSERT_TRUE(door.wait_screen_after("This bulletin cannot be read.", &seen, kWaitMs))
        << kovtest::visible(door.screen);
    ASSERT_TRUE(door.wait_screen_after(kReadPrompt, &seen, kWaitMs));
    door.settle();
    std::string first = door.screen.substr(seen);
    EXPECT_EQ(first.find("[K]ill"), std::string::npos) << kovtest::visible(first);
    door.send("ky");  // no kill is offered: both keys fall on the prompt
    door.send("\r");
    ASSERT_TRUE(door.wait_screen_after(kReadPrompt, &seen, kWaitMs));
    door.settle();
    EXPECT_NE(door.screen.find("[K]ill", seen), std::string::npos) << "the next one reads";
    door.send("s");
    ASSERT_TRUE(door.wait_screen_after("Press a key", &seen, kWaitMs));
    door.send("\r");
    EXPECT_EQ(door.wait_exit(kWaitMs), 0) << kovtest::visible(door.screen);

    const std::string newest_offset =
        std::to_string(kovtest::read_index(board.index()).back().second);
    EXPECT_NE(door.screen.find("offset " + newest_offset), std::string::npos)
        << kovtest::visible(door.screen);
    EXPECT_NE(door.screen.find("KOVCHK -R"), std::string::npos);
    std::string log = board.dir.read("sysop.log");
    EXPECT_NE(log.find("offset " + newest_offset), std::string::npos) << log;
    EXPECT_NE(log.find("KOVCHK -R"), std::string::npos) << log;
    EXPECT_EQ(log.find("| kill |"), std::string::npos) << log;
    EXPECT_EQ(board.bulletins(), before);
}

// The sysop on the local console kills the newest bulletin, but the kill's exclusive hold
// cannot raise the change counter: nothing is deleted or logged, and the caller hears so.
TEST_F(DoorReadFault, AKillWhoseHoldFailsDeletesNothingAndSaysSo) {
    Bulletins before = board.bulletins();
    RunOptions opt = board.options({"-K", "-X+"});
    opt.mode = kovtest::Mode::Pty;
    opt.env = {"KOVTEST_FAIL_LOCK_RAISE=1"};
    Proc door;
    ASSERT_TRUE(door.start(board.dir.program("kovp"), opt));
    size_t seen = 0;
    ASSERT_TRUE(door.wait_screen_after(kReadPrompt, &seen, kWaitMs));
    door.send("ky");
    ASSERT_TRUE(
        door.wait_screen_after("Deletion failed, please contact author of KOV.", &seen, kWaitMs))
        << kovtest::visible(door.screen);
    ASSERT_TRUE(door.wait_screen_after(kReadPrompt, &seen, kWaitMs)) << "the reading goes on";
    door.send("s");
    ASSERT_TRUE(door.wait_screen_after("Press a key", &seen, kWaitMs));
    door.send("\r");
    EXPECT_EQ(door.wait_exit(kWaitMs), 0) << kovtest::visible(door.screen);
    EXPECT_EQ(board.dir.read("sysop.log").find("| kill |"), std::string::npos);
    EXPECT_EQ(board.bulletins(), before);
}

}  // namespace
}  // namespace hostile

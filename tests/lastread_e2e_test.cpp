// "New since your last call" end to end through the real door, kovdelp and kovchk: each
// caller's place across nodes, postings, kills and packs; only bulletins shown in full move
// it; a torn record and a name longer than the record; the express listing of new only; and
// a board without the keyword as it always was.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/lastread.h"
#include "tests/lastread_support.h"

namespace readertest {
namespace {

// The board's kovp replaced by another build of it.
void put_program(LastReadBoard& board, const std::string& build) {
    std::string bytes;
    FILE* f = fopen(build.c_str(), "rb");
    ASSERT_NE(f, nullptr) << build;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    std::string copy = board.dir.program("kovp");
    unlink(copy.c_str());
    board.dir.write("kovp", bytes);
    chmod(copy.c_str(), 0755);
}

TEST(LastRead, TwoCallersOnTwoNodesEachSeeOnlyWhatIsNewToThem) {
    LastReadBoard board;
    board.bulletins(numbered_set(3));
    // Both at their menus at once, on nodes 1 and 2.
    Proc ann, bob;
    ASSERT_TRUE(board.start_on_node(ann, "Ann Reader", 1));
    ASSERT_TRUE(board.start_on_node(bob, "Bob Reader", 2));
    ASSERT_TRUE(ann.wait_line("Select: ", kWaitMs)) << tail(ann.line);
    ASSERT_TRUE(bob.wait_line("Select: ", kWaitMs)) << tail(bob.line);
    for (Proc* p : {&ann, &bob}) {
        EXPECT_NE(p->line.find(you_have(3)), std::string::npos) << tail(p->line);
        EXPECT_NE(p->line.find(kNewChoice), std::string::npos) << tail(p->line);
    }
    // Ann reads all three, Bob only the first, each on their own node.
    ann.send("n");
    ASSERT_TRUE(ann.wait_line(kReadPromptStart, kWaitMs));
    ann.send("\r\r\r");
    bob.send("n");
    ASSERT_TRUE(bob.wait_line(kReadPromptStart, kWaitMs));
    bob.send("s");
    for (Proc* p : {&ann, &bob}) {
        ASSERT_TRUE(p->wait_line(kPressAKey, kWaitMs)) << tail(p->line);
        p->send("\rq");
        EXPECT_EQ(p->wait_exit(20000), 0);
    }
    EXPECT_EQ(titles_shown(ann.line), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(titles_shown(bob.line), std::vector<int>({1}));

    // Each now calls on the other's node: the place follows the caller.
    Call again = call_and_read_new(board, "Ann Reader", 2, "");
    EXPECT_EQ(again.menu_line, kNoNewLine);
    EXPECT_EQ(again.titles, std::vector<int>());
    EXPECT_EQ(again.line.find(kPlainDisplayText), std::string::npos) << "not the empty board's";
    EXPECT_EQ(occurrences(again.line, kNoNewLine), 3) << "on each menu, and for N";
    again = call_and_read_new(board, "BOB READER", 1, "\r\r");
    EXPECT_EQ(again.menu_line, you_have(2)) << "names match without regard to case";
    EXPECT_EQ(again.titles, std::vector<int>({2, 3}));
}

TEST(LastRead, APostingByOneCallerIsNewForTheOther) {
    LastReadBoard board;
    board.bulletins(numbered_set(2));
    call_and_read_new(board, "Ann Reader", 1, "\r\r");
    Proc bob;
    ASSERT_TRUE(board.start_on_node(bob, "Bob Writer", 2));
    ASSERT_TRUE(bob.wait_line("Select: ", kWaitMs));
    bob.send("e");
    ASSERT_TRUE(bob.wait_line("Please enter a title for your bulletin:", kWaitMs));
    bob.send("Bulletin-77\r");
    ASSERT_TRUE(bob.wait_line(" 1: ", kWaitMs)) << tail(bob.line);
    bob.send("fresh news\r");
    ASSERT_TRUE(bob.wait_line(" 2: ", kWaitMs)) << tail(bob.line);
    bob.send("\r");
    ASSERT_TRUE(bob.wait_line("[S]ave", kWaitMs)) << tail(bob.line);
    bob.send("s");
    ASSERT_TRUE(wait_count(bob, "Select: ", 3)) << tail(bob.line);
    bob.send("q");
    ASSERT_EQ(bob.wait_exit(20000), 0);

    Call ann = call_and_read_new(board, "Ann Reader", 1, "\r");
    EXPECT_EQ(ann.menu_line, you_have(1));
    EXPECT_EQ(ann.titles, std::vector<int>({77}));
    EXPECT_EQ(call_and_read_new(board, "Ann Reader", 2, "").menu_line, kNoNewLine);
}

// The place stands on a key: killing that bulletin and packing the data file leave it where
// it was, and the bulletins after it are still the new ones.  kovdelp leaves the file alone.
TEST(LastRead, AKillOfTheBulletinThePlaceStandsOnAndAPackNeverMoveIt) {
    LastReadBoard board;
    board.bulletins(numbered_set(4));
    call_and_read_new(board, "Ann Reader", 1, "\rs");  // 1 and 2 shown, then Stop
    std::string ann_place = board.place("Ann Reader");
    EXPECT_EQ(ann_place, numbered(2).key);

    Proc sysop;  // the sysop on the console kills bulletin 2 in an oldest-first listing
    ASSERT_TRUE(board.start_local(sysop, {"-X+}"}));
    ASSERT_TRUE(sysop.wait_line(kReadPromptStart, kWaitMs));
    sysop.send("\r");
    ASSERT_TRUE(wait_count(sysop, kReadPromptStart, 2));
    sysop.send("ky");
    ASSERT_TRUE(wait_count(sysop, kReadPromptStart, 3)) << tail(sysop.line);
    sysop.send("s");
    ASSERT_TRUE(sysop.wait_line(kPressAKey, kWaitMs));
    sysop.send("\r");
    ASSERT_EQ(sysop.wait_exit(20000), 0);
    ASSERT_EQ(board.index().size(), 3u) << "bulletin 2 is gone";
    EXPECT_EQ(board.place("Ann Reader"), ann_place);

    const std::string before_pack = board.dir.read("KOV.lrd");
    kovtest::RunOptions opt;
    opt.args = {"-P"};
    EXPECT_EQ(kovtest::run(board.dir.program("kovdelp"), opt).exit_code, 0);
    EXPECT_EQ(board.dir.read("KOV.lrd"), before_pack);

    Call ann = call_and_read_new(board, "Ann Reader", 2, "\r\r");
    EXPECT_EQ(ann.menu_line, you_have(2));
    EXPECT_EQ(ann.titles, std::vector<int>({3, 4}));
}

// Only a bulletin shown in full moves the place: its last line reached, or stepped past.
TEST(LastRead, OnlyABulletinShownInFullMovesThePlace) {
    struct Case {
        const char* keys;  // at the More prompt, then at the reading prompt
        bool moved;
    };
    const Case cases[] = {
        {"ns", false},  // rest of the text skipped, then Stop
        {"n\r", true},  // rest skipped, but stepped past it
        {"\rs", true},  // every line shown, then Stop
        {"nn", true},   // rest skipped, then non-stop: stepped past it
    };
    for (const Case& c : cases) {
        LastReadBoard board;
        board.bulletins({numbered(1, 40)});
        Proc p;
        ASSERT_TRUE(board.start_on_node(p, "Ann Reader", 1));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
        p.send("n");
        ASSERT_TRUE(p.wait_line("More [Y/n]?", kWaitMs)) << tail(p.line);
        p.send(std::string(1, c.keys[0]));
        ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
        p.send(std::string(1, c.keys[1]));
        ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
        p.send("\rq");
        EXPECT_EQ(p.wait_exit(20000), 0);
        EXPECT_EQ(board.place("Ann Reader"), c.moved ? numbered(1).key : "(none)") << c.keys;
    }
}

// A newest-first reading moves the place to the newest shown; nothing read later in that
// reading, or in any other, moves it back.
TEST(LastRead, ThePlaceNeverMovesBack) {
    LastReadBoard board;
    board.bulletins(numbered_set(3));
    Proc p;
    ASSERT_TRUE(board.start_on_node(p, "Ann Reader", 1));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    p.send("ry");
    EXPECT_EQ(answer_and_finish(p, "\r\r\r\rq", kReadPromptStart), 0);
    EXPECT_EQ(titles_shown(p.line), std::vector<int>({3, 2, 1}));
    EXPECT_EQ(board.place("Ann Reader"), numbered(3).key);
}

// A record torn by a crash while it was written reads as no place at all: that caller finds
// everything new, every other caller keeps their own; kovchk finds it and -R drops it.
TEST(LastRead, ARecordTornByACrashReadsAsNoPlaceAndKovchkDropsIt) {
    LastReadBoard board;
    board.bulletins(numbered_set(3));
    call_and_read_new(board, "Ann Reader", 1, "s");
    call_and_read_new(board, "Bob Reader", 2, "\r\r\r");
    std::string bytes = board.dir.read("KOV.lrd");
    size_t ann = bytes.find("Ann Reader");
    size_t bob = bytes.find("Bob Reader");
    ASSERT_NE(ann, std::string::npos);
    ASSERT_NE(bob, std::string::npos);
    ann -= kLastReadNameOffset;
    bob -= kLastReadNameOffset;
    // Bob's record began to go into Ann's slot and stopped half way.
    const size_t torn = kLastReadKeyOffset + 4;  // the name and the first digits of the key
    bytes.replace(ann, torn, bytes.substr(bob, torn));
    board.dir.write("KOV.lrd", bytes);

    kovtest::RunOptions opt;
    kovtest::Result check = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 1) << check.out;
    EXPECT_NE(check.out.find("Fault: record "), std::string::npos) << check.out;

    EXPECT_EQ(call_and_read_new(board, "Bob Reader", 1, "").menu_line, kNoNewLine);

    opt.args = {"-R"};
    check = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("dropped 1 damaged records"), std::string::npos) << check.out;
    EXPECT_TRUE(board.dir.exists("KOV.lrd.damaged"));
    opt.args = {};
    check = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_EQ(board.place("Bob Reader"), numbered(3).key);
    Call ann_again = call_and_read_new(board, "Ann Reader", 2, "\r\r\r");
    EXPECT_EQ(ann_again.menu_line, you_have(3)) << "no place: everything is new";
    EXPECT_EQ(ann_again.titles, std::vector<int>({1, 2, 3}));
}

// A repair never writes over the copy an earlier repair kept: the file damaged again is kept
// beside it under the next free name, each copy as the file was.
TEST(LastRead, EachRepairKeepsItsOwnCopyOfTheDamagedFile) {
    LastReadBoard board;
    board.bulletins(numbered_set(3));
    std::string path = board.dir.file("KOV.lrd");
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann Reader", numbered(2).key.c_str()).ok());
    ASSERT_TRUE(last_read_advance(path.c_str(), "Bob Reader", numbered(3).key.c_str()).ok());
    std::vector<std::string> damaged;
    for (const char* name : {"Ann Reader", "Bob Reader"}) {
        std::string bytes = board.dir.read("KOV.lrd");
        size_t at = bytes.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        bytes[at] ^= 1;  // the record's checksum no longer holds
        board.dir.write("KOV.lrd", bytes);
        damaged.push_back(bytes);
        kovtest::RunOptions opt;
        opt.args = {"-R"};
        kovtest::Result r = kovtest::run(board.dir.program("kovchk"), opt);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        std::string copy = damaged.size() == 1 ? "KOV.lrd.damaged" : "KOV.lrd.damaged.1";
        EXPECT_NE(r.out.find("as " + board.dir.file(copy) + " before any change"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(board.dir.read("KOV.lrd.damaged"), damaged[0]);
    EXPECT_EQ(board.dir.read("KOV.lrd.damaged.1"), damaged[1]);
    EXPECT_EQ(board.place("Ann Reader"), "(none)");
    EXPECT_EQ(board.place("Bob Reader"), "(none)");
}

// The test build of the door is killed in the middle of writing Ann's place, after none, some
// or most of the record's bytes: her place reads as it was or as none, Bob keeps his, a
// torn record is a fault for kovchk until -R drops it, and the next call goes on.
TEST(LastRead, ACrashWhileThePlaceIsWrittenLeavesItAsItWasOrAbsent) {
    for (int torn : {0, 20, 50}) {
        LastReadBoard board;
        board.bulletins(numbered_set(3));
        call_and_read_new(board, "Ann Reader", 1, "s");
        call_and_read_new(board, "Bob Reader", 2, "\r\r\r");
        std::string faulty = std::string(KOV_TEST_BIN_DIR) + "/kovp";
        ASSERT_EQ(access(faulty.c_str(), X_OK), 0);
        put_program(board, faulty);
        Proc p;
        ASSERT_TRUE(board.start_on_node(p, "Ann Reader", 1, {},
                                        {"KOVTEST_CRASH_AT_PLACE_WRITE=1",
                                         "KOVTEST_TORN_PLACE_BYTES=" + std::to_string(torn)}));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
        p.send("n");
        EXPECT_EQ(p.wait_exit(20000), 128 + 9) << "killed at the write of bulletin 2's place";
        std::string ann = board.place("Ann Reader");
        EXPECT_TRUE(ann == numbered(1).key || ann == "(none)") << torn << ": " << ann;
        EXPECT_EQ(board.place("Bob Reader"), numbered(3).key) << torn;

        kovtest::RunOptions opt;
        EXPECT_EQ(kovtest::run(board.dir.program("kovchk"), opt).exit_code, torn > 0 ? 1 : 0)
            << torn;
        opt.args = {"-R"};
        EXPECT_EQ(kovtest::run(board.dir.program("kovchk"), opt).exit_code, 0) << torn;
        opt.args = {};
        EXPECT_EQ(kovtest::run(board.dir.program("kovchk"), opt).exit_code, 0) << torn;
        put_program(board, std::string(KOV_BIN_DIR) + "/kovp");
        Call again = call_and_read_new(board, "Ann Reader", 1, "\r\r\r");
        EXPECT_EQ(again.titles.front(), ann == "(none)" ? 1 : 2) << torn;
        EXPECT_EQ(board.place("Ann Reader"), numbered(3).key) << torn;
    }
}

TEST(LastRead, ATornRecordLeavesItsCallerWithEverythingNew) {
    LastReadBoard board;
    board.bulletins(numbered_set(3));
    call_and_read_new(board, "Ann Reader", 1, "\r\r\r");
    std::string bytes = board.dir.read("KOV.lrd");
    size_t ann = bytes.find("Ann Reader") - kLastReadNameOffset;
    bytes[ann + kLastReadKeyOffset + 9] ^= 0x01;  // the last digit of the key half written
    board.dir.write("KOV.lrd", bytes);
    Call again = call_and_read_new(board, "Ann Reader", 2, "\r\r\r");
    EXPECT_EQ(again.menu_line, you_have(3));
    EXPECT_EQ(again.titles, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(board.place("Ann Reader"), numbered(3).key) << "the slot is written afresh";
}

// The door cuts a name to 41 characters; the file keeps the cut name whole.
TEST(LastRead, ANameLongerThanTheRecordIsCutAndKeepsItsPlace) {
    LastReadBoard board;
    board.bulletins(numbered_set(2));
    const std::string long_name = "Bartholomew Maximilian Fitzgerald-Worthington the Third";
    ASSERT_GT(long_name.size(), (size_t)kLastReadNameSize);
    Call first = call_and_read_new(board, long_name, 1, "\r\r");
    EXPECT_EQ(first.menu_line, you_have(2));
    EXPECT_EQ(board.place(long_name.substr(0, kLastReadNameSize)), numbered(2).key);
    EXPECT_EQ(call_and_read_new(board, long_name, 2, "").menu_line, kNoNewLine);
}

TEST(LastRead, TheExpressListingOfNewOnly) {
    struct Case {
        const char* option;
        std::vector<int> titles;
    };
    for (const Case& c : {Case{"-X+N", {3, 4}}, Case{"-X-n", {3, 4}}}) {
        LastReadBoard board;
        board.bulletins(numbered_set(4));
        call_and_read_new(board, "Ann Reader", 1, "\rs");
        Proc p;
        ASSERT_TRUE(board.start_on_node(p, "Ann Reader", 2, {c.option}));
        ASSERT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
        p.send("\r\r");
        ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
        p.send("\r");
        EXPECT_EQ(p.wait_exit(20000), 0);
        EXPECT_EQ(titles_shown(p.line), c.titles) << c.option;
        EXPECT_EQ(board.place("Ann Reader"), numbered(4).key) << c.option;
        // Nothing new: said once, a key, the end; not the empty board's display file.
        Proc again;
        ASSERT_TRUE(board.start_on_node(again, "Ann Reader", 2, {c.option}));
        ASSERT_TRUE(again.wait_line(kPressAKey, kWaitMs)) << tail(again.line);
        again.send("\r");
        EXPECT_EQ(again.wait_exit(20000), 0);
        EXPECT_EQ(titles_shown(again.line), std::vector<int>()) << c.option;
        EXPECT_EQ(again.line.find(kPlainDisplayText), std::string::npos) << c.option;
        EXPECT_EQ(occurrences(again.line, kNoNewLine), 1) << tail(again.line);
    }
}

TEST(LastRead, APathOnTheLineNamesTheFileInTheProgramsDirectory) {
    LastReadBoard board("LASTREAD callers.lrd\n");
    board.bulletins(numbered_set(2));
    call_and_read_new(board, "Ann Reader", 1, "\r\r");
    EXPECT_FALSE(board.dir.exists("KOV.lrd"));
    EXPECT_EQ(board.place("Ann Reader", "callers.lrd"), numbered(2).key);
    kovtest::RunOptions opt;
    opt.args = {"-Lcallers.lrd"};
    kovtest::Result check = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("Last-read file: 1 callers' places"), std::string::npos) << check.out;
    // kov_addp reads the same kov.ctl: the line is accepted there and changes nothing.
    board.dir.write("news.txt", "\\\\\\Imported\nhello\n");
    opt.args = {"-Inews.txt"};
    EXPECT_EQ(kovtest::run(board.dir.program("kov_addp"), opt).exit_code, 0);
    EXPECT_EQ(board.index().size(), 3u);
}

TEST(LastRead, KovchkForgetsOneCallerOrEveryone) {
    LastReadBoard board;
    board.bulletins(numbered_set(2));
    call_and_read_new(board, "Ann Reader", 1, "\r\r");
    call_and_read_new(board, "Bob Reader", 1, "\r\r");
    kovtest::RunOptions opt;
    opt.args = {"-Nann reader"};
    kovtest::Result r = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("The place of ann reader was forgotten"), std::string::npos) << r.out;
    EXPECT_EQ(board.place("Ann Reader"), "(none)");
    EXPECT_EQ(board.place("Bob Reader"), numbered(2).key);
    EXPECT_EQ(call_and_read_new(board, "Ann Reader", 1, "\r\r").menu_line, you_have(2));
    opt.args = {"-N*"};
    r = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(board.place("Ann Reader"), "(none)");
    EXPECT_EQ(board.place("Bob Reader"), "(none)");
}

// Without the keyword: no menu line, no N, no file, and -X+N refused as any unknown
// direction always was, on a usage screen without the new lines.
TEST(LastRead, WithoutTheKeywordNothingChanges) {
    Board board;
    board.bulletins(numbered_set(2));
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller()));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    EXPECT_EQ(p.line.find("since your last call"), std::string::npos);
    EXPECT_EQ(p.line.find("[N]ew"), std::string::npos);
    p.send("n");  // no choice here: the menu is drawn again
    ASSERT_TRUE(wait_count(p, "Select: ", 2));
    p.send("rn");
    EXPECT_EQ(answer_and_finish(p, "\r\r\rq", kReadPromptStart), 0);
    EXPECT_FALSE(board.dir.exists("KOV.lrd"));

    kovtest::RunOptions opt;
    opt.args = {"-K", "-X+N"};
    kovtest::Result off = kovtest::run(board.dir.program("kovp"), opt);
    EXPECT_EQ(off.exit_code, 255);
    EXPECT_NE(off.out.find("Error: Invalid direction indicator 'N' in option -X\n\n"),
              std::string::npos)
        << off.out;
    EXPECT_EQ(off.out.find("-X+N"), std::string::npos) << off.out;

    LastReadBoard on;            // with it, the usage screen tells of the new sign
    opt.args = {"-X+N", "-T5"};  // no record for node 5: a usage error after kov.ctl
    kovtest::Result shown = kovtest::run(on.dir.program("kovp"), opt);
    EXPECT_EQ(shown.exit_code, 255);
    EXPECT_NE(shown.out.find("          -X+N or -X-N lists only the bulletins new to the caller:\n"
                             "          not yet read in full and not their own, oldest first.\n\n"),
              std::string::npos)
        << shown.out;
}

}  // namespace
}  // namespace readertest

// What is new to a caller, end to end through the real door, kovdelp and kovchk: nothing new
// is said as such (never as the empty board's display file); a caller's own bulletins are
// never new to them; a reading newest first leaves the older unread bulletins new, across
// nodes, a kill and a pack; the keys read above the place are bounded and never make an
// unread bulletin read; a file of the older layout goes on; and every reading marks a new
// bulletin after its date while a board without `lastread` shows what it always showed.
#include <string>
#include <vector>

#include "store/checksum.h"
#include "store/layout.h"
#include "tests/lastread_support.h"

namespace readertest {
namespace {

std::string key(int n) {
    return numbered(n).key;
}

void set_place(LastReadBoard& board, const std::string& name, int n) {
    ASSERT_TRUE(
        last_read_advance(board.dir.file("KOV.lrd").c_str(), name.c_str(), key(n).c_str()).ok());
}

TEST(NewToCaller, NothingNewIsSaidSoAndTheMenuComesBack) {
    struct Case {
        const char* what;
        std::vector<FixtureBulletin> bulletins;
        int read_up_to;  // the caller's place before the call, 0 for none
    };
    const Case cases[] = {
        {"everything read", numbered_set(2), 2},
        {"an empty board", {}, 0},
        {"only the caller's own", {numbered(1, 1, "ANN reader")}, 0},
    };
    for (const Case& c : cases) {
        LastReadBoard board;
        if (!c.bulletins.empty()) board.bulletins(c.bulletins);
        if (c.read_up_to > 0) set_place(board, "Ann Reader", c.read_up_to);
        Call call = call_and_read_new(board, "Ann Reader", 1, "");
        EXPECT_EQ(call.menu_line, kNoNewLine) << c.what;
        EXPECT_EQ(occurrences(call.line, kNoNewLine), 3) << c.what << ": menu, N, menu again";
        EXPECT_EQ(call.line.find(kPlainDisplayText), std::string::npos) << c.what;
        EXPECT_EQ(call.titles, std::vector<int>()) << c.what;
    }
}

TEST(NewToCaller, KillingTheLastNewBulletinDuringTheReadingSaysNothingIsNew) {
    LastReadBoard board;
    board.bulletins(numbered_set(2));
    set_place(board, "Sys Op", 1);
    Call call = call_and_read_new(board, "Sys Op", 1, "ky");  // the sysop kills bulletin 2
    EXPECT_EQ(call.menu_line, you_have(1));
    EXPECT_EQ(board.index().size(), 1u);
    EXPECT_EQ(call.line.find(kPlainDisplayText), std::string::npos) << tail(call.line);
    EXPECT_EQ(occurrences(call.line, kNoNewLine), 2) << "after the kill, and on the menu";
}

TEST(NewToCaller, ACallersOwnBulletinsAreNeverNewToThem) {
    LastReadBoard board;
    board.bulletins({numbered(1), numbered(2, 1, "ann READER"), numbered(3)});
    Call call = call_and_read_new(board, "Ann Reader", 1, "\r\r");
    EXPECT_EQ(call.menu_line, you_have(2)) << "the author's field as the kill right compares it";
    EXPECT_EQ(call.titles, std::vector<int>({1, 3}));
    EXPECT_EQ(board.record("Ann Reader"), key(3) + "|") << "the place passes her own";

    // Her own posting: the menu after the save says nothing is new.
    Proc ann;
    ASSERT_TRUE(board.start_on_node(ann, "Ann Reader", 2));
    ASSERT_TRUE(ann.wait_line("Select: ", kWaitMs));
    ann.send("e");
    ASSERT_TRUE(ann.wait_line("Please enter a title for your bulletin:", kWaitMs));
    ann.send("Bulletin-9\r");
    ASSERT_TRUE(ann.wait_line(" 1: ", kWaitMs)) << tail(ann.line);
    ann.send("mine\r");
    ASSERT_TRUE(ann.wait_line(" 2: ", kWaitMs)) << tail(ann.line);
    ann.send("\r");
    ASSERT_TRUE(ann.wait_line("[S]ave", kWaitMs)) << tail(ann.line);
    size_t saved = ann.line.size();
    ann.send("s");
    ASSERT_TRUE(wait_count(ann, "Select: ", 3))
        << tail(ann.line);  // the menu, the editor's, the menu
    EXPECT_NE(ann.line.find(kNoNewLine, saved), std::string::npos) << tail(ann.line);
    ann.send("q");
    EXPECT_EQ(ann.wait_exit(20000), 0);
    EXPECT_EQ(call_and_read_new(board, "Bob Reader", 1, "\r\r\r\r").menu_line, you_have(4));
}

// The place moves only over what was read: newest first on one node and oldest first on
// another at the same time, then a kill and a pack between calls.
TEST(NewToCaller, ReadingNewestFirstLeavesTheOlderUnreadOnesNew) {
    LastReadBoard board;
    board.bulletins(numbered_set(5));
    Proc one, two;
    ASSERT_TRUE(board.start_on_node(one, "Ann Reader", 1));
    ASSERT_TRUE(board.start_on_node(two, "Ann Reader", 2));
    ASSERT_TRUE(one.wait_line("Select: ", kWaitMs));
    ASSERT_TRUE(two.wait_line("Select: ", kWaitMs));
    one.send("ry");
    ASSERT_TRUE(one.wait_line(kReadPromptStart, kWaitMs));
    one.send("\r");  // 5 stepped past
    ASSERT_TRUE(wait_count(one, kReadPromptStart, 2));
    one.send("s");  // 4 shown in full, then Stop
    ASSERT_TRUE(one.wait_line(kPressAKey, kWaitMs));
    EXPECT_EQ(board.record("Ann Reader"), "-|" + key(4) + "," + key(5));
    two.send("n");  // started before node 1 read anything
    ASSERT_TRUE(two.wait_line(kReadPromptStart, kWaitMs));
    two.send("s");  // 1 shown in full
    ASSERT_TRUE(two.wait_line(kPressAKey, kWaitMs));
    for (Proc* p : {&one, &two}) {
        p->send("\rq");
        EXPECT_EQ(p->wait_exit(20000), 0);
    }
    EXPECT_EQ(titles_shown(one.line), std::vector<int>({5, 4}));
    EXPECT_EQ(titles_shown(two.line), std::vector<int>({1}));
    EXPECT_EQ(board.record("Ann Reader"), key(1) + "|" + key(4) + "," + key(5));

    Call call = call_and_read_new(board, "Ann Reader", 1, "\rp\r\r");
    EXPECT_EQ(call.menu_line, you_have(2));
    EXPECT_EQ(call.titles, std::vector<int>({2, 3, 2, 3})) << "P steps back over nothing";
    EXPECT_EQ(board.record("Ann Reader"), key(5) + "|");

    // Bulletin 7 is read, 6 is not; 6 is killed and the data file packed between calls.
    board.bulletins({numbered(1), numbered(2), numbered(3), numbered(4), numbered(5), numbered(6),
                     numbered(7), numbered(8)});
    ASSERT_EQ(
        last_read_advance(board.dir.file("KOV.lrd").c_str(), "Ann Reader", key(5).c_str()).code,
        StoreCode::kRefused);
    LastReadPlace place;
    snprintf(place.key, sizeof place.key, "%s", key(5).c_str());
    ASSERT_EQ(last_read_note_read(&place, key(7).c_str()), 1);
    ASSERT_TRUE(last_read_put_place(board.dir.file("KOV.lrd").c_str(), "Ann Reader", place).ok());
    Proc sysop;
    ASSERT_TRUE(board.start_local(sysop, {"-X+{"}));  // newest first: 8, 7, 6
    ASSERT_TRUE(sysop.wait_line(kReadPromptStart, kWaitMs));
    sysop.send("\r\r");
    ASSERT_TRUE(wait_count(sysop, kReadPromptStart, 3)) << tail(sysop.line);
    sysop.send("ky");
    ASSERT_TRUE(wait_count(sysop, kReadPromptStart, 4)) << tail(sysop.line);
    sysop.send("s");
    ASSERT_TRUE(sysop.wait_line(kPressAKey, kWaitMs));
    sysop.send("\r");
    ASSERT_EQ(sysop.wait_exit(20000), 0);
    ASSERT_EQ(board.index().size(), 7u) << "bulletin 6 is gone";
    kovtest::RunOptions opt;
    opt.args = {"-P"};
    ASSERT_EQ(kovtest::run(board.dir.program("kovdelp"), opt).exit_code, 0);
    call = call_and_read_new(board, "Ann Reader", 2, "\r");
    EXPECT_EQ(call.menu_line, you_have(1));
    EXPECT_EQ(call.titles, std::vector<int>({8}));
    EXPECT_EQ(board.record("Ann Reader"), key(8) + "|") << "over the killed 6 and the read 7";
}

// A non-stop reading newest first of more bulletins than the record keeps: the lowest read
// keys are kept, the place moves over them once the oldest is read, and the rest is new
// again; an oldest-first non-stop reading then takes the place to the top.
TEST(NewToCaller, TheReadKeysAreBoundedAndNeverMakeAnUnreadBulletinRead) {
    const int total = kLastReadMaxReadKeys + 14;
    LastReadBoard board;
    board.bulletins(numbered_set(total));
    Proc p;
    ASSERT_TRUE(board.start_on_node(p, "Ann Reader", 1));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    p.send("ry");
    EXPECT_EQ(answer_and_finish(p, "n\rq", kReadPromptStart), 0);
    EXPECT_EQ((int)titles_shown(p.line).size(), total);
    const int place = kLastReadMaxReadKeys + 1;  // 1 and the 56 kept above it
    EXPECT_EQ(board.record("Ann Reader"), key(place) + "|");

    Proc again;
    ASSERT_TRUE(board.start_on_node(again, "Ann Reader", 2, {"-X+N"}));
    EXPECT_EQ(answer_and_finish(again, "n\r", kReadPromptStart), 0);
    std::vector<int> expected;
    for (int n = place + 1; n <= total; n++) expected.push_back(n);
    EXPECT_EQ(titles_shown(again.line), expected);
    EXPECT_EQ(board.record("Ann Reader"), key(total) + "|");
}

// The table of the older layout, as that door wrote it: 64-byte records, no read keys.
std::string older_layout(const std::string& current) {
    uint32_t slots = (uint32_t)get_le32((const uint8_t*)current.data() + kLastReadSlotCountOffset);
    std::string old(kLastReadHeaderSize + slots * kLastReadOldRecordSize, '\0');
    memcpy(&old[0], kLastReadOldMagic, kLastReadMagicSize);
    memcpy(&old[kLastReadSlotCountOffset], &current[kLastReadSlotCountOffset], 4);
    uint8_t* h = (uint8_t*)&old[0];
    put_le32(h + kLastReadHeaderChecksumOffset,
             (int32_t)checksum_update(kChecksumStart, h, kLastReadHeaderChecksumOffset));
    for (uint32_t i = 0; i < slots; i++) {
        uint8_t* rec = (uint8_t*)&old[kLastReadHeaderSize + i * kLastReadOldRecordSize];
        memcpy(rec, &current[kLastReadHeaderSize + i * kLastReadRecordSize],
               kLastReadOldRecordSize);
        if (rec[kLastReadStateOffset] == 0) continue;
        put_le32(rec,
                 (int32_t)checksum_update(kChecksumStart, rec + 4, kLastReadOldRecordSize - 4));
    }
    return old;
}

TEST(NewToCaller, AFileOfTheOlderLayoutIsReadAndGoesOn) {
    LastReadBoard board;
    board.bulletins(numbered_set(3));
    set_place(board, "Ann Reader", 1);
    set_place(board, "Bob Reader", 3);
    board.dir.write("KOV.lrd", older_layout(board.dir.read("KOV.lrd")));
    kovtest::RunOptions opt;
    kovtest::Result check = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("Last-read file: 2 callers' places"), std::string::npos) << check.out;
    const std::string older_note = "The last-read file is in the older layout: not a fault";
    EXPECT_NE(check.out.find(older_note), std::string::npos) << check.out;

    Call call = call_and_read_new(board, "Ann Reader", 1, "\r\r");
    EXPECT_EQ(call.menu_line, you_have(2));
    EXPECT_EQ(call.titles, std::vector<int>({2, 3}));
    EXPECT_EQ(board.dir.read("KOV.lrd").substr(0, kLastReadMagicSize), kLastReadMagic);
    EXPECT_EQ(board.record("Ann Reader"), key(3) + "|");
    EXPECT_EQ(board.record("Bob Reader"), key(3) + "|");
    check = kovtest::run(board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_EQ(check.out.find(older_note), std::string::npos) << check.out;
}

// From the first title to the end of the reading.
std::string reading_part(const std::string& line) {
    size_t from = line.find("Bulletin-");
    size_t to = line.rfind(kPressAKey);
    if (from == std::string::npos || to == std::string::npos) return "";
    return line.substr(from, to - from);
}

std::string read_all_oldest_first(LastReadBoard& board, const std::string& option) {
    Proc p;
    EXPECT_TRUE(board.start_on_node(p, "Ann Reader", 1, {option}));
    EXPECT_EQ(answer_and_finish(p, "\r\r\r\r", kReadPromptStart), 0);
    return reading_part(p.line);
}

TEST(NewToCaller, EveryReadingMarksANewBulletinAfterItsDate) {
    const std::string mark = "  *new*";
    for (const char* option : {"-X+}", "-X+N"}) {
        LastReadBoard off("");
        off.bulletins(numbered_set(3));
        std::string plain = read_all_oldest_first(off, "-X+}");
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain.find(mark), std::string::npos);

        LastReadBoard on;
        on.bulletins(numbered_set(3));
        set_place(on, "Ann Reader", 1);
        std::string marked = read_all_oldest_first(on, option);
        // What the board without the keyword showed, the mark after the dates of 2 and 3.
        std::string expected = plain;
        for (const char* date : {"22:46:40 2023", "23:03:20 2023"}) {
            size_t at = expected.find(date);
            ASSERT_NE(at, std::string::npos) << kovtest::visible(expected);
            expected.insert(at + strlen(date), mark);
        }
        // The reading of the new ones starts at bulletin 2.
        if (std::string(option) == "-X+N") expected = expected.substr(expected.find("Bulletin-2"));
        EXPECT_EQ(kovtest::visible(marked), kovtest::visible(expected)) << option;
    }
}

}  // namespace
}  // namespace readertest

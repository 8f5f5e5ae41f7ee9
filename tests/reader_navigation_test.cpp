// The reading loop end to end, moving through the bulletins: both orders from the main menu,
// P, non-stop, S, and the express start in both directions.
#include "tests/reader_support.h"

namespace readertest {
namespace {

// Drives the reading loop with prepared key strokes and compares the sequence of bulletin titles
// sent with the expected one. Tests that start without an option go through the main menu, where R
// asks for the reading order; the others start express with -X and skip the menu. The key strings
// must account for each stop on the way: one key per reading prompt, one for the key wait after
// the run and, from the menu, a final q to leave.
TEST(ReaderOrder, MenuReadsNewestFirstUnlessTheCallerAnswersN) {
    struct Case {
        const char* answer;
        std::vector<int> expected;
    };
    for (const Case& c : {Case{"y", {3, 2, 1}}, Case{"\r", {3, 2, 1}}, Case{"n", {1, 2, 3}}}) {
        Board board;
        board.bulletins(numbered_set(3));
        Proc p;
        ASSERT_TRUE(board.start_local(p));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
        p.send(std::string("r") + c.answer);
        // With three bulletins, two Enters show the rest, the third ends the run, the fourth
        // answers the key wait and q leaves the menu.
        EXPECT_EQ(answer_and_finish(p, "\r\r\r\rq", kReadPromptStart), 0);
        EXPECT_EQ(titles_shown(p.line), c.expected) << "answer " << kovtest::visible(c.answer);
        EXPECT_EQ(occurrences(p.line, kPressAKey), 1);
        // The display file belongs to a board with nothing to read, so a normal run must not show
        // it.
        EXPECT_EQ(occurrences(p.line, kColourDisplayText), 0);
    }
}

// P on the first bulletin of the run, whichever end that is, acts like Enter after its message.
// From the third, pp goes back to the second and the first, and the Enters then read forward
// again: 1, 2, 3, 2, 1, 2, 3.
TEST(ReaderPrevious, OnTheFirstBulletinMarchesOnAndFromTheThirdStepsBackTwice) {
    struct Case {
        const char* order;  // answer to the reading-order question
        std::string keys;
        std::vector<int> expected;
        // How often the message must appear. Stepping back onto the first bulletin does not bring
        // it; only a further P there would.
        int already_first;
    };
    const Case cases[] = {
        {"n", "p\r\r", {1, 2, 3}, 1},
        {"y", "p\r\r", {3, 2, 1}, 1},
        {"n", "\r\rpp\r\r\r", {1, 2, 3, 2, 1, 2, 3}, 0},
        {"y", "\r\rpp\r\r\r", {3, 2, 1, 2, 3, 2, 1}, 0},
        // P on the first of a one-bulletin run ends the run.
    };
    for (const Case& c : cases) {
        Board board;
        board.bulletins(numbered_set(3));
        Proc p;
        ASSERT_TRUE(board.start_local(p));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
        p.send(std::string("r") + c.order);
        EXPECT_EQ(answer_and_finish(p, c.keys + "\rq", kReadPromptStart), 0);
        EXPECT_EQ(titles_shown(p.line), c.expected) << c.order << " " << kovtest::visible(c.keys);
        EXPECT_EQ(occurrences(p.line, "Already at the first Bulletin.\033[K\r\n"), c.already_first);
    }
}

// There is neither a bulletin before this one nor one after it, so marching on ends the run. The
// message still promises the next bulletin, and the single Enter is for the key wait.
TEST(ReaderPrevious, OnTheOnlyBulletinEndsTheRun) {
    Board board;
    board.bulletins(numbered_set(1));
    Proc p;
    ASSERT_TRUE(board.start_local(p, {"-X+"}));
    EXPECT_EQ(answer_and_finish(p, "p\r", kReadPromptStart), 0);
    EXPECT_EQ(titles_shown(p.line), std::vector<int>({1}));
    EXPECT_NE(p.line.find("\033[5;1;40;31m\033[K\r\nAlready at the first Bulletin.\033[K\r\n"
                          "Marching along to the next bulletin instead.\033[K\r\n"),
              std::string::npos)
        << tail(p.line);
    EXPECT_EQ(occurrences(p.line, kPressAKey), 1);
}

TEST(ReaderNonStop, NShowsEveryRemainingBulletinWithoutPromptsThenWaits) {
    Board board;
    board.bulletins(numbered_set(4, 30));  // 30 lines each: longer than a page
    Proc p;
    ASSERT_TRUE(board.start_local(p, {"-X+}"}));
    // The first bulletin's More prompt comes first; answer it, then N at the reading prompt.
    ASSERT_TRUE(p.wait_line("More [Y/n]?", kWaitMs)) << tail(p.line);
    // Enter at More goes on with the text. It has to be sent separately, because N here would act
    // on the More prompt and not on the reading prompt.
    p.send("\r");
    EXPECT_EQ(answer_and_finish(p, "n\r", kReadPromptStart), 0);
    EXPECT_EQ(titles_shown(p.line), std::vector<int>({1, 2, 3, 4}));
    // The one reading prompt is that of the first bulletin, where N was typed.
    EXPECT_EQ(occurrences(p.line, kReadPromptStart), 1) << "no reading prompt after N";
    EXPECT_EQ(occurrences(p.line, "More [Y/n]?"), 1) << "no paging after N";
    EXPECT_EQ(occurrences(p.line, "line 30 of 4\n"), 1) << "every remaining text in full";
    // After the last bulletin: its line end, then the key wait.
    EXPECT_NE(p.line.find("line 30 of 4\n\033[K\r\033[K\r\n\033[0;1;40;37m\033[K\r\n\033[K\r\n"
                          "Press a key to continue."),
              std::string::npos)
        << kovtest::visible(p.line.substr(p.line.size() > 400 ? p.line.size() - 400 : 0));
}

TEST(ReaderStop, SEndsTheRunAndIsIgnoredWithoutTheStopOption) {
    struct Case {
        const char* option;
        std::vector<int> expected;
    };
    // The closing brace in the option makes the run go from oldest to newest, so a working S
    // leaves just bulletin 1 shown.
    for (const Case& c : {Case{"-X+}", {1}}, Case{"-X-}", {1, 2, 3}}}) {
        Board board;
        board.bulletins(numbered_set(3));
        Proc p;
        ASSERT_TRUE(board.start_local(p, {c.option}));
        // With -X- the S is ignored and the Enters go on.
        EXPECT_EQ(answer_and_finish(p, "s\r\r\r\r", kReadPromptStart), 0);
        EXPECT_EQ(titles_shown(p.line), c.expected) << c.option;
    }
}

TEST(ReaderExpress, ListsOnceInEitherDirectionAndEnds) {
    struct Case {
        const char* option;
        std::vector<int> expected;
    };
    // An opening brace reads newest first, the same as no brace at all. The last case also takes
    // the stop option away, which must not change the order.
    for (const Case& c :
         {Case{"-X+", {3, 2, 1}}, Case{"-X+{", {3, 2, 1}}, Case{"-X-}", {1, 2, 3}}}) {
        Board board;
        board.bulletins(numbered_set(3));
        Proc p;
        ASSERT_TRUE(board.start_local(p, {c.option}));
        EXPECT_EQ(answer_and_finish(p, "\r\r\r\r", kReadPromptStart), 0) << c.option;
        EXPECT_EQ(titles_shown(p.line), c.expected) << c.option;
        EXPECT_EQ(occurrences(p.line, "Select: "), 0) << "no main menu in express mode";
    }
}

}  // namespace
}  // namespace readertest

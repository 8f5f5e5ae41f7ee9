// Paging end to end: where the More prompt comes for each page length, with and without the
// express banner on the first page, N at More, and the prompt texts and erase lengths that
// the no-stop option and the kill right give.
#include "tests/reader_support.h"

namespace readertest {
namespace {

constexpr char kMore[] = "More [Y/n]?";
constexpr char kNoStopMore[] = "Press a key to continue";

// For each More prompt, the number of the text line printed after it (0 when none followed),
// of bulletin `n`.
std::vector<int> prompts_before_lines(const std::string& bytes, int n, const std::string& more) {
    std::vector<int> before;
    std::string mark = " of " + std::to_string(n) + "\n";
    std::string title = "Bulletin-" + std::to_string(n) + " ";
    size_t start = bytes.find(title);
    size_t end = bytes.find(kReadPromptStart, start);
    for (size_t at = bytes.find(more, start); at != std::string::npos && at < end;
         at = bytes.find(more, at + 1)) {
        size_t line = bytes.find("line ", at);
        if (line == std::string::npos || line > end || bytes.find(mark, line) > end) {
            before.push_back(0);
        } else {
            before.push_back(std::stoi(bytes.substr(line + 5)));
        }
    }
    return before;
}

std::vector<int> every_line(int count) {
    std::vector<int> lines;
    for (int i = 1; i <= count; i++) lines.push_back(i);
    return lines;
}

TEST(ReaderPaging, MoreComesBeforeLinePageLinesMinusSixThenEveryPageLinesPlusOne) {
    struct Case {
        int screen_lines;  // page_lines is this minus 2
        std::vector<int> expected;
    };
    const Case cases[] = {
        {12, {4}},                           // page 10: before line 4, the next would be line 15
        {13, {5}},           {10, {2, 11}},  // page 8
        {9, {1, 9}},                         // page 7 or less: before the first line
        {5, {1, 5, 9}},                      // page 3
        {2, every_line(12)},                 // page 0: before every line
        {0, every_line(12)},                 // page -2
    };
    for (const Case& c : cases) {
        Board board;
        board.bulletins({numbered(1, 12)});
        Caller caller;
        caller.screen_lines = c.screen_lines;
        Proc p;
        ASSERT_TRUE(board.start_remote(p, caller));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
        p.send("ry" + std::string(20, '\r') + "q");
        EXPECT_EQ(p.wait_exit(20000), 0) << tail(p.line);
        EXPECT_EQ(prompts_before_lines(p.line, 1, kMore), c.expected)
            << "screen length " << c.screen_lines;
        EXPECT_EQ(occurrences(p.line, "line 12 of 1\n"), 1);
    }
}

TEST(ReaderPaging, TheExpressBannerCountsTwoLinesOnTheFirstPageOnlyInEitherDirection) {
    for (const char* option : {"-X+", "-X+}"}) {
        Board board;
        board.bulletins({numbered(1, 12), numbered(2, 12)});
        Caller caller;
        caller.screen_lines = 12;  // page 10
        Proc p;
        ASSERT_TRUE(board.start_remote(p, caller, {option}));
        EXPECT_EQ(answer_and_finish(p, std::string(10, '\r'), kMore), 0);
        int first = std::string(option) == "-X+" ? 2 : 1;
        EXPECT_EQ(prompts_before_lines(p.line, first, kMore), std::vector<int>({2}))
            << option << ": the first bulletin after the banner";
        EXPECT_EQ(prompts_before_lines(p.line, 3 - first, kMore), std::vector<int>({4}))
            << option << ": the second bulletin";
    }
}

TEST(ReaderPaging, NAtMoreSkipsTheRestOfTheTextAndTheReadingPromptFollows) {
    Board board;
    board.bulletins({numbered(1, 30), numbered(2, 2)});
    Caller caller;
    caller.screen_lines = 12;
    Proc p;
    ASSERT_TRUE(board.start_remote(p, caller, {"-X+}"}));
    EXPECT_EQ(answer_and_finish(p, "n\r\r\r", kMore), 0);
    // After the banner the first prompt comes before line 2.
    EXPECT_EQ(occurrences(p.line, "line 1 of 1\n"), 1);
    EXPECT_EQ(occurrences(p.line, " of 1\n"), 1) << "nothing after the prompt";
    std::string erase;
    for (int i = 0; i < 11; i++) erase += "\b \b";
    EXPECT_NE(p.line.find(std::string(kMore) + erase + "\033[K\r\n" + kReadPromptStart),
              std::string::npos)
        << tail(p.line);
    EXPECT_EQ(occurrences(p.line, "line 2 of 2\n"), 1) << "the next bulletin in full";
}

TEST(ReaderPaging, PromptTextsAndEraseLengthsFollowNoStopAndTheKillRight) {
    struct Case {
        bool sysop;          // the caller has the kill right
        const char* option;  // -X- takes the stop option away
        std::string prompt;
        int erase;
        std::string more;
        int more_erase;
    };
    const std::string base = "[ENTER] for Next, [P]revious  [N]on-stop";
    const Case cases[] = {
        {false, "-X+}", base + "  [S]top", 48, kMore, 11},
        {false, "-X-}", base, 40, kNoStopMore, 23},
        {true, "-X+}", base + "  [S]top  [K]ill", 56, kMore, 11},
        {true, "-X-}", base + "  [K]ill", 48, kNoStopMore, 23},
    };
    for (const Case& c : cases) {
        Board board;
        board.bulletins({numbered(1, 12), numbered(2, 1)});
        Caller caller;
        caller.name = c.sysop ? "Sys Op" : "Jane Caller";
        caller.screen_lines = 12;
        Proc p;
        ASSERT_TRUE(board.start_remote(p, caller, {c.option}));
        // N at the More prompt only goes on when there is no stop option; S is then ignored.
        EXPECT_EQ(answer_and_finish(p, "ns\r\r\r", c.more), 0);
        std::string label = std::string(c.option) + (c.sysop ? " sysop" : " caller");
        auto erased = [](int n) {
            std::string e;
            for (int i = 0; i < n; i++) e += "\b \b";
            return e;
        };
        bool stop_offered = std::string(c.option) == "-X+}";
        // N at More ends the text when it may; else the next line stands where More stood.
        std::string after_more = stop_offered ? "\033[K\r\n" : "\033[Kline 2 of 1";
        EXPECT_NE(p.line.find(c.more + erased(c.more_erase) + after_more), std::string::npos)
            << label << tail(p.line);
        EXPECT_NE(p.line.find(c.prompt + erased(c.erase) + "\033[K\r\n"), std::string::npos)
            << label << tail(p.line);
        EXPECT_EQ(p.line.find(c.prompt + erased(c.erase) + "\b"), std::string::npos) << label;
        EXPECT_EQ(occurrences(p.line, "line 12 of 1\n"), stop_offered ? 0 : 1) << label;
        EXPECT_EQ(titles_shown(p.line).size(), stop_offered ? 1u : 2u) << label;
    }
}

}  // namespace
}  // namespace readertest

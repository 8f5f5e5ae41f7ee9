// The titles list end to end through the real door on a socketpair: the menu with and
// without the `titles` line, the pages and their numbers, numbers that name no bulletin, a
// reading from a picked bulletin with every key of the reading prompt, the marks of what is
// new, and another node's kill between the list and the pick.
#include <string>
#include <vector>

#include "store/lastread.h"
#include "tests/titles_support.h"

namespace readertest {
namespace {

// What the caller's line holds from the start of the call up to the first "Select: ".
std::string first_menu(Board& board) {
    Proc p;
    EXPECT_TRUE(call_to_menu(board, p));
    std::string menu = p.line.substr(0, p.line.find(kMenuSelect) + strlen(kMenuSelect));
    p.send("q");
    EXPECT_EQ(p.wait_exit(), 0);
    return menu;
}

TEST(TitlesMenu, WithoutTheLineTheMenuIsAsAlwaysAndTandFAreNoChoices) {
    Board board;
    board.bulletins(numbered_set(2));
    std::string menu = first_menu(board);
    EXPECT_NE(menu.find("\r\n[R]ead bulletins     [E]nter a bulletin     [Q]uit\033[K\r\n\033[K"
                        "\r\nSelect: "),
              std::string::npos)
        << kovtest::visible(menu);
    EXPECT_EQ(menu.find("itles"), std::string::npos);

    // The same board with the line: only the choices differ, byte for byte.
    board.write_control("sysop Sys Op\ntitles\n");
    std::string with = first_menu(board);
    std::string expected = menu;
    expected.replace(expected.find("[E]nter"), 0, "[T]itles     [F]ind     ");
    EXPECT_EQ(with, expected) << kovtest::visible(with);

    // Without it, T and F only draw the menu again.
    board.write_control();
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p));
    ASSERT_TRUE(keys_until(p, "t", kMenuSelect));
    ASSERT_TRUE(keys_until(p, "f", kMenuSelect));
    p.send("q");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.line.find(kListMore), std::string::npos);
    EXPECT_EQ(p.line.find("Find the bulletins"), std::string::npos);
}

TEST(TitlesMenu, EveryChoiceFitsEightyColumnsWithNewBulletinsToo) {
    struct Case {
        const char* extra;
        const char* first_line;
    } cases[] = {
        {"", "[R]ead bulletins     [T]itles     [F]ind     [E]nter a bulletin     [Q]uit"},
        {"lastread\n",
         "[R]ead bulletins     [N]ew bulletins     [T]itles     [F]ind\033[K\r\n"
         "[E]nter a bulletin     [Q]uit"},
    };
    for (const Case& c : cases) {
        TitlesBoard board(c.extra);
        board.bulletins(numbered_set(1));
        std::string menu = first_menu(board);
        EXPECT_NE(menu.find(c.first_line), std::string::npos) << kovtest::visible(menu);
        EXPECT_LE(widest_line(menu), 79u) << kovtest::visible(menu);
    }
}

TEST(TitlesList, PagesNewestFirstByTheScreenLengthWithNumbersThatGoOn) {
    TitlesBoard board;
    board.bulletins(numbered_set(12));
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p, "Jane Caller", 7));  // 6 lines a page
    size_t first = p.line.size();
    ASSERT_TRUE(keys_until(p, "t", kListMore)) << tail(p.line);
    std::vector<ListedLine> page1 = listed_lines(p.line.substr(first));
    std::vector<ListedLine> want1;
    for (int n = 1; n <= 6; n++) want1.push_back({n, false, 13 - n});
    EXPECT_EQ(page1, want1) << tail(p.line);

    size_t from = p.line.size();
    ASSERT_TRUE(keys_until(p, "\r", kListMore)) << tail(p.line);
    std::vector<ListedLine> page2 = listed_lines(p.line.substr(from));
    ASSERT_EQ(page2.size(), 6u) << tail(p.line);
    EXPECT_EQ(page2.front(), (ListedLine{7, false, 6}));
    EXPECT_EQ(page2.back(), (ListedLine{12, false, 1}));

    // One line exactly: number, date, author, title, within 79 columns.
    EXPECT_NE(p.line.find("    12  Nov 14 2023  Author              Bulletin-1\033[K\r\n"),
              std::string::npos)
        << tail(p.line);
    EXPECT_LE(widest_line(p.line), 79u);

    // The next page is empty: the end of the list, then Enter or Q leaves for the menu.
    ASSERT_TRUE(keys_until(p, "\r", kListEnd)) << tail(p.line);
    ASSERT_TRUE(keys_until(p, "\r", kMenuSelect)) << tail(p.line);
    p.send("q");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(TitlesList, ALongTitleAndAuthorAreCutAndControlBytesShowAsDots) {
    TitlesBoard board;
    FixtureBulletin b = numbered(1);
    b.title = "Bulletin-1 \033[2J" + std::string(70, 'x');
    b.author = std::string(40, 'A');
    board.bulletins({b});
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p));
    ASSERT_TRUE(keys_until(p, "t", kListEnd)) << tail(p.line);
    p.send("q");
    ASSERT_TRUE(wait_count(p, kMenuSelect, 2));
    EXPECT_NE(p.line.find(std::string(18, 'A') + "  Bulletin-1 .[2J" + std::string(23, 'x') +
                          "\033[K\r\n"),
              std::string::npos)
        << tail(p.line);
    EXPECT_LE(widest_line(p.line), 79u);
    p.send("q");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(TitlesList, ANumberThatNamesNoListedBulletinIsSaidSoAndTheListGoesOn) {
    TitlesBoard board;
    board.bulletins(numbered_set(12));
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p, "Jane Caller", 10));  // 9 a page: 1 to 9 listed
    ASSERT_TRUE(keys_until(p, "t", kListMore));
    for (const char* typed : {"0", "10", "999999"}) {
        std::string said =
            std::string("There is no bulletin ") + std::to_string(atoi(typed)) + " in this list.";
        ASSERT_TRUE(keys_until(p, std::string(typed) + "\r", said)) << typed << tail(p.line);
    }
    // A letter is no digit, and a backspace takes the 2 back: number 1 (Bulletin-12) is read.
    size_t from = p.line.size();
    ASSERT_TRUE(keys_until(p, "1x2\b\r", kReadPromptStart)) << tail(p.line);
    EXPECT_EQ(titles_shown(p.line.substr(from)), std::vector<int>({12}));
    p.send("s");
    ASSERT_TRUE(p.wait_line(kPressAKey));
    p.send("\rq");
    EXPECT_EQ(p.wait_exit(), 0);
}

// From a pick the reading goes on in the list's order with the reading prompt's keys.
TEST(TitlesList, AReadingFromAPickGoesOnInTheListsOrderWithEveryKey) {
    struct Case {
        const char* what;
        const char* pick;
        const char* keys;  // at the reading prompts, the last one ends the reading
        std::vector<int> shown;
        std::vector<int> left;  // the bulletins the board holds after
    } cases[] = {
        {"Enter, P and S", "3\r", "\rp\rs", {10, 9, 10, 9}, {}},
        {"P at the first", "3\r", "ps", {10, 9}, {}},
        {"N", "10\r", "n", {3, 2, 1}, {}},
        {"K goes on with the next in the list",
         "3\r",
         "kys",
         {10, 9},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}},
    };
    for (const Case& c : cases) {
        TitlesBoard board;
        board.bulletins(numbered_set(12));
        Proc p;
        ASSERT_TRUE(call_to_menu(board, p, "Sys Op", 25)) << c.what;
        ASSERT_TRUE(keys_until(p, "t", kListEnd)) << c.what;
        size_t from = p.line.size();
        ASSERT_TRUE(keys_until(p, c.pick, kReadPromptStart)) << c.what << tail(p.line);
        p.send(c.keys);
        ASSERT_TRUE(p.wait_line(kPressAKey)) << c.what << tail(p.line);
        EXPECT_EQ(titles_shown(p.line.substr(from)), c.shown) << c.what << tail(p.line);
        p.send("\r");
        ASSERT_TRUE(wait_count(p, kMenuSelect, 2)) << c.what;
        p.send("q");
        EXPECT_EQ(p.wait_exit(), 0);
        if (!c.left.empty()) {
            std::vector<int> left;
            for (const auto& e : board.index())
                left.push_back((int)((std::stoll(e.first) - 1700000000LL) / 1000));
            EXPECT_EQ(left, c.left) << c.what;
        }
    }
}

TEST(TitlesList, WithLastReadTheBulletinsNewToTheCallerAreMarked) {
    TitlesBoard board("lastread\n");
    board.bulletins({numbered(1), numbered(2), numbered(3, 1, "jane caller"), numbered(4)});
    ASSERT_TRUE(
        last_read_advance(board.dir.file("KOV.lrd").c_str(), "Jane Caller", numbered(1).key.c_str())
            .ok());
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p));
    ASSERT_TRUE(keys_until(p, "t", kListEnd));
    EXPECT_EQ(listed_lines(p.line),
              (std::vector<ListedLine>{{1, true, 4}, {2, false, 3}, {3, true, 2}, {4, false, 1}}))
        << tail(p.line);
    p.send("q");
    ASSERT_TRUE(wait_count(p, kMenuSelect, 2));
    p.send("q");
    EXPECT_EQ(p.wait_exit(), 0);
}

// Another node kills bulletins between the list and the pick: every number still names the
// bulletin listed under it, a number whose bulletin is gone says so, and the next page goes
// on from the last one listed.
TEST(TitlesList, AKillByAnotherNodeBetweenTheListAndThePick) {
    TitlesBoard board;
    board.bulletins(numbered_set(20));
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p, "Jane Caller", 10));  // 9 a page
    ASSERT_TRUE(keys_until(p, "t", kListMore));              // 1..9 = Bulletin-20..12
    // Number 2, number 4 and the next page's first.
    delete_as_another_node(board, {19, 17, 11});

    ASSERT_TRUE(keys_until(p, "2\r", "Bulletin 2 is no longer on the board.")) << tail(p.line);
    size_t from = p.line.size();
    ASSERT_TRUE(keys_until(p, "\r", kListMore)) << tail(p.line);
    std::vector<ListedLine> page2 = listed_lines(p.line.substr(from));
    ASSERT_EQ(page2.size(), 9u) << tail(p.line);
    EXPECT_EQ(page2.front(), (ListedLine{10, false, 10}));
    EXPECT_EQ(page2.back(), (ListedLine{18, false, 2}));

    // Number 3 is still Bulletin-18, and the reading goes on past the killed 17.
    from = p.line.size();
    ASSERT_TRUE(keys_until(p, "3\r", kReadPromptStart)) << tail(p.line);
    p.send("\r\rs");
    ASSERT_TRUE(p.wait_line(kPressAKey));
    EXPECT_EQ(titles_shown(p.line.substr(from)), std::vector<int>({18, 16, 15}));
    p.send("\rq");
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace readertest

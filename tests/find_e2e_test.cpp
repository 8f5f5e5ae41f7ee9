// [F]ind end to end through the real door on a socketpair: matches in titles, authors and
// text without regard to case, listed newest first and read through the matches only; no
// match said so; a killed bulletin's record never matches; a code page 437 letter typed by a
// code page 437 caller and by a UTF-8 caller alike.
#include <string>
#include <vector>

#include "tests/titles_support.h"

namespace readertest {
namespace {

constexpr char kFindQuestion[] = "Find the bulletins holding:";

FixtureBulletin with(int n, const std::string& title, const std::string& author,
                     const std::string& line, bool indexed = true) {
    FixtureBulletin b = numbered(n);
    b.title = "Bulletin-" + std::to_string(n) + title;
    b.author = author;
    b.lines = {line};
    b.indexed = indexed;
    return b;
}

// Asks for `typed` at the find field; returns what the line held from the question on, up
// to `until`.
std::string find(Proc& p, const std::string& typed, const std::string& until) {
    EXPECT_TRUE(keys_until(p, "f", kFindQuestion)) << tail(p.line);
    size_t from = p.line.size();
    EXPECT_TRUE(keys_until(p, typed + "\r", until)) << tail(p.line);
    return p.line.substr(from);
}

TEST(Find, MatchesTitlesAuthorsAndTextWithoutCaseAndReadsThroughTheMatchesOnly) {
    TitlesBoard board;
    board.bulletins({
        with(1, "", "Author", "nothing here"),
        with(2, " Picnic", "Author", "plain"),
        with(3, "", "PICNIC Pete", "plain"),
        with(4, "", "Author", "we had a piCnic today"),
        with(5, " picnic", "Author", "killed since", false),  // its record only
        with(6, "", "Author", "pic nic"),
    });
    Proc p;
    ASSERT_TRUE(call_to_menu(board, p));
    std::string shown = find(p, "pIcNiC", kListEnd);
    EXPECT_EQ(listed_lines(shown),
              (std::vector<ListedLine>{{1, false, 4}, {2, false, 3}, {3, false, 2}}))
        << tail(shown);

    size_t from = p.line.size();
    ASSERT_TRUE(keys_until(p, "1\r", kReadPromptStart));
    p.send("\r\r\r");
    ASSERT_TRUE(p.wait_line(kPressAKey));
    EXPECT_EQ(titles_shown(p.line.substr(from)), std::vector<int>({4, 3, 2}));
    p.send("\r");
    ASSERT_TRUE(wait_count(p, kMenuSelect, 2));

    // Nothing holds it: said so, a key, and the menu again.
    std::string none = find(p, "zebra", kPressAKey);
    EXPECT_NE(none.find("No bulletin holds 'zebra'."), std::string::npos) << tail(none);
    p.send("\r");
    ASSERT_TRUE(wait_count(p, kMenuSelect, 3));
    p.send("q");
    EXPECT_EQ(p.wait_exit(), 0);
}

// Code page 437 "ÄPFEL" in a title, "Zürich" in no bulletin: the caller types the other case
// of the letter, in code page 437 or in UTF-8 (which the door takes to code page 437).
TEST(Find, ACodePageLetterMatchesItsOtherCaseTypedInEitherCharset) {
    struct Case {
        const char* what;
        const char* charset_line;
        std::string typed_apple;
        std::string typed_zurich;
        std::string none_said;  // the message as the caller's terminal gets it
    } cases[] = {
        {"code page 437", "", "\x84pfel", "Z\x81rich", "No bulletin holds 'Z\x81rich'."},
        {"UTF-8", "charset utf8\n", "\xC3\xA4pfel", "Z\xC3\xBCrich",
         "No bulletin holds 'Z\xC3\xBCrich'."},
    };
    for (const Case& c : cases) {
        TitlesBoard board(c.charset_line);
        board.bulletins({with(1, " \x8ePFEL", "Author", "plain"), with(2, "", "Author", "pear")});
        Proc p;
        ASSERT_TRUE(call_to_menu(board, p)) << c.what;
        std::string shown = find(p, c.typed_apple, kListEnd);
        EXPECT_EQ(listed_lines(shown), (std::vector<ListedLine>{{1, false, 1}}))
            << c.what << tail(shown);
        p.send("q");
        ASSERT_TRUE(wait_count(p, kMenuSelect, 2)) << c.what;
        std::string none = find(p, c.typed_zurich, kPressAKey);
        EXPECT_NE(none.find(c.none_said), std::string::npos) << c.what << tail(none);
        p.send("\rq");
        EXPECT_EQ(p.wait_exit(), 0) << c.what;
    }
}

}  // namespace
}  // namespace readertest

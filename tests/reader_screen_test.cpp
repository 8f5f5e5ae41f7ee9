// What the caller sees, byte for byte: one whole bulletin screen in colour and plain, the
// title box edges, dates beyond 2038, the display files and the no-index cases, and data
// files that do not match their index.
#include "tests/reader_support.h"

namespace readertest {
namespace {

// Each test builds a board directory with its bulletins or display file, starts the door as a
// child process, sends it keys and compares the bytes it wrote. What goes to the caller is
// collected in p.line and what the local screen gets in p.screen, so a remote run can be checked
// on both sides. Files have to be in place before the start, and most checks come after the
// process has ended, when the output is complete. The expected strings spell out each erase
// sequence and line end, so a change in output order fails here even when the picture looks the
// same.
constexpr char kAfter2038[] = "4102444800";  // 2100-01-01 00:00:00 UTC

// The empty middle line is deliberate: it has to come out as a row of its own, an ESC [ K and a
// line feed with nothing between them. The key doubles as the posting time in seconds since 1970,
// which is why the expected screens can hold a fixed date.
FixtureBulletin hello(const std::string& author) {
    FixtureBulletin b;
    b.key = "1700000000";  // Tue Nov 14 22:13:20 2023 UTC
    b.title = "Hello";
    b.author = author;
    b.lines = {"First line", "", "Third"};
    return b;
}

// From the top of the title box to the end of the reading prompt.
std::string bulletin_screen(const std::string& bytes, const std::string& box_start) {
    // If the box is missing, start is npos, the second search fails as well and the result is
    // empty, which can't equal an expected screen.
    size_t start = bytes.find(box_start);
    size_t end = bytes.find("[N]on-stop", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    // The search starts at [N]on-stop because the options after it vary with the caller's rights.
    // The prompt runs up to the first backspace of its erasing or the next escape sequence, so
    // [S]top and [K]ill are kept. If neither byte follows, the length is larger than what is left
    // and substr takes the rest.
    size_t prompt_end = bytes.find_first_of("\b\033", end);
    return bytes.substr(start, prompt_end - start);
}

TEST(ReaderScreen, OneWholeBulletinInPlainModeByteForByte) {
    Board board;
    board.bulletins({hello("Someone Else")});
    Caller caller;  // plain, no kill right
    Proc p;
    ASSERT_TRUE(board.start_remote(p, caller));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    p.send("ry\r\rq");
    EXPECT_EQ(p.wait_exit(), 0);
    // The box is two columns wider than the title: Hello has 5 letters, so 7 dashes stand between
    // the corners. Header rows end in CR LF, but the date and text rows end in a bare LF followed
    // by ESC [ K and CR, and that difference is part of what is compared.
    const std::string expected =
        ".-------.\033[K\r\n"
        "| Hello |\033[K\r\n"
        "`-------'\033[K\r\n"
        "\033[K\r\n"
        "\033[KTue Nov 14 22:13:20 2023\n\033[K\r\033[K"
        "By  Someone Else\033[K\r\n\033[K\r\n"
        "\033[KFirst line\n\033[K\r"
        "\033[K\n\033[K\r"
        "\033[KThird\n\033[K\r"
        "\033[K\r\n"
        "[ENTER] for Next, [P]revious  [N]on-stop  [S]top";
    EXPECT_EQ(kovtest::visible(bulletin_screen(p.line, ".---")), kovtest::visible(expected));
    EXPECT_EQ(kovtest::visible(bulletin_screen(p.screen, ".---")), kovtest::visible(expected))
        << "the local screen shows the same";
}

// The same bulletin with colour on: the frame takes cp437 line characters in place of ASCII, and a
// colour sequence is sent where the colour changes, including around the title inside its frame.
TEST(ReaderScreen, OneWholeBulletinInColourModeByteForByte) {
    Board board;  // colours: frame 9, title 14, header 11, text 7, prompt 30
    board.bulletins({hello("Jane Caller")});
    Caller caller;
    caller.colour = true;  // and the caller is the author: the kill right
    Proc p;
    ASSERT_TRUE(board.start_remote(p, caller));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    p.send("ry\r\rq");
    EXPECT_EQ(p.wait_exit(), 0);
    // A colour number is a PC text attribute. The prompt's 30 is 16 + 14: background 1 is blue,
    // sent as 44, and 14 is 8 + 6, bright (1) and yellow (33), which gives 0;1;44;33. The frame's
    // 9 is 8 + 1, bright blue on black, sent as 0;1;40;34.
    const std::string expected =
        "\033[0;1;40;34m"
        "\xda\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xb7\033[K\r\n"
        "\xb3 \033[0;1;40;33mHello\033[0;1;40;34m \xba\033[K\r\n"
        "\xd4\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\033[K\r\n"
        "\033[0;1;40;36m\033[K\r\n"
        "\033[KTue Nov 14 22:13:20 2023\n\033[K\r\033[K"
        "By  Jane Caller\033[K\r\n\033[K\r\n"
        "\033[0;0;40;37m"
        "\033[KFirst line\n\033[K\r"
        "\033[K\n\033[K\r"
        "\033[KThird\n\033[K\r"
        "\033[K\r\n"
        "\033[0;1;44;33m[ENTER] for Next, [P]revious  [N]on-stop  [S]top  [K]ill";
    EXPECT_EQ(kovtest::visible(bulletin_screen(p.line, "\033[0;1;40;34m\xda")),
              kovtest::visible(expected));
}

// Bytes whose form differs between the two sides, or that a line end is put together
// around: a CR inside a title and a line (each gets its ESC [ K), a BEL (the line only), and
// high bytes (as they are on a cp437 line, in UTF-8 on a UTF-8 line; the screen here is no
// terminal, so it stays cp437).
TEST(ReaderScreen, ControlAndHighBytesOfABulletinOnBothSidesByteForByte) {
    // One expected screen serves both charsets, since only the line's encoding changes. The BEL of
    // the first text line is absent here. The CR in the title counts towards the box width: Caf,
    // the high byte, CR and ! are 6 bytes, so there are 8 dashes.
    const std::string screen =
        ".--------.\033[K\r\n"
        "| Caf\x82\033[K\r! |\033[K\r\n"
        "`--------'\033[K\r\n"
        "\033[K\r\n"
        "\033[KTue Nov 14 22:13:20 2023\n\033[K\r\033[K"
        "By  \xb3\xe9t\xe9\033[K\r\n\033[K\r\n"
        "\033[Kbell here\n\033[K\r"
        "\033[Kcr\033[K\rmid\n\033[K\r"
        "\033[K\n\033[K\r"
        "\033[K\r\n"
        "[ENTER] for Next, [P]revious  [N]on-stop  [S]top";
    // The two line texts differ only in the high bytes: 0x82 becomes C3 A9, 0xB3 becomes E2 94 82
    // and 0xE9 becomes CE 98. The box keeps its 8 dashes in UTF-8, so the width follows the
    // characters of the title and not the bytes sent for them.
    struct Case {
        const char* charset;
        std::string line;
    } cases[] = {
        {"cp437",
         ".--------.\033[K\r\n"
         "| Caf\x82\033[K\r! |\033[K\r\n"
         "`--------'\033[K\r\n"
         "\033[K\r\n"
         "\033[KTue Nov 14 22:13:20 2023\n\033[K\r\033[K"
         "By  \xb3\xe9t\xe9\033[K\r\n\033[K\r\n"
         "\033[Kbell\a here\n\033[K\r"
         "\033[Kcr\033[K\rmid\n\033[K\r"
         "\033[K\n\033[K\r"
         "\033[K\r\n"
         "[ENTER] for Next, [P]revious  [N]on-stop  [S]top"},
        {"utf8",
         ".--------.\033[K\r\n"
         "| Caf\xc3\xa9\033[K\r! |\033[K\r\n"
         "`--------'\033[K\r\n"
         "\033[K\r\n"
         "\033[KTue Nov 14 22:13:20 2023\n\033[K\r\033[K"
         "By  \xe2\x94\x82\xce\x98t\xce\x98\033[K\r\n\033[K\r\n"
         "\033[Kbell\a here\n\033[K\r"
         "\033[Kcr\033[K\rmid\n\033[K\r"
         "\033[K\n\033[K\r"
         "\033[K\r\n"
         "[ENTER] for Next, [P]revious  [N]on-stop  [S]top"},
    };
    for (const Case& c : cases) {
        Board board;
        // The charset is read from the control file, so this has to be written before the door
        // starts. The colour numbers have no effect on the expected text because the caller is in
        // plain mode.
        board.dir.write("kov.ctl", std::string("sysop Sys Op\ncolour 9 14 11 7 30\ncharset ") +
                                       c.charset + "\n");
        FixtureBulletin b = hello("\xb3\xe9t\xe9");
        b.title = "Caf\x82\r!";
        b.lines = {"bell\a here", "cr\rmid", ""};
        board.bulletins({b});
        Proc p;
        ASSERT_TRUE(board.start_remote(p, Caller()));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << c.charset;
        p.send("ry\r\rq");
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(kovtest::visible(bulletin_screen(p.line, ".---")), kovtest::visible(c.line))
            << c.charset;
        EXPECT_EQ(kovtest::visible(bulletin_screen(p.screen, ".---")), kovtest::visible(screen))
            << c.charset;
    }
}

// The same bytes in a line's text listed non-stop, on both sides, with a NUL that ends what
// is shown of its line and lines of the longest length the writers make.
TEST(ReaderScreen, ControlBytesOfATextListedNonStopByteForByte) {
    const std::string longest(88, 'L');
    std::vector<FixtureBulletin> set;
    for (int i = 0; i < 3; i++) {
        FixtureBulletin b = numbered(i + 1);
        // The length 9 is needed to get the NUL and the text after it into the string; built from
        // the literal alone it would end at "nul" and the case would test nothing.
        b.lines = {"bell\a here", "cr\rmid", std::string("nul\0after", 9), ""};
        for (int j = 0; j < 2; j++) b.lines.push_back(longest);
        b.lines.push_back("cr\rend");
        set.push_back(b);
    }
    Board board;
    board.bulletins(set);
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller(), {"-X+"}));
    // N at the first reading prompt turns on non-stop, so the texts of the remaining bulletins
    // follow without a key for each.
    EXPECT_EQ(answer_and_finish(p, "n\r", kReadPromptStart), 0);
    std::string rows;
    for (int j = 0; j < 2; j++) rows += "\033[K" + longest + "\n\033[K\r";
    // Only "nul" is expected of the third line, yet its row ends like any other and the empty line
    // after it still gets its own row. The two 88-character rows come out whole.
    const std::string line_text =
        "\033[Kbell\a here\n\033[K\r\033[Kcr\033[K\rmid\n\033[K\r"
        "\033[Knul\n\033[K\r\033[K\n\033[K\r" +
        rows + "\033[Kcr\033[K\rend\n\033[K\r\033[K\r\n";
    const std::string screen_text =
        "\033[Kbell here\n\033[K\r\033[Kcr\033[K\rmid\n\033[K\r"
        "\033[Knul\n\033[K\r\033[K\n\033[K\r" +
        rows + "\033[Kcr\033[K\rend\n\033[K\r\033[K\r\n";
    // Moving past each match makes the three texts count as three separate copies; a search from
    // the start each time would find the first one again.
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        at = p.line.find(line_text, at);
        ASSERT_NE(at, std::string::npos) << i << tail(p.line);
        at += line_text.size();
    }
    at = 0;
    for (int i = 0; i < 3; i++) {
        at = p.screen.find(screen_text, at);
        ASSERT_NE(at, std::string::npos) << i << tail(p.screen);
        at += screen_text.size();
    }
}

TEST(ReaderScreen, TitleBoxOfAnEmptyAndOfAFullTitle) {
    const std::string full(75, 'T');
    struct Case {
        std::string title;
        std::string box;
    };
    // The extremes of the width rule: an empty title still has its two spaces, so 2 dashes, and 75
    // characters give 77 dashes, 79 columns with the corners.
    const Case cases[] = {
        {"", ".--.\033[K\r\n|  |\033[K\r\n`--'\033[K\r\n"},
        {full, "." + std::string(77, '-') + ".\033[K\r\n| " + full + " |\033[K\r\n`" +
                   std::string(77, '-') + "'\033[K\r\n"},
    };
    for (const Case& c : cases) {
        Board board;
        FixtureBulletin b = numbered(1);
        b.title = c.title;
        board.bulletins({b});
        Proc p;
        ASSERT_TRUE(board.start_remote(p, Caller(), {"-X+"}));
        EXPECT_EQ(answer_and_finish(p, "\r\r", kReadPromptStart), 0);
        // The empty row before the box and the one between box and date are part of the search, so
        // an extra or missing row around the box fails too.
        EXPECT_NE(p.line.find("\033[K\r\n\033[K\r\n" + c.box + "\033[K\r\n\033[KTue Nov 14"),
                  std::string::npos)
            << tail(p.line);
    }
}

TEST(ReaderScreen, DatesAreShownInTheirTrueYearBeyond2038) {
    struct Case {
        const char* key;
        const char* date;
    };
    // The first two keys lie on either side of the largest signed 32-bit value, so a time cut to
    // 32 bits would show up in the second. Years are printed without padding and a year 0 is
    // counted: -65000000000 lies about 90.8 years before the start of year 1, which lands in March
    // of year -90.
    const Case cases[] = {
        {"2147483647", "Tue Jan 19 03:14:07 2038\n"},
        {"2147483648", "Tue Jan 19 03:14:08 2038\n"},
        {kAfter2038, "Fri Jan 01 00:00:00 2100\n"},
        {"0", "Thu Jan 01 00:00:00 1970\n"},
        // Years of other lengths, and before year 1.
        {"-62135596800", "Mon Jan 01 00:00:00 1\n"},
        {"253402300800", "Sat Jan 01 00:00:00 10000\n"},
        {"-65000000000", "Sun Mar 27 04:26:40 -90\n"},
        {"99999999999999", "Sat Nov 07 09:46:39 3170843\n"},
    };
    std::vector<FixtureBulletin> set;
    for (const Case& c : cases) {
        FixtureBulletin b = numbered((int)set.size() + 1);
        b.key = c.key;
        set.push_back(b);
    }
    Board board;
    board.bulletins(set);
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller(), {"-X+"}));
    EXPECT_EQ(answer_and_finish(p, "n\r", kReadPromptStart), 0);
    for (const Case& c : cases) {
        // The keys are not in rising order, so each date is looked for in the whole output and its
        // position is not checked. The line feed at the end of the date stops a year from matching
        // the start of a longer one.
        EXPECT_NE(p.line.find(std::string("\033[K") + c.date + "\033[K\r"), std::string::npos)
            << c.key << tail(p.line);
    }
}

// --- Nothing to read ---

TEST(ReaderNothing, NoIndexFromTheMenuShowsTheDisplayFileAndWaits) {
    // The text has to follow the caller's colour setting, so each case names the display text that
    // belongs to it.
    struct Case {
        bool colour;
        const char* text;
    };
    for (const Case& c : {Case{true, kColourDisplayText}, Case{false, kPlainDisplayText}}) {
        Board board;
        Caller caller;
        caller.colour = c.colour;
        Proc p;
        ASSERT_TRUE(board.start_remote(p, caller));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
        p.send("ry");
        ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
        p.send("\r");
        // The first "Select: " is the menu before the choice; only a second one shows that the key
        // wait returned there. Q is held back until then so that it is the menu that reads it.
        ASSERT_TRUE(wait_count(p, "Select: ", 2)) << "back at the menu";
        p.send("q");
        EXPECT_EQ(p.wait_exit(), 0);
        size_t shown = p.line.find(std::string(c.text) + "\033[K\r\n");
        ASSERT_NE(shown, std::string::npos) << tail(p.line);
        EXPECT_LT(shown, p.line.find(kPressAKey));
        EXPECT_FALSE(board.dir.exists("KOV.idx")) << "reading creates no index";
    }
}

TEST(ReaderNothing, AnEmptyIndexShowsTheDisplayFileThenTheKeyWait) {
    for (const char* option : {"-X+", "-X-}"}) {
        Board board;
        // An empty set still leaves an index, which is a different case from no index at all: in
        // express mode the former shows the display file, the latter only a message.
        board.bulletins({});
        Proc p;
        ASSERT_TRUE(board.start_local(p, {option}));
        EXPECT_EQ(answer_and_finish(p, "\r", kPressAKey), 0) << option;
        EXPECT_NE(
            p.line.find(std::string(kColourDisplayText) + "\033[K\r\n\033[0;0;40;37m"
                                                          "\033[0;1;40;37m\033[K\r\n\033[K\r\n"
                                                          "Press a key to continue."),
            std::string::npos)
            << option << tail(p.line);
        EXPECT_EQ(occurrences(p.line, kPressAKey), 1);
    }
}

// Colour 142 is 128 + 14: the 128 is the blink bit, sent as 5, and 14 is bright yellow on black,
// which gives 5;1;40;33.
TEST(ReaderNothing, NoIndexInExpressModeSaysSoInColour142WaitsAndEnds) {
    Board board;
    Proc p;
    ASSERT_TRUE(board.start_local(p, {"-X+"}));
    EXPECT_EQ(answer_and_finish(p, "x", kPressAKey), 0);
    EXPECT_NE(p.line.find("\033[5;1;40;33mNo new bulletins have been posted.\033[K\r\n\033[K\r\n"
                          "\033[0;1;40;37m\033[K\r\n\033[K\r\nPress a key to continue."),
              std::string::npos)
        << tail(p.line);
    EXPECT_EQ(occurrences(p.line, kColourDisplayText), 0);
}

// Each case replaces the display file and cuts out exactly what was shown of it, so that extra
// text before or after it fails as well.
TEST(ReaderDisplayFile, LinesAreCutAt249ShownUpToCtrlZAndOnlyWhenEndedByALineFeed) {
    struct Case {
        const char* what;
        std::string file;
        std::string shown;  // what stands between the menu's clear screen and the key wait
    };
    const std::string long_line(300, 'L');
    // Of the 300 characters the first 249 are shown, the other 51 are dropped, and "next" still
    // starts its own row. The literal with 0xFF is split because a hex escape takes every hex
    // digit that follows, so the b would become part of it. In the Ctrl-Z case "two" has a proper
    // line end and is still left out.
    const Case cases[] = {
        {"long line", long_line + "\r\nnext\r\n",
         std::string(249, 'L') + "\033[K\r\nnext\033[K\r\n"},
        {"0xFF and a lone CR are text",
         "a\xff"
         "b\rc\n",
         "a\xff"
         "b\033[K\rc\033[K\r\n"},
        {"Ctrl-Z ends the file", "one\r\n\x1atwo\r\n", "one\033[K\r\n"},
        {"no final line feed", "one\r\ntwo", "one\033[K\r\n"},
        {"colour sequences pass", "\033[1;31mred\r\n", "\033[1;31mred\033[K\r\n"},
    };
    for (const Case& c : cases) {
        Board board;
        board.dir.write("kov_no.bbs", c.file);
        Proc p;
        ASSERT_TRUE(board.start_remote(p, Caller()));
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
        p.send("ry");
        ASSERT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << tail(p.line);
        p.send("\rq");
        EXPECT_EQ(p.wait_exit(), 0);
        // In plain mode the clear screen is a line end, and set_colour sends nothing.
        std::string question = "[Y/n]";
        size_t start = p.line.find(question);
        ASSERT_NE(start, std::string::npos);
        // The text starts 10 bytes after the start of the question: 5 for [Y/n] and 5 for the ESC
        // [ K CR LF that stands for the clear screen.
        start += question.size() + std::string("\033[K\r\n").size();
        // The two line ends before the key wait belong to the wait, not to the file, so they are
        // part of the search and stay out of the compared text.
        size_t end = p.line.find("\033[K\r\n\033[K\r\nPress a key", start);
        ASSERT_NE(end, std::string::npos) << tail(p.line);
        EXPECT_EQ(kovtest::visible(p.line.substr(start, end - start)), kovtest::visible(c.shown))
            << c.what;
    }
}

TEST(ReaderDisplayFile, MissingEndsTheDoorWithTheUsageScreenOnTheLocalScreenOnly) {
    Board board;
    // The empty index is what leads express mode to the display file; with no index it would show
    // its message and never need the file.
    board.bulletins({});
    std::remove(board.dir.file("kov_no.bbs").c_str());
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller(), {"-X+"}));
    EXPECT_EQ(p.wait_exit(), 255);
    EXPECT_NE(p.screen.find("Error: Trouble opening file '" + board.dir.file("kov_no.bbs") + "'."),
              std::string::npos)
        << tail(p.screen);
    EXPECT_EQ(occurrences(p.line, "Trouble opening"), 0);
}

// --- Data files that do not match the index ---

TEST(ReaderDataFile, AMismatchShowsWhatCanBeReadAndGoesOnWithTheNextBulletin) {
    const std::string long_text(200, 'W');
    FixtureBulletin first = numbered(1, 1);
    FixtureBulletin long_line = numbered(2, 0);
    long_line.lines = {long_text, "after the long line"};
    FixtureBulletin third = numbered(3, 1);
    FixtureBulletin short_text = numbered(4, 3);  // cut after its first line, at the end
    std::string data = kovtest::record_bytes(first);
    int32_t at_long = (int32_t)data.size();
    data += kovtest::record_bytes(long_line);
    int32_t at_third = (int32_t)data.size();
    data += kovtest::record_bytes(third);
    int32_t at_short = (int32_t)data.size();
    std::string cut = kovtest::record_bytes(short_text);
    // Kept are the 118 bytes that stand before the text and the 12 of its first line, 130 in all.
    // This record has to stay last in the file: with another one after it the text would run on
    // into that record instead of meeting the end.
    data += cut.substr(0, 118 + std::string("line 1 of 4\n").size());
    // The fifth entry has a key in the index but no record, and its offset lies 5000 bytes beyond
    // the last byte.
    const int32_t past_end = (int32_t)data.size() + 5000;

    Board board;
    board.dir.write("KOV.dat", data);
    kovtest::write_index(board.dir.file("KOV.idx"), {{first.key, 0},
                                                     {long_line.key, at_long},
                                                     {third.key, at_third},
                                                     {short_text.key, at_short},
                                                     {numbered(5).key, past_end}});
    Proc p;
    // This option lists the lowest number first, which the expected order of titles relies on; -X+
    // starts from the other end.
    ASSERT_TRUE(board.start_remote(p, Caller(), {"-X+}"}));
    EXPECT_EQ(answer_and_finish(p, "\r\r\r\r\r\r", kReadPromptStart), 0) << tail(p.line);
    // Four titles but five prompts: the entry past the end shows no title of its own, yet it still
    // stops for a key like the others.
    EXPECT_EQ(titles_shown(p.line), std::vector<int>({1, 2, 3, 4}));
    EXPECT_EQ(occurrences(p.line, kReadPromptStart), 5) << "the unreadable one too";
    EXPECT_NE(
        p.line.find("\033[K" + std::string(88, 'W') + "\n\033[K\r\033[Kafter the long line\n"),
        std::string::npos)
        << "cut to 88 characters, counted as one line";
    EXPECT_NE(p.line.find("\033[Kline 1 of 4\n\033[K\r\033[K\r\n[ENTER]"), std::string::npos)
        << "the text ends where the file ends";
    EXPECT_NE(p.line.find(".--.\033[K\r\n|  |\033[K\r\n"), std::string::npos)
        << "past the end: an empty header";
}

TEST(ReaderDataFile, MissingWhileTheIndexExistsShowsEmptyBulletins) {
    Board board;
    board.bulletins(numbered_set(2));
    // Only the data file goes; the index keeps its two entries, so the door still has two
    // bulletins to step through.
    std::remove(board.dir.file("KOV.dat").c_str());
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller(), {"-X+"}));
    EXPECT_EQ(answer_and_finish(p, "\r\r\r", kReadPromptStart), 0) << tail(p.line);
    EXPECT_EQ(occurrences(p.line, kReadPromptStart), 2);
    // The prompt count shows that both entries were visited, and the missing title rows show that
    // nothing was made up for them.
    EXPECT_EQ(occurrences(p.line, "| Bulletin"), 0);
}

}  // namespace
}  // namespace readertest

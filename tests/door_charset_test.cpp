// The caller's character set: the code page 437 table and the UTF-8 decoder of typed keys,
// the `charset` line of kov.ctl, and the real door end to end: a UTF-8 caller's bulletin
// screen byte for byte, UTF-8 typing stored as code page 437, the terminal question of
// `charset auto` answered both ways and not answered, and the local screen by the locale.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/charset.h"
#include "door/startup.h"
#include "settings/settings.h"
#include "tests/reader_support.h"

namespace {

using kovtest::Proc;
using kovtest::visible;
using readertest::Board;
using readertest::Caller;
using readertest::kWaitMs;

std::string decode_all(const std::string& bytes) {
    Utf8Decoder decoder{};
    std::string out;
    for (unsigned char byte : bytes) {
        uint8_t keys[2];
        int n = utf8_decode(&decoder, byte, keys);
        out.append(reinterpret_cast<const char*>(keys), static_cast<size_t>(n));
    }
    return out;
}

std::string utf8_of(unsigned char byte) {
    uint8_t out[kUtf8MaxBytes];
    size_t n = cp437_to_utf8(byte, out);
    return std::string(reinterpret_cast<const char*>(out), n);
}

TEST(Cp437, EveryHighByteGoesToUtf8AndBackToItself) {
    for (int byte = 0x80; byte <= 0xFF; byte++) {
        std::string utf8 = utf8_of(static_cast<unsigned char>(byte));
        EXPECT_GE(utf8.size(), 2u) << byte;
        EXPECT_EQ(decode_all(utf8), std::string(1, static_cast<char>(byte))) << byte;
    }
    for (int byte = 0; byte < 0x80; byte++) {
        EXPECT_EQ(utf8_of(static_cast<unsigned char>(byte)),
                  std::string(1, static_cast<char>(byte)));
    }
}

TEST(Cp437, KnownCharacters) {
    struct Case {
        unsigned char byte;
        const char* utf8;
    } cases[] = {
        {0x80, "\xC3\x87"},      // C cedilla
        {0x82, "\xC3\xA9"},      // e acute
        {0x9E, "\xE2\x82\xA7"},  // peseta sign
        {0xB3, "\xE2\x94\x82"},  // light vertical
        {0xC4, "\xE2\x94\x80"},  // light horizontal
        {0xDA, "\xE2\x94\x8C"},  // light down and right
        {0xBA, "\xE2\x95\x91"},  // double vertical
        {0xE1, "\xC3\x9F"},      // sharp s
        {0xFE, "\xE2\x96\xA0"},  // black square
        {0xFF, "\xC2\xA0"},      // no-break space: never a telnet IAC on the line
    };
    for (const Case& c : cases) EXPECT_EQ(visible(utf8_of(c.byte)), visible(c.utf8)) << int{c.byte};
}

TEST(Utf8Decoder, TypedBytesBecomeCodePage437OrAQuestionMark) {
    struct Case {
        const char* what;
        std::string typed;
        std::string keys;
    } cases[] = {
        {"ascii and controls pass", "a\r\033[A\x7f", "a\r\033[A\x7f"},
        {"two-byte character", "Caf\xC3\xA9", "Caf\x82"},
        {"three-byte box character", "\xE2\x94\x80\xE2\x95\x90", "\xC4\xCD"},
        {"not in code page 437", "\xC5\x81", "?"},
        {"four-byte character", "\xF0\x9F\x98\x80x", "?x"},
        {"stray continuation",
         "\x80"
         "a",
         "?a"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong three-byte", "\xE0\x80\xAF", "?"},
        {"surrogate", "\xED\xA0\x80", "?"},
        {"above the Unicode range", "\xF4\x90\x80\x80", "?"},
        {"no lead byte there", "\xF8\xFF", "??"},
        {"broken by a plain key",
         "\xC3"
         "a",
         "?a"},
        {"broken by another lead", "\xE2\x94\xC3\xA9", "?\x82"},
        {"code point 0x7F written short is no control", "\x7F", "\x7F"},
    };
    for (const Case& c : cases) EXPECT_EQ(visible(decode_all(c.typed)), visible(c.keys)) << c.what;
}

TEST(Utf8Decoder, ACharacterSplitBetweenReadsIsOneKey) {
    Utf8Decoder decoder{};
    uint8_t keys[2];
    EXPECT_EQ(utf8_decode(&decoder, 0xE2, keys), 0);
    EXPECT_EQ(utf8_decode(&decoder, 0x94, keys), 0);
    ASSERT_EQ(utf8_decode(&decoder, 0x82, keys), 1);
    EXPECT_EQ(keys[0], 0xB3);
}

// kov.ctl's charset line as the door reads it.
int16_t charset_of(const std::string& ctl) {
    reset_door_settings();
    char name[] = "/tmp/kov_charset_ctl_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, ctl.data(), ctl.size()), static_cast<ssize_t>(ctl.size()));
    close(fd);
    snprintf(door_settings.control_file_name, kPathCapacity, "%s", name);
    read_control_file();
    unlink(name);
    return door_settings.charset;
}

TEST(CharsetControlLine, ValuesIgnoreCaseAndTheDefaultIsCp437) {
    EXPECT_EQ(charset_of("sysop X\n"), kCharsetCp437);
    EXPECT_EQ(charset_of("charset utf8\n"), kCharsetUtf8);
    EXPECT_EQ(charset_of("CHARSET Auto  ; asks the terminal\n"), kCharsetAuto);
    EXPECT_EQ(charset_of("charset utf8\ncharset CP437\n"), kCharsetCp437);
}

TEST(CharsetControlLine, AnUnknownValueEndsWith255) {
    for (const char* ctl : {"charset latin1\n", "charset\n", "charset utf-8\n"}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                charset_of(ctl);
            },
            ::testing::ExitedWithCode(255), "Error: Unknown charset '.*' in KOV.CTL")
            << ctl;
    }
}

TEST(CharsetControlLine, KovAddpAcceptsAndIgnoresTheDoorsNewKeywords) {
    kovtest::TestDir dir;
    dir.write("kov.ctl", "sysop Importer\ncharset utf8\ninactivity 5\n");
    dir.write("news.txt", "A title\nA line\n");
    kovtest::RunOptions opt;
    opt.args = {"-I" + dir.file("news.txt")};
    kovtest::Result r = kovtest::run(dir.program("kov_addp"), opt);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(dir.exists("KOV.idx")) << r.out;
}

// --- The real door ---

constexpr char kQuestion[] = "\r\033[6n\xC3\xA9\033[6n\r\033[K";

kovtest::FixtureBulletin boxed_bulletin() {
    kovtest::FixtureBulletin b;
    b.key = "1700000000";  // Tue Nov 14 22:13:20 2023 UTC
    b.title = "Hello";
    b.author = "Jane Caller";
    b.lines = {"Caf\x82 \xB0\xB1\xB2"};
    return b;
}

// From the top of the title box to the end of the reading prompt.
std::string bulletin_screen(const std::string& bytes, const std::string& box_start) {
    size_t start = bytes.find(box_start);
    size_t end = bytes.find("[K]ill", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return bytes.substr(start, end + 6 - start);
}

TEST(Utf8Caller, TheBulletinScreenGoesOutInUtf8ByteForByte) {
    Board board;
    board.dir.write("kov.ctl", "sysop Sys Op\ncolour 9 14 11 7 30\ncharset utf8\n");
    board.bulletins({boxed_bulletin()});
    Caller caller;
    caller.colour = true;
    Proc p;
    ASSERT_TRUE(board.start_remote(p, caller));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    p.send("ry\r\rq");
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string h = "\xE2\x94\x80";  // code page 437 0xC4
    const std::string d = "\xE2\x95\x90";  // 0xCD
    const std::string expected =
        "\033[0;1;40;34m"
        "\xE2\x94\x8C" +
        h + h + h + h + h + h + h +
        "\xE2\x95\x96\033[K\r\n"
        "\xE2\x94\x82 \033[0;1;40;33mHello\033[0;1;40;34m \xE2\x95\x91\033[K\r\n"
        "\xE2\x95\x98" +
        d + d + d + d + d + d + d +
        "\xE2\x95\x9D\033[K\r\n"
        "\033[0;1;40;36m\033[K\r\n"
        "\033[KTue Nov 14 22:13:20 2023\n\033[K\r\033[K"
        "By  Jane Caller\033[K\r\n\033[K\r\n"
        "\033[0;0;40;37m"
        "\033[KCaf\xC3\xA9 \xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\n\033[K\r"
        "\033[K\r\n"
        "\033[0;1;44;33m[ENTER] for Next, [P]revious  [N]on-stop  [S]top  [K]ill";
    EXPECT_EQ(visible(bulletin_screen(p.line, "\033[0;1;40;34m\xE2")), visible(expected));
    // The local screen is a pipe here: it has no terminal whose locale could ask for UTF-8.
    EXPECT_NE(p.screen.find("\xDA\xC4\xC4"), std::string::npos) << visible(p.screen);
    EXPECT_EQ(p.line.find("\xDA"), std::string::npos);
}

// The last record of a data file: its title field and its text lines.
struct StoredBulletin {
    std::string title;
    std::vector<std::string> lines;
};

StoredBulletin last_record(const std::string& data) {
    constexpr size_t kHeader = 118, kTitleAt = 2, kTitleSize = 75;
    StoredBulletin b;
    if (data.size() < kHeader) return b;
    std::string title = data.substr(kTitleAt, kTitleSize);
    b.title = title.substr(0, title.find('\0'));
    size_t at = kHeader;
    for (size_t end; (end = data.find('\n', at)) != std::string::npos; at = end + 1) {
        b.lines.push_back(data.substr(at, end - at));
    }
    return b;
}

TEST(Utf8Caller, WhatTheCallerTypesInUtf8IsStoredAsCodePage437) {
    Board board;
    board.dir.write("kov.ctl", "sysop Sys Op\ncharset utf8\n");
    Proc p;
    ASSERT_TRUE(board.start_remote(p, Caller()));
    ASSERT_TRUE(p.wait_line("Select: ", kWaitMs));
    p.send("E");
    ASSERT_TRUE(p.wait_line("title for your bulletin", kWaitMs)) << visible(p.line);
    p.settle(150);
    size_t mark = p.line.size();
    // The title's e acute arrives in two pieces.
    p.send("Caf\xC3");
    p.settle(150);
    p.send("\xA9\r");
    ASSERT_TRUE(p.wait_line(" 1: ", kWaitMs)) << visible(p.line);
    // A box line, a character code page 437 lacks, a four-byte one.
    p.send("\xE2\x94\x80\xE2\x94\x80 \xC5\x81\xF0\x9F\x98\x80 \xC2\xB0\r");
    ASSERT_TRUE(p.wait_line(" 2: ", kWaitMs)) << visible(p.line);
    p.send("\r");
    ASSERT_TRUE(p.wait_line("[C]ontinue", kWaitMs)) << visible(p.line);
    p.settle(150);
    // The echo is the caller's own UTF-8 again, for what code page 437 could keep.
    EXPECT_NE(p.line.find("Caf\xC3\xA9", mark), std::string::npos) << visible(p.line.substr(mark));
    EXPECT_NE(p.line.find("\xE2\x94\x80\xE2\x94\x80 ?? \xC2\xB0", mark), std::string::npos)
        << visible(p.line.substr(mark));
    p.send("S");
    ASSERT_TRUE(readertest::wait_count(p, "]uit", 2)) << readertest::tail(p.line);
    p.send("Q");
    EXPECT_EQ(p.wait_exit(), 0);
    StoredBulletin b = last_record(board.dir.read("KOV.dat"));
    EXPECT_EQ(visible(b.title), visible("Caf\x82"));
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(visible(b.lines[0]), visible("\xC4\xC4 ?? \xF8"));
}

// A remote call with `charset auto` whose terminal answers the question with `answer`
// (nothing when empty); the display file shows one box line for the verdict.
struct AutoCall {
    Board board;
    Proc p;
    void start() {
        board.dir.write("kov.ctl", "sysop Sys Op\ncharset auto\n");
        board.dir.write("kov_no.bbs", "\xC4\xC4\r\n");
        ASSERT_TRUE(board.start_remote(p, Caller()));
    }
    // Reads with no database: the display file, then any key, then quits.
    void read_display_file_and_quit() {
        ASSERT_TRUE(p.wait_line("Select: ", kWaitMs)) << visible(p.line);
        p.send("ry");
        ASSERT_TRUE(p.wait_line("Press a key", kWaitMs)) << visible(p.line);
        p.send(" q");
        EXPECT_EQ(p.wait_exit(), 0);
    }
};

TEST(CharsetQuestion, AUtf8TerminalMovesOneColumnForTheCharacter) {
    AutoCall call;
    call.start();
    ASSERT_TRUE(call.p.wait_line(kQuestion, kWaitMs)) << visible(call.p.line);
    EXPECT_EQ(call.p.line.find(kQuestion), 0u) << "the question comes first";
    call.p.send("\033[5;1R\033[5;2R");
    call.read_display_file_and_quit();
    EXPECT_NE(call.p.line.find("\xE2\x94\x80\xE2\x94\x80\033[K\r\n"), std::string::npos)
        << visible(call.p.line);
    EXPECT_EQ(call.p.screen.find("\033[6n"), std::string::npos) << "the local screen is not asked";
}

TEST(CharsetQuestion, ACodePage437TerminalMovesTwoColumns) {
    AutoCall call;
    call.start();
    ASSERT_TRUE(call.p.wait_line(kQuestion, kWaitMs)) << visible(call.p.line);
    call.p.send("\033[5;1R\033[5;3R");
    call.read_display_file_and_quit();
    EXPECT_NE(call.p.line.find("\xC4\xC4\033[K\r\n"), std::string::npos) << visible(call.p.line);
}

TEST(CharsetQuestion, NoAnswerWithinASecondMeansCodePage437) {
    AutoCall call;
    call.start();
    ASSERT_TRUE(call.p.wait_line(kQuestion, kWaitMs)) << visible(call.p.line);
    // Only one report comes: not an answer.
    call.p.send("\033[5;1R");
    call.read_display_file_and_quit();
    EXPECT_NE(call.p.line.find("\xC4\xC4\033[K\r\n"), std::string::npos) << visible(call.p.line);
}

TEST(CharsetQuestion, KeysTypedAheadOfTheAnswerAreKeptInOrder) {
    AutoCall call;
    call.start();
    ASSERT_TRUE(call.p.wait_line(kQuestion, kWaitMs)) << visible(call.p.line);
    // "?" redraws the menu, then Q quits; both typed while the question was out.
    call.p.send("?\033[5;1R\033[5;2Rq");
    EXPECT_EQ(call.p.wait_exit(), 0);
    EXPECT_EQ(readertest::occurrences(call.p.line, "Select: "), 2) << visible(call.p.line);
    EXPECT_EQ(call.p.line.find("6n", sizeof kQuestion), std::string::npos);
}

// The sysop at the local console: the screen follows the locale, whatever kov.ctl says.
std::string local_display_file(const std::string& locale) {
    Board board;
    board.dir.write("kov.ctl", "sysop Sys Op\ncharset cp437\n");
    board.dir.write("kov_no.gbs", "<\xC4\xB3>\r\n");
    Proc p;
    kovtest::RunOptions opt;
    opt.mode = kovtest::Mode::Pty;
    opt.args = {"-K"};
    opt.env = {"LC_ALL=" + locale};
    EXPECT_TRUE(p.start(board.dir.program("kovp"), opt));
    EXPECT_TRUE(p.wait_screen("Select: ", kWaitMs)) << visible(p.screen);
    p.send("ry");
    EXPECT_TRUE(p.wait_screen("Press a key", kWaitMs)) << visible(p.screen);
    p.send(" q");
    EXPECT_EQ(p.wait_exit(), 0);
    size_t at = p.screen.find('<');
    size_t end = p.screen.find('>', at);
    return at == std::string::npos || end == std::string::npos ? ""
                                                               : p.screen.substr(at, end - at + 1);
}

TEST(LocalScreen, AUtf8LocaleGetsUtf8AndAnyOtherTheBytesAsWritten) {
    EXPECT_EQ(visible(local_display_file("C.UTF-8")), visible("<\xE2\x94\x80\xE2\x94\x82>"));
    EXPECT_EQ(visible(local_display_file("C")), visible("<\xC4\xB3>"));
}

}  // namespace

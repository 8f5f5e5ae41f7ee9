// The caller-input filter: what a modern terminal's bytes become as editor keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/input_filter.h"

namespace {

// Feeds the bytes and writes the keys that came out: the byte itself for a plain key, "<BS>"
// for a backspace, "<SEQ>" for a whole escape sequence; dropped bytes leave nothing.
std::string keys_of(const std::string &bytes, bool idle_at_end = false) {
    InputFilter filter{};
    std::string out;
    auto add = [&out](int key) {
        if (key == KEY_DROPPED) return;
        if (key == KEY_SEQUENCE) {
            out += "<SEQ>";
        } else if (key == KEY_BACKSPACE) {
            out += "<BS>";
        } else {
            out += (char)key;
        }
    };
    for (unsigned char byte : bytes) add(input_filter_step(&filter, byte));
    if (idle_at_end) add(input_filter_idle(&filter));
    return out;
}

struct FilterCase {
    const char *name;
    std::string bytes;
    std::string keys;
};

TEST(InputFilter, TurnsTerminalBytesIntoKeys) {
    const std::vector<FilterCase> cases = {
        {"plain text passes", "Hello, 1-2", "Hello, 1-2"},
        {"DEL is a backspace", "ab\x7f", "ab<BS>"},
        {"BS stays a backspace", "ab\b", "ab<BS>"},
        {"LF after CR is dropped", "a\r\nb\r\n", "a\rb\r"},
        {"a lone LF is passed on for the reader to refuse", "a\nb", "a\nb"},
        {"only the first LF after a CR goes", "\r\n\n", "\r\n"},
        {"CR CR are two Enters", "\r\r\n", "\r\r"},
        {"CSI cursor key", "a\033[Ab", "a<SEQ>b"},
        {"SS3 cursor key", "\033OAx", "<SEQ>x"},
        {"Linux console F1 ends at its letter", "\033[[Ax", "<SEQ>x"},
        {"Linux console prefix broken by a CR", "\033[[\rz", "\rz"},
        {"CSI with parameters", "\033[1;5C!", "<SEQ>!"},
        {"editing key with tilde", "\033[3~z", "<SEQ>z"},
        {"two-byte escape (Alt key)", "\033xy", "<SEQ>y"},
        {"escape with intermediate", "\033(Bq", "<SEQ>q"},
        {"control byte breaks a sequence and is taken alone", "\033[1\rk", "\rk"},
        {"ESC before a control byte is dropped", "\033\r", "\r"},
        {"tab and other controls pass for the reader", "\t\x01", "\t\x01"},
        {"high bytes pass", "\x81\xe9", "\x81\xe9"},
        {"CR then sequence then LF: the LF is not right after the CR", "\r\033[A\n", "\r<SEQ>\n"},
    };
    for (const FilterCase &c : cases) {
        EXPECT_EQ(keys_of(c.bytes), c.keys) << c.name;
    }
}

TEST(InputFilter, SequenceSplitAcrossReadsIsStillOneKey) {
    InputFilter filter{};
    EXPECT_EQ(input_filter_step(&filter, 0x1b), KEY_DROPPED);
    EXPECT_TRUE(input_filter_pending(&filter));
    EXPECT_EQ(input_filter_step(&filter, '['), KEY_DROPPED);
    EXPECT_EQ(input_filter_step(&filter, 'B'), KEY_SEQUENCE);
    EXPECT_FALSE(input_filter_pending(&filter));

    // So is CR LF split between two reads.
    EXPECT_EQ(input_filter_step(&filter, '\r'), '\r');
    EXPECT_EQ(input_filter_idle(&filter), KEY_DROPPED);
    EXPECT_EQ(input_filter_step(&filter, '\n'), KEY_DROPPED);
}

TEST(InputFilter, PauseEndsAPendingEscapeAsOneKey) {
    EXPECT_EQ(keys_of("a\033", true), "a<SEQ>");
    EXPECT_EQ(keys_of("\033[2", true), "<SEQ>");
    EXPECT_EQ(keys_of("abc", true), "abc");
}

// What follows an ESC, byte by byte through the parser: whether it ended as one sequence,
// and the PC key it names.
struct Parsed {
    int last_step;
    int scan_code;
    bool operator==(const Parsed &other) const {
        return last_step == other.last_step && scan_code == other.scan_code;
    }
};

Parsed parse(const std::string &after_escape) {
    EscapeSequence sequence{};
    escape_sequence_start(&sequence);
    int step = SEQUENCE_GOES_ON;
    for (unsigned char byte : after_escape) {
        step = escape_sequence_step(&sequence, byte);
        if (step != SEQUENCE_GOES_ON) break;
    }
    return {step, escape_sequence_scan_code(&sequence)};
}

TEST(EscapeSequences, NameThePcKeyOfEveryTerminalsForm) {
    struct Case {
        const char *after_escape;
        Parsed parsed;
    } cases[] = {
        {"[A", {SEQUENCE_ENDED, 0x48}},   {"OA", {SEQUENCE_ENDED, 0x48}},
        {"[B", {SEQUENCE_ENDED, 0x50}},   {"[D", {SEQUENCE_ENDED, 0x4B}},
        {"OC", {SEQUENCE_ENDED, 0x4D}},   {"[H", {SEQUENCE_ENDED, 0x47}},
        {"OF", {SEQUENCE_ENDED, 0x4F}},   {"[4~", {SEQUENCE_ENDED, 0x4F}},
        {"[3~", {SEQUENCE_ENDED, 0x53}},  {"[5~", {SEQUENCE_ENDED, 0x49}},
        {"OP", {SEQUENCE_ENDED, 0x3B}},   {"OS", {SEQUENCE_ENDED, 0x3E}},
        {"[11~", {SEQUENCE_ENDED, 0x3B}}, {"[21~", {SEQUENCE_ENDED, 0x44}},
        {"[24~", {SEQUENCE_ENDED, 0x86}}, {"[[A", {SEQUENCE_ENDED, 0x3B}},
        {"[[E", {SEQUENCE_ENDED, 0x3F}},  {"[99~", {SEQUENCE_ENDED, 0}},
        {"[1;5A", {SEQUENCE_ENDED, 0}},   {"x", {SEQUENCE_ENDED, 0}},
        {"[", {SEQUENCE_GOES_ON, 0}},     {"[[", {SEQUENCE_GOES_ON, 0}},
        {"[1\r", {SEQUENCE_BROKEN, 0}},   {"\033", {SEQUENCE_BROKEN, 0}},
    };
    for (const Case &c : cases) EXPECT_EQ(parse(c.after_escape), c.parsed) << c.after_escape;
}

// A line may send any number of parameters: the sequence still ends at its final byte and
// names no key, also when only its first bytes were kept.
TEST(EscapeSequences, AnyLengthEndsAtItsFinalByte) {
    EXPECT_EQ(parse("[" + std::string(100000, '1') + "~"), (Parsed{SEQUENCE_ENDED, 0}));
    EXPECT_EQ(parse("[12345678A"), (Parsed{SEQUENCE_ENDED, 0}));
}

TEST(InputFilter, ControlBytesAreThoseNeverStored) {
    for (int key = 0; key < 32; ++key) EXPECT_TRUE(is_control_byte(key)) << key;
    EXPECT_TRUE(is_control_byte(127));
    for (int key : {32, (int)'a', (int)'~', 128, 255}) EXPECT_FALSE(is_control_byte(key)) << key;
}

}  // namespace

// The caller-input filter: what a modern terminal's bytes become as editor keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/input_filter.h"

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

TEST(InputFilter, ControlBytesAreThoseNeverStored) {
    for (int key = 0; key < 32; ++key) EXPECT_TRUE(is_control_byte(key)) << key;
    EXPECT_TRUE(is_control_byte(127));
    for (int key : {32, (int)'a', (int)'~', 128, 255}) EXPECT_FALSE(is_control_byte(key)) << key;
}

}  // namespace

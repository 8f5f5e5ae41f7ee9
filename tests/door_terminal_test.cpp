// The caller's terminal in-process, against a scripted line and keyboard: what goes to the
// line and to the local screen, key order, the batches of gather_input, the time limit and
// the way the port is opened.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/clock.h"
#include "settings/settings.h"
#include "terminal/caller_wait.h"
#include "terminal/charset_probe.h"
#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/terminal.h"
#include "tests/support/door_world.h"
#include "tests/support/test_env.h"

namespace {

using door_world::fresh_door;
using door_world::world;

// Runs the door's output, key, time-limit and port functions inside the test process and compares
// the bytes they leave behind. A test first calls remote() or local() to choose the mode, then
// fills the scripted line, keyboard, carrier or clock in `world`, calls the door, and reads
// `world.line_out`, `world.screen` or the returned key. The door's own state lives in the globals
// `door_settings` and `terminal`, so a test with several cases must clear or rebuild what an
// earlier case left there. Calls that end the door run in a death test's child process.
class Terminal : public ::testing::Test {
   protected:
    door_world::DoorWorldGuard guard_;  // the scripted line, console and clock
    void remote(bool colour) {
        door_settings.local_mode = 0;
        door_settings.colour_mode = colour ? 1 : 0;
    }
    void local() {
        door_settings.local_mode = 1;
        door_settings.colour_mode = 1;
    }
    // Built from the count, not as a C string, so a NUL in the batch is kept and stale bytes
    // behind the count are left out.
    std::string gathered() { return std::string(terminal.input_buf, terminal.input_count); }
};

TEST_F(Terminal, PutsSendsEraseBeforeEveryCarriageReturnToBothSides) {
    remote(false);
    // Two CRs give two erase sequences; the LF gets none.
    door_puts("a\r\nb\rc");
    EXPECT_EQ(world.line_out, "a\033[K\r\nb\033[K\rc");
    EXPECT_EQ(world.screen, world.line_out);
    world.line_out.clear();
    door_putc('\r');  // a bare CR from door_putc stays bare
    EXPECT_EQ(world.line_out, "\r");
}

// door_puts hands runs of bytes to both sides at once; each side must still get what a
// door_putc of every character would give it (with ESC [ K before each CR), whatever the
// charsets, across the run's own boundaries (eight bytes, its buffer) and the gathering's.
TEST_F(Terminal, PutsGivesEachSideWhatACharacterAtATimeWouldGive) {
    std::string long_plain(3000, 'p');
    std::string every_byte;
    // Starts at 1 because door_puts takes a C string and a zero byte would end it. The range still
    // covers BEL, CR, ESC and the high bytes that the charsets treat differently.
    for (int c = 1; c < 256; c++) every_byte += static_cast<char>(c);
    std::string crs_at_word_edges;
    // Runs of 0 to 8 letters before each CR. Nine of them make 36 + 9 = 45 bytes, which is 5 more
    // than a multiple of eight, so the CRs keep moving against the eight-byte steps.
    for (int i = 0; i < 200; i++) crs_at_word_edges += std::string(i % 9, 'w') + "\r";
    // Grown past three gatherings, so the text cannot go out in one piece and the joins are tested
    // too.
    std::string large_screen;
    while (large_screen.size() < 3 * kGatherCapacity) large_screen += "line of text\r\n";
    const std::string texts[] = {
        "",
        "plain",
        "a\r\nb\rc\r",
        long_plain + "\r" + long_plain,
        every_byte,
        crs_at_word_edges,
        "\033[1mBold\033[0m\n\x07\xb3\xba x",
        large_screen,
    };
    // The line and the screen have separate charset flags, so all four pairings are tried; a run
    // handed over whole for one side may need converting for the other.
    for (int line_utf8 = 0; line_utf8 <= 1; line_utf8++) {
        for (int screen_utf8 = 0; screen_utf8 <= 1; screen_utf8++) {
            for (const std::string& text : texts) {
                SCOPED_TRACE(std::to_string(line_utf8) + std::to_string(screen_utf8) + " " +
                             text.substr(0, 20));
                remote(false);
                door_settings.line_utf8 = static_cast<int16_t>(line_utf8);
                door_settings.screen_utf8 = static_cast<int16_t>(screen_utf8);
                world.line_out.clear();
                world.screen.clear();
                // Builds the reference output. door_putc leaves a CR bare, so the erase sequence
                // that door_puts would add is sent by hand first.
                for (char c : text) {
                    if (c == '\r') {
                        for (char e : std::string("\033[K")) door_putc(e);
                    }
                    // The cast keeps bytes from 0x80 up positive where char is signed; 0xB3 would
                    // otherwise arrive as a negative int.
                    door_putc(static_cast<unsigned char>(c));
                }
                std::string line = world.line_out;
                std::string screen = world.screen;
                world.line_out.clear();
                world.screen.clear();
                door_puts(text.c_str());
                EXPECT_EQ(world.line_out, line);
                EXPECT_EQ(world.screen, screen);
            }
        }
    }
}

TEST_F(Terminal, BellGoesToTheLineOnlyAndNowhereInLocalMode) {
    remote(false);
    door_printf("x%cy", 7);
    EXPECT_EQ(world.line_out, "x\ay");
    EXPECT_EQ(world.screen, "xy");
    // A new world sets the call counter back, so the zero expected below covers the local half
    // alone.
    world = door_world::DoorWorld();
    local();
    door_printf("x%cy", 7);
    EXPECT_EQ(world.screen, "xy");
    EXPECT_EQ(world.comm_calls, 0);
}

TEST_F(Terminal, PrintfIsBoundedAndNeverTakesTextAsAFormat) {
    remote(false);
    std::string long_text(2000, 'a');
    door_printf("%s", long_text.c_str());
    // One byte of the buffer goes to the terminating NUL, so the 2000 letters are cut at capacity
    // minus one.
    EXPECT_EQ(world.line_out.size(), static_cast<size_t>(kPrintfCapacity - 1));
    world.line_out.clear();
    // The argument is itself full of conversions. If the formatted result were used as a format
    // again, %n would write through a pointer nobody passed.
    door_printf("%s", "%s%n%d");
    EXPECT_EQ(world.line_out, "%s%n%d");
}

TEST_F(Terminal, SetColourSendsTheSgrOfTheAttributeInColourModeOnly) {
    // The sequence is blink, bold, background, foreground. The attribute has PC bit order, where
    // blue is 1 and red is 4, while SGR has them swapped. So 30 is 0x1E: background 1 is blue, 44;
    // foreground 14 is bright plus 6, giving bold and 33. 143 is 0x8F, whose top bit gives the 5
    // for blink.
    struct Case {
        int attribute;
        const char* sgr;
    } cases[] = {{7, "\033[0;0;40;37m"},  {15, "\033[0;1;40;37m"},   {143, "\033[5;1;40;37m"},
                 {30, "\033[0;1;44;33m"}, {0x12, "\033[0;0;44;32m"}, {0x74, "\033[0;0;47;31m"}};
    remote(true);
    for (const Case& c : cases) {
        world.line_out.clear();
        set_colour(c.attribute);
        EXPECT_EQ(world.line_out, c.sgr) << c.attribute;
    }
    remote(false);
    world.line_out.clear();
    set_colour(15);
    EXPECT_EQ(world.line_out, "");
}

TEST_F(Terminal, ClearScreenByColourMode) {
    remote(true);
    clear_screen();
    EXPECT_EQ(world.line_out, "\033[2J\033[H");
    world.line_out.clear();
    remote(false);
    clear_screen();
    // Without colour no clear or home sequence is sent, just a line break, with the erase that
    // door_puts puts before its CR.
    EXPECT_EQ(world.line_out, "\033[K\r\n");
}

TEST_F(Terminal, PollKeyLooksAtTheLineBeforeTheKeyboard) {
    remote(false);
    world.line_in = {'a'};
    world.keys = {'b'};
    EXPECT_EQ(poll_key(), 'a');
    EXPECT_EQ(poll_key(), 'b');
    EXPECT_EQ(poll_key(), kKeyNone);
    // 0xFF is an ordinary key and must stay distinct from both special results, kKeyNone and
    // kKeyCarrierLost.
    world.line_in = {0xFF};
    EXPECT_EQ(poll_key(), 0xFF);
    world.carrier = false;
    // A byte is still waiting, yet the lost carrier is what gets reported.
    world.line_in = {'a'};
    EXPECT_EQ(poll_key(), kKeyCarrierLost);
}

TEST_F(Terminal, LocalModeMakesNoCommCallAndAnEndedKeyboardIsAHangUp) {
    local();
    world.keys = {'q'};
    EXPECT_EQ(poll_key(), 'q');
    EXPECT_EQ(poll_key(), kKeyNone);
    world.keyboard_ended = true;
    EXPECT_EQ(poll_key(), kKeyCarrierLost);
    EXPECT_EQ(world.comm_calls, 0);
}

// A key that has come is handed over at once; one that comes while the door waits, at the
// first look after it.
TEST_F(Terminal, GetKeyChecksTheTimeAndHandsAKeyOverWithoutAPause) {
    remote(false);
    door_settings.call_deadline = world.now + 1000;
    world.line_in = {'x'};
    EXPECT_EQ(get_key(), 'x');
    EXPECT_EQ(world.sleeps, 0);
    world.line_after_pause = {'y'};
    EXPECT_EQ(get_key(), 'y');
    EXPECT_EQ(world.sleeps, 1);
    EXPECT_LE(world.slept_ms, kWaitLookMs);
}

TEST_F(Terminal, MenuKeyIsTheUpperCaseLowByte) {
    local();
    for (int key : {int{'a'}, int{'z'}, int{'Q'}, int{'1'}, 0xE9}) {
        world.keys = {key};
        // Only ASCII a to z is folded: 'z' is 122 and becomes 90, while 0xE9 comes back unchanged.
        int expected = (key >= 'a' && key <= 'z') ? key - 32 : key;
        EXPECT_EQ(get_menu_key(), expected);
    }
}

TEST_F(Terminal, MenuKeyTakesAnEscapeSequenceOrAnExtendedKeyAsOneKey) {
    remote(false);
    door_settings.call_deadline = world.now + 100000;
    // The trailing letters of these sequences are menu commands in their own right: F2 ends in Q,
    // and Page Down's scan code 0x51 is Q too. In the F5 case eight bytes make three keys, because
    // the LF after the CR is dropped.
    struct Case {
        const char* what;
        std::deque<int> line;
        std::deque<int> keys;
        std::vector<int> menu_keys;
    } cases[] = {
        {"F2 then q", {27, 'O', 'Q', 'q'}, {}, {KEY_SEQUENCE, 'Q'}},
        {"F5, CR LF, r", {27, '[', '1', '5', '~', '\r', '\n', 'r'}, {}, {KEY_SEQUENCE, '\r', 'R'}},
        {"a lone ESC", {27}, {}, {KEY_SEQUENCE}},
        {"DEL is a backspace", {127}, {}, {KEY_BACKSPACE}},
        {"local Page Down: NUL and the scan code of Q", {}, {0, 0x51, 'y'}, {KEY_SEQUENCE, 'Y'}},
    };
    for (const Case& c : cases) {
        world.line_in = c.line;
        world.keys = c.keys;
        // The filter remembers an unfinished sequence and a CR just seen, so each case starts with
        // a new one.
        terminal.input_filter = InputFilter();
        std::vector<int> got;
        // Reads exactly as many keys as expected; the check for empty queues below then shows that
        // no byte was left over as a further key.
        for (size_t i = 0; i < c.menu_keys.size(); i++) got.push_back(get_menu_key());
        EXPECT_EQ(got, c.menu_keys) << c.what;
        EXPECT_TRUE(world.line_in.empty() && world.keys.empty()) << c.what;
    }
}

// A key read never ends the door: it returns the end of the call, shown once; from then on
// every read returns it at once and nothing more reaches either side.
TEST_F(Terminal, GetKeyReturnsTheEndOfTheCallOnceShownAndThenAtOnce) {
    struct Case {
        const char* what;
        bool carrier;
        long long deadline_from_now;
        int expected;
        const char* line_has;    // what the line got, "" for nothing
        const char* screen_has;  // what the screen got
    } cases[] = {
        {"carrier lost", false, 1000, kKeyCarrierLost, "", "Carrier Lost...... forced exit!"},
        {"time over, with a key waiting", true, -1, kKeyTimeOver, "TIME LIMIT", "TIME LIMIT"},
    };
    for (const Case& c : cases) {
        world = door_world::DoorWorld();
        terminal = TerminalState();
        remote(false);
        world.carrier = c.carrier;
        world.line_in = {'x'};
        door_settings.call_deadline = world.now + c.deadline_from_now;
        EXPECT_EQ(get_key(), c.expected) << c.what;
        EXPECT_EQ(call_over(), c.expected) << c.what;
        std::string line = world.line_out;
        std::string screen = world.screen;
        if (c.line_has[0] == '\0') {
            EXPECT_EQ(line, "") << c.what;
        } else {
            EXPECT_NE(line.find(c.line_has), std::string::npos) << c.what;
        }
        EXPECT_NE(screen.find(c.screen_has), std::string::npos) << c.what;
        int calls = world.comm_calls;
        EXPECT_EQ(get_key(), c.expected) << c.what;
        EXPECT_EQ(get_menu_key(), c.expected) << c.what;
        EXPECT_EQ(poll_filtered_key(), c.expected) << c.what;
        wait_any_key();  // returns at once, and says nothing
        EXPECT_EQ(world.comm_calls, calls) << c.what;
        EXPECT_EQ(world.line_out, line) << c.what;
        EXPECT_EQ(world.screen, screen) << c.what;
    }
}

TEST_F(Terminal, WaitAnyKeyEndsOnAHangUpButNotOnKey255) {
    remote(false);
    door_settings.call_deadline = world.now + 1000;
    world.line_in = {0xFF, 'k'};
    wait_any_key();
    EXPECT_TRUE(world.line_in.empty());  // 255 did not end the wait, 'k' did
    EXPECT_NE(world.line_out.find("Press a key to continue."), std::string::npos);
    world.carrier = false;
    wait_any_key();  // the hang-up ends the wait like a key
    EXPECT_EQ(call_over(), kKeyCarrierLost);
}

// "Press a key" takes one whole key, so no piece of it reaches the next reader as typing.
TEST_F(Terminal, WaitAnyKeyTakesAWholeKeyAndLeavesTheNextForTheMenu) {
    remote(false);
    door_settings.call_deadline = world.now + 100000;
    // `after_pause` holds bytes that reach the line only once the door has slept, like a sequence
    // split by a slow connection.
    struct Case {
        const char* what;
        std::deque<int> line, after_pause, keys;
    } cases[] = {
        {"cursor key", {27, '[', 'A', 'q'}, {}, {}},
        {"Linux console F1", {27, '[', '[', 'A', 'q'}, {}, {}},
        {"a sequence in two pieces", {27, '['}, {'A', 'q'}, {}},
        {"local F1: NUL and its scan code", {}, {}, {0, 0x3B, 'q'}},
    };
    for (const Case& c : cases) {
        world.line_in = c.line;
        world.line_after_pause = c.after_pause;
        world.keys = c.keys;
        wait_any_key();
        // A leftover piece would come out here before the 'q': the cursor key's A, for one. The
        // filter is not reset between cases, so wait_any_key must also leave it outside a
        // sequence.
        EXPECT_EQ(get_menu_key(), 'Q') << c.what;
    }
}

// Typing polled as it comes (fields, line entry) waits only for the rest of a sequence, and
// leaves the filter outside any sequence.
TEST_F(Terminal, PolledKeysWaitBrieflyForTheRestOfASequenceOnly) {
    remote(false);
    world.line_in = {27, '['};
    // The B finishes the sequence; the x that arrives with it must come out as a key of its own on
    // the next poll.
    world.line_after_pause = {'B', 'x'};
    EXPECT_EQ(poll_filtered_key(), KEY_SEQUENCE);
    EXPECT_EQ(poll_filtered_key(), 'x');
    world.line_in = {27};
    EXPECT_EQ(poll_filtered_key(), KEY_SEQUENCE);  // alone after the grace
    EXPECT_FALSE(input_filter_pending(&terminal.input_filter));
    // From here neither a plain key nor an empty poll may add a sleep, or polling would slow down
    // ordinary typing.
    int sleeps = world.sleeps;
    world.line_in = {'a'};
    EXPECT_EQ(poll_filtered_key(), 'a');
    EXPECT_EQ(poll_filtered_key(), kKeyNone);
    EXPECT_EQ(world.sleeps, sleeps);
}

TEST_F(Terminal, TimeLimitWarnsOnceAMinuteBeforeTheEndThenEndsAtEveryCheck) {
    remote(false);
    door_settings.call_deadline = world.now + 61;
    // The warning is given only while this flag is armed. Giving it disarms the flag, which is why
    // the third check prints nothing.
    door_settings.time_warning_armed = 1;
    EXPECT_EQ(check_time_limit(), 0);
    EXPECT_EQ(world.line_out, "");
    world.now += 1;  // 60 seconds left
    EXPECT_EQ(check_time_limit(), 0);
    // The three bells are on the line but missing from the screen text below.
    EXPECT_EQ(world.line_out, "\033[K\r\n\a\a\a2 minutes remaining\033[K\r\n");
    EXPECT_EQ(world.screen, "\033[K\r\n2 minutes remaining\033[K\r\n");
    world.line_out.clear();
    EXPECT_EQ(check_time_limit(), 0);
    EXPECT_EQ(world.line_out, "");  // once only
    world.now += 60;
    // The end has no such flag: with 0 seconds left, each check repeats the message and returns 1.
    for (int i = 0; i < 2; i++) {
        world.line_out.clear();
        EXPECT_EQ(check_time_limit(), 1);
        EXPECT_EQ(world.line_out, "\033[K\r\n\a\aTIME LIMIT\033[K\r\n");
    }
}

TEST_F(Terminal, TimeLimitShowsColourAroundItsMessages) {
    remote(true);
    door_settings.call_deadline = world.now;
    EXPECT_EQ(check_time_limit(), 1);
    // The message is wrapped in the sequences for attributes 143 and 7. A deadline equal to the
    // current time already counts as reached.
    EXPECT_EQ(world.line_out, "\033[5;1;40;37m\033[K\r\n\a\aTIME LIMIT\033[K\r\n\033[0;0;40;37m");
}

TEST_F(Terminal, TimeLimitNeverActsInLocalMode) {
    local();
    door_settings.call_deadline = 0;
    door_settings.time_warning_armed = 1;
    EXPECT_EQ(check_time_limit(), 0);
    EXPECT_EQ(world.screen, "");
}

// The wait wakes for the next moment a check acts at: a door waiting for a key with the
// deadline ahead sees it pass and ends there, rather than waiting for a key that never comes.
TEST_F(Terminal, GetKeyEndsTheWaitAtTheTimeLimit) {
    remote(false);
    door_settings.time_warning_armed = 1;
    struct Clock {
        static void sleep_and_move(int ms) {
            world.sleeps++;
            world.slept_ms += ms;
            world.now = 1000000 + world.slept_ms / 1000;
        }
    };
    world.now = 1000000;
    door_settings.call_deadline = world.now + 90;
    kovtest::fake_env().sleep_ms = Clock::sleep_and_move;
    EXPECT_EQ(get_key(), kKeyTimeOver);
    EXPECT_EQ(world.now, 1000000 + 90);
    EXPECT_NE(world.line_out.find("2 minutes remaining"), std::string::npos);
    EXPECT_NE(world.line_out.find("TIME LIMIT"), std::string::npos);
}

TEST_F(Terminal, GatherInputGivesAnEmptyBatchTheMarker) {
    remote(false);
    gather_input();
    EXPECT_EQ(terminal.input_count, 0);
    // The marker is stored although the count is 0, so a reader that looks at the first byte
    // without the count finds a defined value.
    EXPECT_EQ(static_cast<unsigned char>(terminal.input_buf[0]), kNoInputMarker);
}

TEST_F(Terminal, GatherInputKeepsATyped255AtTheFrontOfABatch) {
    remote(false);
    world.line_in = {0xFF, 'a'};
    gather_input();
    // The count of 2 shows that this is real typing. The literal is split because "\xFFa" would be
    // read as one longer hex escape, 'a' being a hex digit.
    EXPECT_EQ(gathered(),
              "\xFF"
              "a");
}

TEST_F(Terminal, GatherInputKeepsWhatDoesNotFitForTheNextCall) {
    remote(false);
    std::string typed;
    for (int i = 0; i < 120; i++) typed += static_cast<char>('!' + i % 90);
    for (char c : typed) world.line_in.push_back(static_cast<unsigned char>(c));
    world.keys = {'#'};
    std::string got;
    // More calls than the 121 keys need; the spare ones give empty batches, which add nothing
    // because gathered() goes by the count.
    for (int i = 0; i < 5; i++) {
        gather_input();
        ASSERT_LE(terminal.input_count, kInputBufSize);
        got += gathered();
    }
    // The line gives at most 50 bytes before the keyboard has its turn, so '#' lands after the
    // first 50 and not after all 120.
    EXPECT_EQ(got, typed.substr(0, 50) + "#" + typed.substr(50));
}

TEST_F(Terminal, GatherInputTakesEveryLocalKeyInLocalModeInOrder) {
    local();
    std::string typed;
    for (int i = 0; i < 75; i++) {
        typed += static_cast<char>('a' + i % 26);
        world.keys.push_back(typed.back());
    }
    gather_input();
    EXPECT_EQ(gathered(), typed.substr(0, 50));
    // Replaces the scripted keyboard, so the 25 keys still expected must already have been taken
    // by the first call and held inside the door, ahead of the new one.
    world.keys = {'Z'};
    gather_input();
    EXPECT_EQ(gathered(), typed.substr(50) + "Z");
}

TEST_F(Terminal, GatherInputLeavesTheScanCodeOfAnExtendedKeyForGetKeyRaw) {
    local();
    world.keys = {'a', 0, 0x48, 'b'};
    gather_input();
    // The batch stops right after the NUL. The scan code 0x48 is also the letter H, and in the
    // batch it could pass for typing. The explicit length keeps the NUL in the expected string.
    EXPECT_EQ(gathered(), std::string("a\0", 2));
    EXPECT_EQ(get_key_raw(), 0x48);
    gather_input();
    EXPECT_EQ(gathered(), "b");
}

TEST_F(Terminal, GatherInputInLocalModeEndsTheCallWhenTheKeyboardHasEnded) {
    local();
    world.keys = {'a'};
    world.keyboard_ended = true;
    gather_input();
    EXPECT_EQ(gathered(), "a");
    gather_input();
    EXPECT_EQ(call_over(), kKeyCarrierLost);
    EXPECT_NE(world.screen.find("Carrier Lost"), std::string::npos);
}

TEST_F(Terminal, GetKeyRawPausesBetweenPollsAndSkipsTheTimeCheck) {
    remote(false);
    door_settings.call_deadline = 0;  // long past: get_key_raw must not care
    world.keys = {};
    // The first two polls find nothing; the fake line gets a key at the third.
    struct Feed {
        static void sleep_then_feed(int ms) {
            world.slept_ms += ms;
            if (++world.sleeps == 2) world.line_in.push_back('k');
        }
    };
    kovtest::fake_env().sleep_ms = Feed::sleep_then_feed;
    EXPECT_EQ(get_key_raw(), 'k');
    EXPECT_EQ(world.sleeps, 2);
    EXPECT_GT(world.slept_ms, 0);
    EXPECT_EQ(world.line_out, "");
}

TEST_F(Terminal, CheckCarrierReportsTheLossWithoutEndingTheDoor) {
    remote(false);
    EXPECT_EQ(check_carrier(), 1);
    world.carrier = false;
    EXPECT_EQ(check_carrier(), 0);
    // On the local screen through the console, like every other local text.
    EXPECT_EQ(world.screen, "\r\nCarrier Lost...... forced exit!\r\n\r\n");
    EXPECT_EQ(world.line_out, "");
}

TEST_F(Terminal, OpenCommPortPassesTheNumberPlusOneOrTheDeviceName) {
    struct Case {
        int port_number;
        int by_name;
        int number;
        const char* name;
    } cases[] = {
        {0, 0, 1, ""}, {1, 0, 2, ""}, {4, 0, 5, ""}, {0, 1, -1, "com1"}, {3, 1, -1, "com4"}};
    for (const Case& c : cases) {
        // Clears the number and name of the previous case; with by_name set, the number must still
        // be -1, showing that the port was not opened by number.
        world = door_world::DoorWorld();
        remote(false);
        door_settings.port_number = c.port_number;
        door_settings.open_by_name = static_cast<int16_t>(c.by_name);
        EXPECT_EQ(open_comm_port(), 0);
        EXPECT_EQ(world.opened_number, c.number);
        EXPECT_EQ(world.opened_name, c.name);
        EXPECT_EQ(world.option_value, 3);
        EXPECT_EQ(terminal.port_handle, 7);
    }
}

TEST_F(Terminal, OpenCommPortFailureReportsOnStandardOutputAnd255) {
    remote(false);
    world.open_result = kCommFailed;
    testing::internal::CaptureStdout();
    EXPECT_EQ(open_comm_port(), 255);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "! Trouble openning comm port.\n");
    // Still -1, so no option was set on a port that failed to open.
    EXPECT_EQ(world.option_value, -1);
}

// The charset question answered every way a terminal (or a caller) can: only two whole
// reports one column apart mean UTF-8; whatever else arrives meanwhile is keys, kept in order.
TEST_F(Terminal, CharsetQuestionTakesOnlyTwoWholeReportsOneColumnApart) {
    struct Case {
        const char* name;
        // The whole answer is queued before the question is asked, so the bytes must be sorted
        // into reports and keys purely by their form.
        std::string answer;  // what the terminal sends back
        bool carrier_lost;
        int utf8;
        std::string keys;  // what reaches the door as typed keys afterwards
    };
    const std::vector<Case> cases = {
        {"two reports one column apart", "\033[5;1R\033[5;2R", false, 1, ""},
        {"two columns apart", "\033[5;1R\033[5;3R", false, 0, ""},
        {"three columns apart", "\033[5;1R\033[5;4R", false, 0, ""},
        {"one report only", "\033[5;1R", false, 0, ""},
        {"typed keys between the reports", "\033[5;1Rab\033[5;2R", false, 1, "ab"},
        {"a bare ESC [ 5 R is no report", "\033[5R\033[5;1R", false, 0, "\033[5R"},
        {"a cursor key and an ESC ESC between the reports", "\033[5;1R\033[A\033\033[5;2R", false,
         1, "\033[A\033"},
        {"a report too long for any screen", "\033[5;1R\033[1;12345678901234R\033[5;2R", false, 1,
         "\033[1;12345678901234R"},
        {"carrier lost during the question", "\033[5;1R", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_door();
        remote(false);
        door_settings.charset = kCharsetAuto;
        for (char ch : c.answer) world.line_in.push_back(static_cast<unsigned char>(ch));
        world.carrier = !c.carrier_lost;
        choose_line_charset();
        EXPECT_EQ(door_settings.line_utf8, c.utf8);
        // The two bytes between the position requests are one UTF-8 character. A UTF-8 terminal
        // moves one column, from 1 to 2; a single-byte one shows two characters and reports column
        // 3. The final CR and erase wipe the test character from the caller's screen.
        EXPECT_EQ(world.line_out, "\r\033[6n\xC3\xA9\033[6n\r\033[K");
        EXPECT_EQ(world.screen, "");   // nothing of the question reaches the local screen
        if (c.carrier_lost) continue;  // the door ends at its next key read
        // Bytes that were not part of a report come back through the normal batch, so typing
        // during the question is not lost.
        gather_input();
        EXPECT_EQ(gathered(), c.keys);
    }
}

}  // namespace

// The real kovp end to end: the usage screen and every start-up error with its exit code,
// the main menu in local mode on a pseudo-terminal and in remote mode on a socket handed
// over as a descriptor (exact bytes on the line and on the local screen), the last-caller
// record's file names and colour, carrier loss, the hang-up signals, the time limit on an
// accelerated clock, the door on standard input and output, and telnet over TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using kovtest::Mode;
using kovtest::Proc;
using kovtest::Result;
using kovtest::RunOptions;
using kovtest::TestDir;
using kovtest::visible;

// The same words appear in two forms: this one heads the usage screen and the plain menu, the next
// is the coloured menu's with its escape sequences between the words. A change to the door's
// version text has to reach both, because the tests compare whole screens byte for byte.
const std::string kPlainBanner = "KOV v0.05a.OS/2 - Kovaline";
const std::string kColourBanner =
    "\033[0;1;32;40mKOV \033[1;35mv0.05a.OS/2 \033[1;33m- \033[0;36mKovaline";
// Opens with its own line end, so it can follow a prompt such as "Select: " directly. The tests
// look for it on the local screen or standard output, not on the caller's line.
const std::string kCarrierLost = "\r\nCarrier Lost...... forced exit!\r\n\r\n";
// The ANSI sequence that erases from the cursor to the end of the line. The door sends it before
// the line ends of its menus, so expected text that leaves it out will not match.
const std::string kEl = "\033[K";
// A fixed start for the fake clock, so the time limit tests do not depend on the hour at which
// they run.
const long long kStartTime = 1700000000;

const std::string kUsageScreenTail =
    "Usage: KOVP -Dfilename -X[+|-][{|}] -Pn -B -K -Tn\n\n"
    "      -d ,where filename is the prefix for the bulletin\n"
    "          database, if not given it defaults to 'KOV'\n"
    "      -p ,specifies which comm port handle. Please consult\n"
    "          the documentation for more info.\n"
    "      -b ,caller's baud rate. Ignored in the OS/2 version.\n"
    "      -k ,forces local mode.\n"
    "      -t ,where n is the task number for this node.\n"
    "          Defaults to 0.\n"
    "      -x ,express 'read-only' mode. Eg:\n"
    "          -X- The '-' disables the 'Stop' option while reading.\n"
    "          -X+ The '+' leaves the 'Stop' option in place.\n"
    "          The optional '}' and '{' indicates the direction of\n"
    "          listing. '{' is reverse(ie. Latest first) and vice versa.\n"
    "          Default to the reverse listing '{'.\n\n"
    "      -f ,where filename is the host's dropfile (DOOR32.SYS, DOOR.SYS\n"
    "          or DORINFO1.DEF) naming the caller and, for DOOR32.SYS, the line\n"
    "          and, without -T, the node.\n"
    "      -# ,opens the serial port /dev/ttyS<n> for -Pn instead of a handle.\n"
    "      -n ,the host has negotiated telnet with the caller: on a TCP line\n"
    "          the door offers no options of its own.\n"
    "      -h ,--help shows this screen; --version the version.\n\n";

// Builds the complete expected output rather than a fragment: callers compare it with EXPECT_EQ,
// so a stray byte before the banner or after the last option fails the test.
std::string usage_screen(const std::string& message) {
    return kPlainBanner + "\n\nError: " + message + "\n\n" + kUsageScreenTail;
}

// The host's last-caller record: name at 0, minutes at 110, flags at 138, screen at 175.
std::string lastuser_record(const std::string& name, unsigned minutes, bool colour,
                            unsigned screen_lines) {
    // Starting from 180 zero bytes leaves the name zero-terminated and the fields not set here at
    // zero. The replace below swaps equal lengths, so the offsets hold as long as the name stays
    // shorter than 110 characters.
    std::string r(180, '\0');
    r.replace(0, name.size(), name);
    // The minutes are stored low byte first: 60 gives 0x3C 0x00, and 300 would give 0x2C 0x01.
    r[110] = static_cast<char>(minutes & 0xFF);
    r[111] = static_cast<char>(minutes >> 8);
    r[138] = colour ? 0x20 : 0;
    r[175] = static_cast<char>(screen_lines);
    return r;
}

// The main menu as the door draws it.
std::string plain_menu() {
    // There is no erase sequence or line end after "Select: ": the cursor waits behind the prompt,
    // and whatever comes next, a second menu or a warning, follows it directly.
    return kEl + "\r\n" + kEl + "\r\n" + kPlainBanner + kEl + "\r\n" + kEl + "\r\n" + kEl +
           "\r\n[R]ead bulletins     [E]nter a bulletin     [Q]uit" + kEl + "\r\n" + kEl +
           "\r\nSelect: ";
}

// Unlike the plain menu this one clears the screen and homes the cursor first. It ends by
// switching back to grey, so the yellow on blue of the prompt does not spread to what is printed
// after it.
std::string colour_menu() {
    const std::string grey = "\033[0;0;40;37m", cyan = "\033[0;1;40;36m";
    return "\033[2J\033[H" + kEl + "\r\n" + kColourBanner + kEl + "\r\n" + kEl + "\r\n" + grey +
           kEl + "\r\n[" + cyan + "R" + grey + "]ead bulletins     [" + cyan + "E" + grey +
           "]nter a bulletin     [" + cyan + "Q" + grey + "]uit" + kEl + "\r\n" + kEl + "\r\n" +
           "\033[0;1;44;33mSelect: " + grey;
}

// Gives each test a directory of its own with a working set-up: a control file, the two kov_no
// texts and a plain-text caller with 60 minutes and 24 screen lines. Tests that need something
// else overwrite these files before they start the door, since it reads them at start-up.
class Door : public ::testing::Test {
   protected:
    TestDir dir;
    void SetUp() override {
        // The path is given without a closing slash on purpose of coverage: "rec" has to lead to
        // rec/lastuser.bbs, while the error table below uses "nowhere/" and expects no doubled
        // slash.
        dir.write("kov.ctl", "sysop The Sysop\nlastuser_path rec\n");
        dir.write("kov_no.bbs", "Nothing here.\r\n");
        dir.write("kov_no.gbs", "Nothing here.\r\n");
        mkdir(dir.file("rec").c_str(), 0755);
        dir.write("rec/lastuser.bbs", lastuser_record("Ann Caller", 60, false, 24));
    }
    Result run_door(const std::vector<std::string>& args, const std::string& keys = "") {
        RunOptions opt;
        opt.args = args;
        opt.stdin_data = keys;
        // Standard input ends after the given keys, so a door that asks for one more key meets the
        // end of input instead of waiting.
        opt.keep_stdin_open = false;
        return kovtest::run(dir.program("kovp"), opt, 10000);
    }
    // Starts the door as a caller's: its line a socket on descriptor 3.
    bool start_remote(Proc& door, std::vector<std::string> args, Mode mode = Mode::SocketPair,
                      long long fake_time = -1, double speed = 1.0) {
        // The descriptor is not added to the arguments here: callers pass -P3 themselves, as that
        // option is how the door learns where its line is.
        RunOptions opt;
        opt.args = args;
        opt.mode = mode;
        opt.fake_time = fake_time;
        opt.clock_speed = speed;
        return door.start(dir.program("kovp"), opt);
    }
};

TEST_F(Door, UsageScreenWithoutOptions) {
    Result r = run_door({});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, usage_screen("Missing command line options!"));
}

TEST_F(Door, EveryStartUpErrorShowsTheUsageScreenAndEndsWith255) {
    struct Case {
        std::vector<std::string> args;
        std::string ctl;  // "" keeps the fixture's kov.ctl
        std::string message;
    } cases[] = {
        {{"5"}, "", "All command line options must be prefixed by a '-'."},
        {{"-K", "-Z9"}, "", "Unknown option '-Z9'"},
        {{"-Z%s%n%x"}, "", "Unknown option '-Z%s%n%x'"},  // shown as typed, never a format
        {{"-X"}, "", "a '+' or '-' must immediately follow the -X option."},
        {{"-X*"}, "", "a '+' or '-' must immediately follow the -X option."},
        {{"-X+?"}, "", "Invalid direction indicator '?' in option -X"},
        {{"-K", "-D../other"},
         "",
         "The database prefix '../other' must be a plain name, not a path."},
        {{"-K", "-Dx\\y"}, "", "The database prefix 'x\\y' must be a plain name, not a path."},
        {{"-T-1"}, "", "The task number in '-T-1' must not be negative."},
        {{"-K"}, "color 15 14 11 7 30\n", "Unknown key word 'color' in KOV.CTL"},
        {{"-K"}, "colours 1 2 3 4 5\n", "Unknown key word 'colours' in KOV.CTL"},
        {{"-K"}, "  ; a note\n", "Unknown key word ';' in KOV.CTL"},
        {{"-P3", "-T5"}, "lastuser_path rec\n", "Trouble opening lastuser file 'rec/lastus05.bbs'"},
        {{"-P3"},
         "lastuser_path nowhere/\n",
         "Trouble opening lastuser file 'nowhere/lastuser.bbs'"},
    };
    for (const Case& c : cases) {
        // A control file written for one row stays in place for the rows after it. The rows with
        // an empty ctl therefore come first; one added at the end would run with the "nowhere/"
        // file instead of the fixture's.
        if (!c.ctl.empty()) dir.write("kov.ctl", c.ctl);
        Result r = run_door(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.message;
        EXPECT_EQ(r.out, usage_screen(c.message)) << visible(r.out);
    }
    // Done after the table because the rows need a control file to get as far as their own errors.
    unlink(dir.file("kov.ctl").c_str());
    Result r = run_door({"-K"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, usage_screen("Trouble opening the control file 'KOV.CTL'."));
}

TEST_F(Door, AnOverlongMessageIsCutToItsBuffer) {
    Result r = run_door({"-Z" + std::string(2000, 'a')});
    EXPECT_EQ(r.exit_code, 255);
    // The text before the run of letters takes 18 characters, so 493 of the 2000 letters survive
    // and the closing quote is lost. The rest of the usage screen must still follow whole.
    std::string message = ("Unknown option '-Z" + std::string(2000, 'a')).substr(0, 511);
    EXPECT_EQ(r.out, usage_screen(message));
}

TEST_F(Door, APortThatCannotBeOpenedEndsWithZero) {
    // One case names a descriptor number that should not be open in the door, the other uses -# to
    // ask for the device /dev/ttyS97. Both must give the short message alone, without the usage
    // screen, and exit code 0 where the option errors give 255.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-P40"}, std::vector<std::string>{"-#", "-P97"}}) {
        Result r = run_door(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "! Trouble openning comm port.\n");
    }
}

TEST_F(Door, LocalModeOnAPseudoTerminalRedrawsTheMenuAndQuits) {
    // Exercises the control file reader along the way: an upper-case key word, repeated blanks, a
    // 300-character value, a CR LF line end and a colour line with just two numbers. The menu
    // expected below is the usual coloured one, so none of this may change how it looks.
    dir.write("kov.ctl",
              "SYSOP   Night  Owl\nmultitasker " + std::string(300, 'x') + "\r\ncolour 15 14\n");
    Proc door;
    RunOptions opt;
    opt.args = {"-K"};
    opt.mode = Mode::Pty;
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_screen("Select: ")) << visible(door.screen);
    // Not a menu choice, so the menu is drawn again. Settling before the next key lets that redraw
    // finish, which keeps the order of the output fixed.
    door.send("x");
    door.settle();
    door.send("Q");
    EXPECT_EQ(door.wait_exit(), 0);
    // The menu, the local line end after each key, and the door's closing line end.
    std::string menu = colour_menu();
    EXPECT_EQ(door.screen, menu + "\r\n" + menu + "\r\n" + kEl + "\r\n") << visible(door.screen);
}

TEST_F(Door, LocalModeEndsLikeAHangUpWhenTheKeyboardEnds) {
    // The single "x" brings a second menu; then the input ends at the prompt, and the door has to
    // treat that as a lost caller and leave with 0.
    Result r = run_door({"-K"}, "x");
    EXPECT_EQ(r.exit_code, 0);
    std::string menu = colour_menu();
    EXPECT_EQ(r.out, menu + "\r\n" + menu + kCarrierLost) << visible(r.out);
}

TEST_F(Door, RemoteMenuOnASocketDescriptorSendsTheSameBytesToLineAndScreen) {
    Proc door;
    // The baud rate is there to show that -B is accepted and changes nothing.
    ASSERT_TRUE(start_remote(door, {"-P3", "-B2400"}));
    ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.screen);
    door.send("?");
    // Waits for the old prompt with a whole new menu behind it, because "Select: " alone was
    // already on the line before the key was sent.
    ASSERT_TRUE(door.wait_line("Select: " + plain_menu()));
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
    door.settle(50);
    std::string menu = plain_menu();
    // The two sides differ in one thing: the line end after a key goes to the local screen alone.
    // The caller gets two menus and the closing line end, the screen the same plus one line end
    // for "?" and one for "q".
    EXPECT_EQ(door.line, menu + menu + kEl + "\r\n") << visible(door.line);
    EXPECT_EQ(door.screen, menu + "\r\n" + menu + "\r\n" + kEl + "\r\n") << visible(door.screen);
}

TEST_F(Door, FunctionAndCursorKeysAtTheMainMenuAreOneKeyEach) {
    Proc door;
    ASSERT_TRUE(start_remote(door, {"-P3"}));
    ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.line);
    // F2 ends in Q and F3 in R: each is one key that is no choice, so the menu comes again.
    door.send("\033OQ");
    ASSERT_TRUE(door.wait_line("Select: " + plain_menu())) << visible(door.line);
    // Three more keys in one burst: F3, cursor up and F5. With the first menu and the one for F2
    // that makes five menus; a sequence split into pieces would add more.
    door.send("\033OR\033[A\033[15~");
    door.settle(400);
    // If the final letter of F2 or F3 had been taken as a choice, the door would have quit or
    // moved on to the reading question.
    EXPECT_TRUE(door.running());
    std::string menu = plain_menu();
    EXPECT_EQ(door.line, menu + menu + menu + menu + menu) << visible(door.line);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

// "Press a key" takes a cursor key whole: the menu after it is drawn once, and no piece of the
// key reaches it as a choice.
TEST_F(Door, ACursorKeyAtPressAKeyIsOneKey) {
    Proc door;
    ASSERT_TRUE(start_remote(door, {"-P3"}));
    ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.line);
    door.send("r");
    ASSERT_TRUE(door.wait_line("[Y/n]")) << visible(door.line);
    door.send("y");
    ASSERT_TRUE(door.wait_line("Press a key to continue.")) << visible(door.line);
    // Everything up to the prompt is left out of the comparison, so the check covers just what the
    // cursor key caused.
    size_t mark = door.line.size();
    door.send("\033[A");
    ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.line);
    // Leaves time for a surplus menu to arrive: a leftover "[" or "A" would be an invalid choice
    // and draw one.
    door.settle(400);
    EXPECT_EQ(door.line.substr(mark), kEl + "\r\n" + plain_menu())
        << visible(door.line.substr(mark));
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

TEST_F(Door, TheRecordsColourFlagGivesTheColouredMenu) {
    dir.write("rec/lastuser.bbs", lastuser_record("Ann Caller", 60, true, 24));
    Proc door;
    ASSERT_TRUE(start_remote(door, {"-P3"}));
    ASSERT_TRUE(door.wait_line(colour_menu())) << visible(door.line);
    door.send("Q");
    EXPECT_EQ(door.wait_exit(), 0);
}

TEST_F(Door, TheRecordIsReadFromTheFileOfTheNode) {
    for (int task : {0, 7, 42, 123}) {
        // Gives lastuser.bbs for 0, lastus07.bbs for 7, lastus42.bbs for 42 and lastus123.bbs for
        // 123: the number is padded to two digits but not cut to them.
        std::string name = task == 0   ? "lastuser.bbs"
                           : task < 10 ? "lastus0" + std::to_string(task) + ".bbs"
                                       : "lastus" + std::to_string(task) + ".bbs";
        // A fresh directory for each node holds that node's record and no other, so a door that
        // looked for a wrong name could not find a neighbour's file and pass.
        TestDir node_dir;
        node_dir.write("kov.ctl", "lastuser_path " + node_dir.path + "/node\n");
        mkdir(node_dir.file("node").c_str(), 0755);
        node_dir.write("node/" + name, lastuser_record("X", 60, true, 24));
        Proc door;
        RunOptions opt;
        opt.args = {"-P3", "-T" + std::to_string(task)};
        opt.mode = Mode::SocketPair;
        ASSERT_TRUE(door.start(node_dir.program("kovp"), opt));
        EXPECT_TRUE(door.wait_line(kColourBanner)) << name << visible(door.screen);
        door.send("q");
        EXPECT_EQ(door.wait_exit(), 0) << name;
    }
}

TEST_F(Door, ReadingOrderQuestionThenCarrierLossWhileWaiting) {
    Proc door;
    ASSERT_TRUE(start_remote(door, {"-P3"}));
    ASSERT_TRUE(door.wait_line("Select: "));
    door.send("r");
    ASSERT_TRUE(door.wait_line("\r\nRead in reverse-order(latest first)? [Y/n]"));
    // The length of the line is taken once the output is quiet; a late byte of the question would
    // otherwise look like something sent after the hang-up.
    door.settle();
    size_t line_before = door.line.size();
    door.hangup();
    EXPECT_EQ(door.wait_exit(), 0);
    door.settle(50);
    EXPECT_EQ(door.screen.substr(door.screen.size() - kCarrierLost.size()), kCarrierLost);
    // The closing message belongs on the local screen; nothing more may be written to a line whose
    // caller has gone.
    EXPECT_EQ(door.line.size(), line_before);
}

TEST_F(Door, HangUpSignalsEndTheDoorAsCarrierLossDoes) {
    for (int sig : {SIGHUP, SIGTERM}) {
        Proc door;
        ASSERT_TRUE(start_remote(door, {"-P3"}));
        ASSERT_TRUE(door.wait_line("Select: "));
        // The line is still open here, so the signal alone must bring about the end. Exit code 0
        // shows that the door handled it and closed down in order.
        door.kill_now(sig);
        EXPECT_EQ(door.wait_exit(), 0) << sig;
        door.settle(50);
        EXPECT_NE(door.screen.find(kCarrierLost), std::string::npos) << sig;
    }
}

TEST_F(Door, TimeLimitWarnsThenEndsTheCallWithBellsOnTheLineOnly) {
    dir.write("rec/lastuser.bbs", lastuser_record("Ann Caller", 1, true, 24));
    Proc door;
    // A fake minute passes in a second: the warning at one minute, the end at two.
    ASSERT_TRUE(start_remote(door, {"-P3"}, Mode::SocketPair, kStartTime, 60.0));
    ASSERT_TRUE(door.wait_line("Select: "));
    EXPECT_EQ(door.line.find("remaining"), std::string::npos);
    const std::string alarm = "\033[5;1;40;37m", grey = "\033[0;0;40;37m";
    // The warning rings three bells and the time limit two. Both switch to the alarm colour before
    // the text and back to grey after it.
    const std::string warning = alarm + kEl + "\r\n\a\a\a2 minutes remaining" + kEl + "\r\n" + grey;
    const std::string limit = alarm + kEl + "\r\n\a\aTIME LIMIT" + kEl + "\r\n" + grey;
    ASSERT_TRUE(door.wait_line(warning, 5000)) << visible(door.line);
    EXPECT_EQ(door.wait_exit(5000), 0);
    door.settle(50);
    EXPECT_EQ(door.line.substr(door.line.size() - limit.size()), limit) << visible(door.line);
    // The first and the last occurrence are the same one, so the warning was given once although
    // the door kept checking the time until the limit.
    EXPECT_EQ(door.line.find(warning), door.line.rfind(warning));
    // The bells are left out of the local copy, while the two checks below make sure that the text
    // itself is still shown there.
    EXPECT_EQ(door.screen.find('\a'), std::string::npos);
    EXPECT_NE(door.screen.find("2 minutes remaining"), std::string::npos);
    EXPECT_NE(door.screen.find("TIME LIMIT"), std::string::npos);
}

TEST_F(Door, NoMinutesLeftWarnsAtOnce) {
    dir.write("rec/lastuser.bbs", lastuser_record("Ann Caller", 0, false, 24));
    Proc door;
    // At speed 0 the fake clock stands still, so the warning can come only from the zero minutes
    // in the record, and the time limit cannot end the call before "q" does.
    ASSERT_TRUE(start_remote(door, {"-P3"}, Mode::SocketPair, kStartTime, 0.0));
    ASSERT_TRUE(door.wait_line("Select: " + kEl + "\r\n\a\a\a2 minutes remaining"))
        << visible(door.line);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

TEST_F(Door, OnStandardInputAndOutputNothingIsSentOrReadTwice) {
    Proc door;
    RunOptions opt;
    opt.args = {"-P0"};
    opt.mode = Mode::SocketPair;
    // The caller's socket takes the place of standard input and output, so line and local screen
    // would be the same place. The door must then drop its local copy: the line carries one menu
    // and one closing line end, and the screen stays empty.
    opt.line_fd = 0;
    ASSERT_TRUE(door.start(dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_line("Select: ")) << visible(door.screen);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
    door.settle(50);
    EXPECT_EQ(door.line, plain_menu() + kEl + "\r\n");
    EXPECT_EQ(door.screen, "");
}

TEST_F(Door, TelnetNegotiationOverTcp) {
    // Telnet command bytes, then the option numbers for echo, suppress-go-ahead and window size.
    // The offer built from them is nine bytes: WILL ECHO, WILL SGA, DO SGA.
    const std::string iac = "\xff", will = "\xfb", wont = "\xfc", do_ = "\xfd", dont = "\xfe";
    const std::string echo = "\x01", sga = "\x03", naws = "\x1f";
    const std::string offer = iac + will + echo + iac + will + sga + iac + do_ + sga;
    Proc door;
    ASSERT_TRUE(start_remote(door, {"-P3"}, Mode::Tcp));
    ASSERT_TRUE(door.wait_line("Select: "));
    EXPECT_EQ(door.line.substr(0, offer.size()), offer) << "the offer comes before the menu";
    // The client takes the offer, asks again for what holds and offers NAWS: only the
    // refusal of NAWS is answered.
    door.send(iac + do_ + echo + iac + do_ + sga + iac + will + sga + iac + will + naws + iac +
              "\xfa" + naws + std::string("\0\x50\0\x18", 4) + iac + "\xf0" + iac + do_ + echo);
    const std::string answers = iac + dont + naws;
    // The refusal must stand directly behind the menu, so the agreed options get no reply ahead of
    // it.
    ASSERT_TRUE(door.wait_line(plain_menu() + answers)) << visible(door.line);
    door.send("x");  // a key after the commands: the menu is drawn again
    // The new menu directly behind the refusal shows that the size report and the repeated DO ECHO
    // were swallowed without an answer and without counting as keys.
    ASSERT_TRUE(door.wait_line(answers + plain_menu())) << visible(door.line);
    door.send("q\r\n");
    EXPECT_EQ(door.wait_exit(), 0);
    door.settle(50);
    EXPECT_EQ(door.line.find(iac + wont + echo), std::string::npos);
    // WILL ECHO occurs once, in the offer. Confirming an option that already holds could set two
    // telnet ends answering each other without end.
    EXPECT_EQ(door.line.find(iac + will + echo), door.line.rfind(iac + will + echo));
    EXPECT_EQ(door.screen.find('\xff'), std::string::npos);
}

TEST_F(Door, TelnetOfferIsLeftToAHostThatNegotiated) {
    Proc door;
    ASSERT_TRUE(start_remote(door, {"-P3", "-N"}, Mode::Tcp));
    ASSERT_TRUE(door.wait_line("Select: "));
    // An exact comparison, so even a single negotiation byte before or after the menu would fail.
    EXPECT_EQ(door.line, plain_menu()) << visible(door.line);
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);
}

TEST_F(Door, ExpressModeShowsTheBannerAndListsOnce) {
    // The database has no bulletins of its own here, and the one key is followed by the end of
    // input, so the run finishes without a caller to quit it.
    Result r = run_door({"-K", "-X+"}, "x");
    EXPECT_EQ(r.exit_code, 0);
    // The banner comes after one line end and without the clear-screen sequence that opens the
    // coloured menu.
    EXPECT_EQ(r.out.substr(0, kEl.size() + 2 + kColourBanner.size()), kEl + "\r\n" + kColourBanner)
        << visible(r.out);
    EXPECT_EQ(r.out.find("Select: "), std::string::npos);
}

}  // namespace

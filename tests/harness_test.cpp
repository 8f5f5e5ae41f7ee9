// Checks of the end-to-end harness against ordinary shell commands: each way
// of wiring a program, the fake clock, exit codes and bounded waits.
#include "tests/support/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using kovtest::Mode;
using kovtest::Proc;
using kovtest::RunOptions;
using kovtest::visible;

namespace {

const char kShell[] = "/bin/sh";
const char kCat[] = "/bin/cat";

// The script goes to sh whole after -c, so its redirections, $$ and background jobs are the
// shell's work and not the harness's.
RunOptions shell(const std::string& script, Mode mode = Mode::Pipes) {
    RunOptions opt;
    opt.args = {"-c", script};
    opt.mode = mode;
    return opt;
}

RunOptions in_mode(Mode mode) {
    RunOptions opt;
    opt.mode = mode;
    return opt;
}

// Elapsed times are taken from the monotonic clock, which a change of the system's date cannot
// move. Both parts become whole milliseconds: 2 s and 345678901 ns give 2345.
long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TEST(TestDir, HoldsFilesAndIsRemoved) {
    std::string where;
    {
        // The inner block ends this object's life before the last check, which is why its path is
        // copied out first.
        kovtest::TestDir dir;
        where = dir.path;
        EXPECT_FALSE(dir.exists("a.txt"));
        // A missing file reads as an empty string, so only exists() tells a missing file from an
        // empty one.
        EXPECT_EQ(dir.read("a.txt"), "");
        // The length is given because a string built from the bare literal would stop at the zero
        // byte: x, NUL, y, CR and LF make 5.
        dir.write("a.txt", std::string("x\0y\r\n", 5));
        EXPECT_TRUE(dir.exists("a.txt"));
        EXPECT_EQ(dir.read("a.txt"), std::string("x\0y\r\n", 5));
        EXPECT_EQ(dir.file("a.txt"), where + "/a.txt");
        std::string original = std::string(KOV_BIN_DIR) + "/kovp";
        // The program is looked up only where it has been built, so the harness can be tested
        // without it.
        if (access(original.c_str(), F_OK) == 0) {
            EXPECT_EQ(access(dir.program("kovp").c_str(), X_OK), 0);
        }
    }
    EXPECT_NE(access(where.c_str(), F_OK), 0) << where << " left behind";
}

TEST(Pipes, StdinDataInOutAndErrCollected) {
    RunOptions opt = shell("cat; echo err >&2");
    // 14 bytes: 8 of text, CR and LF, a zero byte, and 3 more of text. The zero byte shows that
    // input is not cut at a string end.
    opt.stdin_data = std::string("line one\r\n\0two", 14);
    kovtest::Result r = kovtest::run(kShell, opt);
    EXPECT_EQ(r.exit_code, 0);
    // Both output streams land in one string. The order is fixed, since cat must meet the end of
    // its input before echo runs.
    EXPECT_EQ(r.out, std::string("line one\r\n\0two", 14) + "err\n") << visible(r.out);
}

TEST(Pipes, EnvironmentAndWorkingDirectory) {
    kovtest::TestDir dir;
    RunOptions opt = shell("echo \"$TZ $KOV_EXTRA\"; pwd -P");
    opt.env = {"KOV_EXTRA=hello", "TZ=UTC"};
    opt.cwd = dir.path;
    char real[PATH_MAX];
    // pwd -P prints the path with links resolved, so the expected path has to be resolved too;
    // /bin below is itself a link on many systems.
    ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
    EXPECT_EQ(kovtest::run(kShell, opt).out, std::string("UTC hello\n") + real + "\n");

    opt.cwd.clear();  // defaults to the program's own directory
    ASSERT_NE(realpath("/bin", real), nullptr);
    EXPECT_EQ(kovtest::run(kShell, opt).out, std::string("UTC hello\n") + real + "\n");
}

TEST(Pty, RawRoundTripWithoutTranslation) {
    Proc p;
    ASSERT_TRUE(p.start(kCat, in_mode(Mode::Pty)));
    p.send("abc\n");
    p.send_local("d\r\x1b\x03");  // ^C must arrive as a byte, not as a signal
    ASSERT_TRUE(p.wait_screen("d\r\x1b\x03")) << visible(p.screen);
    // The wait above ends as soon as the expected text is seen. This pause gives a late echo time
    // to show up in the exact comparison below.
    p.settle(100);
    // A cooked terminal would echo the input and turn \n into \r\n.
    EXPECT_EQ(p.screen, "abc\nd\r\x1b\x03") << visible(p.screen);
    EXPECT_EQ(p.line, p.screen);
    p.hangup();
    // Whether cat ends by itself or by a signal after the hangup is left open; only the timeout
    // result, -1, is refused.
    EXPECT_NE(p.wait_exit(), -1);
}

TEST(Pty, WindowSizeAndControllingTerminal) {
    // Opening /dev/tty works only for a process with a controlling terminal, so this one command
    // checks the terminal and its size together. stty prints rows before columns.
    RunOptions opt = shell("stty size </dev/tty", Mode::Pty);
    opt.rows = 30;
    opt.cols = 100;
    kovtest::Result r = kovtest::run(kShell, opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "30 100\n") << visible(r.out);
}

TEST(Pty, OutputWrittenJustBeforeExitIsKept) {
    Proc p;
    ASSERT_TRUE(p.start(kShell, shell("printf 'bye\\r\\n'; exit 3", Mode::Pty)));
    // No wait for the text comes first: wait_exit itself has to collect what was written before
    // the exit, or the screen would be empty below.
    EXPECT_EQ(p.wait_exit(), 3);
    EXPECT_EQ(p.screen, "bye\r\n") << visible(p.screen);
}

// The parameter is the kind of line. Each test of this class runs once for every mode named in the
// instantiation below.
class LineModes : public ::testing::TestWithParam<Mode> {};

TEST_P(LineModes, RoundTripOnTheLineAndScreenApart) {
    Proc p;
    // The script stops at read until a local key comes, then copies its line, descriptor 5, back
    // to itself. A byte sent down the wrong channel would therefore show up in the wrong string or
    // leave a wait unmet.
    RunOptions opt = shell("echo started; read k; echo key=$k >&2; cat <&5 >&5", GetParam());
    opt.line_fd = 5;
    ASSERT_TRUE(p.start(kShell, opt));
    ASSERT_TRUE(p.wait_screen("started\n"));
    p.send_local("L\n");
    ASSERT_TRUE(p.wait_screen("key=L\n")) << visible(p.screen);
    p.send("hello\r\n");
    ASSERT_TRUE(p.wait_line("hello\r\n")) << visible(p.line);
    EXPECT_EQ(p.line, "hello\r\n");
    EXPECT_EQ(p.screen, "started\nkey=L\n");
    p.hangup();  // carrier loss: the program sees end of file on its line
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_P(LineModes, NoOtherDescriptorLeaksIntoTheProgram) {
    const int kAboveTheLine = 10;
    // F_DUPFD takes the lowest free number from 10 up and leaves close-on-exec off, so this copy
    // would survive into the program unless the harness closes it.
    int leak = fcntl(STDERR_FILENO, F_DUPFD, kAboveTheLine);  // inheritable, unlike ours
    ASSERT_GE(leak, 0);
    // $$ is the shell itself, so its own descriptor table is inspected. The last test, for the
    // line on its usual number 3, must succeed; it proves that the probe can see an open
    // descriptor at all.
    std::string script = "for fd in 4 " + std::to_string(leak) +
                         "; do [ -e /proc/$$/fd/$fd ] && echo leak $fd; done; "
                         "[ -e /proc/$$/fd/3 ] && echo line";
    kovtest::Result r = kovtest::run(kShell, shell(script, GetParam()));
    close(leak);
    EXPECT_EQ(r.out, "line\n") << visible(r.out);
}

INSTANTIATE_TEST_SUITE_P(Harness, LineModes, ::testing::Values(Mode::SocketPair, Mode::Tcp),
                         [](const ::testing::TestParamInfo<Mode>& p) {
                             return p.param == Mode::Tcp ? "Tcp" : "SocketPair";
                         });

TEST(FakeClock, FrozenAtTheGivenSecond) {
    RunOptions opt = shell("date +%s; date '+%Y-%m-%d %H:%M %Z'");
    // With a speed of 0 the two date commands, separate processes started one after the other,
    // must still read the same second.
    opt.fake_time = 1000000000;
    opt.clock_speed = 0;
    EXPECT_EQ(kovtest::run(kShell, opt).out, "1000000000\n2001-09-09 01:46 UTC\n");
}

TEST(FakeClock, AcceleratedClockMovesFaster) {
    // One process reading the clock twice: bash's printf reads it itself.
    const char bash[] = "/bin/bash";
    if (access(bash, X_OK) != 0) GTEST_SKIP() << "no " << bash;
    RunOptions opt;
    opt.args = {"-c", "printf '%(%s)T\\n' -1; sleep 0.1; printf '%(%s)T\\n' -1"};
    opt.fake_time = 1000000000;
    opt.clock_speed = 10000;  // the real sleep of 0.1 s is at least 1000 fake seconds
    std::string out = kovtest::run(bash, opt).out;
    long long first = 0, second = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%lld %lld", &first, &second), 2) << out;
    EXPECT_GE(first, 1000000000);
    // At this speed 1000 fake seconds are 0.1 real seconds, so the first reading has to come that
    // soon after the clock's start.
    EXPECT_LT(first, 1000000000 + 1000);
    EXPECT_GE(second - first, 1000);
}

TEST(FakeClock, RealClockWithoutFakeTime) {
    std::string out = kovtest::run(kShell, shell("date +%s")).out;
    long long now = static_cast<long long>(time(nullptr));
    // A minute's slack covers a slow start, while a fake clock left on by mistake would be off by
    // years.
    EXPECT_LE(std::llabs(atoll(out.c_str()) - now), 60) << out;
}

TEST(Exit, CodesAndSignals) {
    struct Case {
        const char* script;
        // Death by a signal is reported the way shells do it, as 128 plus the signal's number:
        // SIGTERM is 15, so 143.
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const Case& c : cases) {
        Proc p;
        ASSERT_TRUE(p.start(kShell, shell(c.script)));
        EXPECT_EQ(p.wait_exit(), c.code) << c.script;
    }
}

TEST(Exit, TimeoutKillsTheProgram) {
    Proc p;
    // exec puts sleep in the shell's place, so the number read below is that of the sleep itself
    // and not of a parent waiting for it.
    ASSERT_TRUE(p.start(kShell, shell("exec sleep 30")));
    pid_t pid = p.pid;
    EXPECT_EQ(p.wait_exit(100), -1);
    // Signal 0 is only a probe. It still succeeds on a zombie, so the program must have been
    // reaped as well as killed.
    EXPECT_NE(kill(pid, 0), 0) << "still running after the timeout";
}

namespace {

// Dead is gone or a zombie waiting for its new parent.
bool dead(pid_t pid) {
    std::string stat;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return true;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    stat.assign(buf, n);
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // last one is sought. "412 (sleep) Z 1" counts as dead, "412 (sleep) S 1" does not.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

}  // namespace

// What the program left running in its process group ends with it, while its number is
// still ours (see try_reap): not later, when another test's program may hold that number.
TEST(Exit, LeftoversOfTheGroupEndWithTheProgram) {
    Proc p;
    // The background sleep gives up the shell's output, so that it does not hold it open, and $!
    // puts its process number on the screen as the only text there.
    ASSERT_TRUE(p.start(kShell, shell("sleep 30 >/dev/null 2>&1 & echo $!; exit 3")));
    EXPECT_EQ(p.wait_exit(), 3);
    pid_t leftover = static_cast<pid_t>(atoi(p.screen.c_str()));
    ASSERT_GT(leftover, 0) << p.screen;
    // Its death need not be visible the moment wait_exit returns, so it is polled for up to 500
    // times 10 ms, about 5 s.
    for (int i = 0; i < 500 && !dead(leftover); ++i) usleep(10000);
    EXPECT_TRUE(dead(leftover)) << "the sleep left by the program still runs";
}

TEST(Exit, KillNowReportsTheSignal) {
    Proc p;
    ASSERT_TRUE(p.start(kCat, in_mode(Mode::SocketPair)));
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
}

TEST(Exit, MissingProgramFailsInTheChild) {
    // A program that cannot be executed shows up as exit code 127, the shell's code for a command
    // not found.
    EXPECT_EQ(kovtest::run("/nonexistent/kovp", RunOptions{}).exit_code, 127);
}

TEST(Waits, TimeoutReturnsFalse) {
    Proc p;
    ASSERT_TRUE(p.start(kCat, in_mode(Mode::SocketPair)));
    // cat has been sent nothing and so prints nothing, yet it stays alive: only the timeout can
    // end these two waits.
    EXPECT_FALSE(p.wait_line("never", 100));
    EXPECT_FALSE(p.wait_screen("never", 100));
}

TEST(Waits, DeadProgramDoesNotHoldAWait) {
    for (Mode mode : {Mode::Pipes, Mode::Pty, Mode::SocketPair, Mode::Tcp}) {
        Proc p;
        ASSERT_TRUE(p.start(kShell, shell("echo done", mode)));
        long long before = monotonic_ms();
        // Two waits of 60 s each can stay under the 30 s limit below only if both notice that the
        // program is gone.
        EXPECT_FALSE(p.wait_screen("never", 60000));
        EXPECT_FALSE(p.wait_line("never", 60000));
        // Ending at the program's exit, not at the 60 s timeout.
        EXPECT_LT(monotonic_ms() - before, 30000);
        // Output written before the exit must be kept even though both waits failed.
        EXPECT_EQ(p.screen, "done\n");
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

TEST(Waits, WritingToAHungUpProgramIsHarmless) {
    Proc p;
    ASSERT_TRUE(p.start(kShell, shell("exec 3<&-; exit 0", Mode::SocketPair)));
    EXPECT_EQ(p.wait_exit(), 0);
    // 1 << 20 bytes is 1 MiB, enough that a send waiting for a reader would hang here. Getting
    // past both sends is the whole check.
    p.send(std::string(1 << 20, 'x'));  // EPIPE, not SIGPIPE, and no stall
    p.send_local("y");
    SUCCEED();
}

TEST(Visible, EscapesControlBytes) {
    // The 11 input bytes include a backslash, which must come out doubled; otherwise a literal
    // backslash followed by n would look like an escaped line feed.
    EXPECT_EQ(visible(std::string("a\r\n\t\033[0m\\\x01\xff", 11)),
              "a\\r\\n\\t\\e[0m\\\\\\x01\\xff");
}

// A caller's whole visit with a real telnet client: the client runs inside
// tmux against kovhost, and the test reads the screen the caller would see.
// Skipped where telnet or tmux is not installed, unless CI is set: then it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/host_client.h"
#include "tests/support/harness.h"

namespace {

using kovtest::Proc;
using kovtest::TestDir;

constexpr int kScreenTimeoutMs = 10000;
constexpr int kPollMs = 100;

// Tries each directory of PATH in turn. With "/a:/b" the entries start at 0 and 3; after the last
// one, start becomes 6, past the length of 5, and the loop ends.
bool on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Waits for the command to finish and returns its output. The exit status is dropped, so callers
// judge by the text, and commands whose errors matter add 2>&1.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

int count_of(const std::string& text, const std::string& in) {
    int n = 0;
    // The search moves on by one character after a match, so overlapping matches count too.
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
}

// One tmux server of our own (its socket in the scratch directory) with one
// session running the telnet client.
struct TelnetScreen {
    // The start of every tmux command here. An empty configuration keeps the user's own settings
    // from changing keys or screen.
    std::string tmux;

    explicit TelnetScreen(const TestDir& dir)
        : tmux("tmux -f /dev/null -S " + dir.file("tmux.sock")) {}
    // Ending the server ends the telnet client with it. In the test this object is declared after
    // the directory and the host, so it goes first, while its socket still exists. The error is
    // dropped because the server may already have ended with its session.
    ~TelnetScreen() { run_output(tmux + " kill-server 2>/dev/null"); }

    // What tmux said: nothing when the session started.
    std::string start(int port) {
        // -d starts the session detached, so the test needs no terminal of its own. The 25 rows
        // agree with the -l 25 given to the host.
        std::string cmd = tmux + " new-session -d -s caller -x 80 -y 25 'telnet 127.0.0.1 " +
                          std::to_string(port) + "' 2>&1";
        return run_output(cmd);
    }
    // Gives the screen as plain text without colour codes, so prompts can be searched for as the
    // caller reads them.
    std::string capture() { return run_output(tmux + " capture-pane -p -t caller 2>&1"); }
    // -l sends the text letter by letter and not as key names. It stands in single quotes on a
    // shell command line, so it must not contain one itself.
    void type(const std::string& text) {
        run_output(tmux + " send-keys -t caller -l '" + text + "'");
        // Give the door its 100 ms per key, so that keys are not taken as
        // typed ahead into the next screen.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Without -l tmux takes the word as a key name, such as Enter or C-].
    void key(const std::string& name) {
        run_output(tmux + " send-keys -t caller " + name);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Looks at what is on the screen now, which may still be text from an earlier step, so each
    // wait should name something the next screen adds.
    bool wait_for(const std::string& text, int timeout_ms = kScreenTimeoutMs) {
        // Only the pauses are counted, not the time the captures take, so the real wait can exceed
        // the limit.
        for (int waited = 0; waited < timeout_ms; waited += kPollMs) {
            if (capture().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        // One more look, for text that arrived during the last pause.
        return capture().find(text) != std::string::npos;
    }
};

void add_board(TestDir& dir) {
    // The relative lastuser_path makes the host write its caller record into rec, which is created
    // below because the record writer makes no directories.
    dir.write("kov.ctl", "sysop The Sysop\ncolour 11 14 10 7 13\nlastuser_path rec\n");
    dir.write("kov_no.bbs", "Nothing here.\r\n");
    dir.write("kov_no.gbs", "\033[1;33mNothing here.\033[0m\r\n");
    mkdir(dir.file("rec").c_str(), 0755);
    // Three backslashes mark the title line; the text follows it. No author is given, so the
    // bulletin later shows the sysop's name from the control file.
    dir.write("news.txt", "\\\\\\Welcome to the test board\nFirst line of the welcome.\n");
    kovtest::RunOptions opt;
    opt.args = {"-I" + dir.file("news.txt")};
    kovtest::Result r = kovtest::run(dir.program("kov_addp"), opt);
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

TEST(TelnetCaller, ReadsPostsAndHangsUp) {
    if (!on_path("telnet") || !on_path("tmux")) {
        // In CI the caller's-eye test must run: a missing client is a fault of the machine.
        const char* ci = getenv("CI");
        if (ci != nullptr && *ci != '\0') FAIL() << "CI is set but telnet or tmux is missing";
        GTEST_SKIP() << "telnet or tmux not installed";
    }
    TestDir dir;
    add_board(dir);
    Proc host;
    // The name given with -n is the one the door must later show as the author of the new
    // bulletin.
    int port = hosttest::start_host(dir, host, {"-1", "-q", "-C", "-n", "Ann Caller", "-l", "25"});
    ASSERT_GT(port, 0) << host.screen;
    TelnetScreen screen(dir);
    // tmux prints nothing on success, so any text here is its error message.
    ASSERT_EQ(screen.start(port), "") << host.screen;

    ASSERT_TRUE(screen.wait_for("KOV v0.05a.OS/2 - Kovaline")) << screen.capture();
    ASSERT_TRUE(screen.wait_for("[R]ead bulletins     [E]nter a bulletin     [Q]uit"))
        << screen.capture();
    ASSERT_TRUE(screen.wait_for("Select:")) << screen.capture();

    screen.type("r");
    ASSERT_TRUE(screen.wait_for("Read in reverse-order(latest first)? [Y/n]")) << screen.capture();
    screen.key("Enter");
    ASSERT_TRUE(screen.wait_for("| Welcome to the test board |")) << screen.capture();
    // The title has 25 characters and a blank on each side within the box, hence 27 dashes in the
    // border.
    EXPECT_TRUE(screen.wait_for("." + std::string(27, '-') + ".")) << screen.capture();
    EXPECT_TRUE(screen.wait_for("By  The Sysop")) << screen.capture();
    EXPECT_TRUE(screen.wait_for("First line of the welcome.")) << screen.capture();
    ASSERT_TRUE(screen.wait_for("[ENTER] for Next")) << screen.capture();
    // The prompt has been waited for just above, so the missing choice is not merely one that has
    // yet to be drawn.
    EXPECT_EQ(screen.capture().find("[K]ill"), std::string::npos)
        << "a caller who is neither sysop nor author may not kill";
    screen.key("Enter");
    ASSERT_TRUE(screen.wait_for("Press a key to continue.")) << screen.capture();
    screen.type("x");
    ASSERT_TRUE(screen.wait_for("Select:")) << screen.capture();

    screen.type("e");
    ASSERT_TRUE(screen.wait_for("Please enter a title for your bulletin:")) << screen.capture();
    screen.type("Hello from telnet");
    ASSERT_TRUE(screen.wait_for(" Hello from telnet")) << screen.capture();
    // One copy is the door's echo. Two would mean that the telnet client had not been told to stop
    // echoing by itself.
    EXPECT_EQ(count_of("Hello from telnet", screen.capture()), 1)
        << "the door echoes; the client must not echo as well\n"
        << screen.capture();
    screen.key("Enter");
    ASSERT_TRUE(screen.wait_for("Type in your bulletin now.")) << screen.capture();
    screen.type("Typed over a real telnet client.");
    screen.key("Enter");
    // The first Enter ends the line of text; the second, on an empty line, ends the text and
    // brings up the save prompt.
    screen.key("Enter");
    ASSERT_TRUE(screen.wait_for("[S]ave")) << screen.capture();
    screen.type("s");
    ASSERT_TRUE(screen.wait_for("Select:")) << screen.capture();

    screen.type("r");
    ASSERT_TRUE(screen.wait_for("[Y/n]")) << screen.capture();
    screen.key("Enter");
    // Latest first is the default answer, so the bulletin just saved comes before the sysop's.
    ASSERT_TRUE(screen.wait_for("| Hello from telnet |")) << screen.capture();
    EXPECT_TRUE(screen.wait_for("By  Ann Caller")) << screen.capture();
    EXPECT_TRUE(screen.wait_for("Typed over a real telnet client.")) << screen.capture();
    EXPECT_TRUE(screen.wait_for("[K]ill")) << "the author may kill their own bulletin";

    // Hang up: the client's escape character, then close.
    screen.key("C-]");
    ASSERT_TRUE(screen.wait_for("telnet>")) << screen.capture();
    // This closes the connection from the client's side while the door still waits at its prompt,
    // so the door meets a lost caller and not a quit.
    screen.type("close");
    screen.key("Enter");
    // The host must end by itself after this visit, with code 0, and report that the door also
    // ended normally despite the hangup.
    EXPECT_EQ(host.wait_exit(kScreenTimeoutMs), 0) << host.screen;
    EXPECT_NE(host.screen.find("the door ended with exit code 0"), std::string::npos)
        << host.screen;
}

}  // namespace

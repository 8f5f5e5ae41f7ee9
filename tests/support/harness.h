// End-to-end harness: runs the real programs of the suite in a scratch
// directory, as a local user on a pseudo-terminal or as a caller on a socket
// handed to the program as a descriptor, and collects what they write.
// Invariants: no call blocks past its timeout, a program that died never
// makes a wait hang, and every child is killed and reaped by its Proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kovtest {

// A scratch directory holding copies of the programs. The programs look for
// their files beside their own executable, so each test gets its own copies.
struct TestDir {
    TestDir();   // mkdtemp under $TMPDIR or /tmp; copies kovp, kov_addp, kovdelp,
                 // kovchk, kovhost (each if present) from KOV_BIN_DIR, executable
    ~TestDir();  // removes the directory and everything in it
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    std::string path;  // absolute path of the directory

    std::string file(const std::string& name) const;  // path + "/" + name
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;  // whole file, "" if missing
    bool exists(const std::string& name) const;
    std::string program(const std::string& name) const;  // path of the copy, e.g. "kovp"
};

// How the program meets the outside world.
//   Pipes:      stdin a pipe, stdout+stderr a pipe.
//   Pty:        stdin/stdout/stderr the slave of a raw pseudo-terminal, which is
//               also the controlling terminal (the local console).
//   SocketPair: the caller's line is one end of socketpair(AF_UNIX) at line_fd;
//               stdin a pipe (local keyboard), stdout+stderr a pipe.
//   Tcp:        as SocketPair, but the line is an accepted TCP socket on 127.0.0.1.
enum class Mode { Pipes, Pty, SocketPair, Tcp };

struct RunOptions {
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program's full path
    Mode mode = Mode::Pipes;
    int line_fd = 3;               // SocketPair/Tcp: descriptor number the program's end gets
    long long fake_time = -1;      // >= 0: preload faketime with KOVTEST_TIME=<value>; each
                                   // process's clock starts there when it loads (children too)
    double clock_speed = 1.0;      // KOVTEST_SPEED (0 = frozen, 60 = a minute per second)
    std::vector<std::string> env;  // extra "NAME=value" (TZ=UTC is always set)
    std::string cwd;               // working directory; default: directory of the program
    std::string stdin_data;        // Pipes: written to stdin, then stdin closed (when empty
                                   // and keep_stdin_open, stdin stays open for send())
    bool keep_stdin_open = true;   // SocketPair/Tcp: stdin is a pipe we keep open (local keys)
    int rows = 24, cols = 80;      // Pty window size
};

// One running program.
struct Proc {
    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc();  // kills a program still running and reaps it

    bool start(const std::string& program_path, const RunOptions& opt);  // fork/exec

    // To the caller's line (SocketPair/Tcp: our socket end; Pty: the pty
    // master = local keyboard; Pipes: stdin).
    void send(const std::string& bytes);
    void send_local(const std::string& bytes);  // to the program's stdin (keyboard), any mode
    void close_local();                         // close stdin (end of local input; Pty:
                                                // nothing, the master is the line)

    bool wait_line(const std::string& text, int timeout_ms = 5000);    // until `line` has text
    bool wait_screen(const std::string& text, int timeout_ms = 5000);  // until `screen` has it
    // Until `screen` has the text at or after `*from`; then `*from` is just past it, so a
    // sequence of waits never matches an earlier copy of its text.
    bool wait_screen_after(const std::string& text, size_t* from, int timeout_ms = 5000);
    void settle(int quiet_ms = 200);  // pump output until nothing arrives for quiet_ms
                                      // (gives up after 10 s of steady output)

    std::string line;    // every byte received on the caller's line so far (Pty: same as screen)
    std::string screen;  // every byte the program wrote to stdout+stderr (Pty: the pty master)

    void hangup();                          // close our end of the line (carrier loss)
    int wait_exit(int timeout_ms = 10000);  // exit code; 128+signal if killed; -1 on timeout
                                            // (the program is then killed)
    void kill_now(int sig = 9);
    bool running() const;  // started, not yet reaped
    pid_t pid = -1;

    // Implementation state.
    Mode mode = Mode::Pipes;
    int line_ours = -1;    // our end of the caller's line (Pty: the master)
    int stdin_ours = -1;   // write end of the program's stdin pipe (Pty: -1, keys go to master)
    int screen_ours = -1;  // read end of the stdout+stderr pipe (Pty: -1, read via master)
    int exit_code = -1;    // once reaped
    bool reaped = false;
    bool line_eof = false;    // the program's end of the line is closed
    bool screen_eof = false;  // the program's stdout+stderr are closed

    // Reads whatever is available on the output descriptors, waiting up to
    // wait_ms for the first byte. Returns true if anything arrived.
    bool pump(int wait_ms);
};

struct Result {
    int exit_code;
    std::string out;  // stdout+stderr
};
// Runs a program to its end (Pipes or Pty; other modes run with the line
// left silent). exit_code -1 on timeout.
Result run(const std::string& program_path, const RunOptions& opt, int timeout_ms = 30000);

// The bytes with \r \n \033 and non-printables escaped, for readable
// assertion messages.
std::string visible(const std::string& bytes);

}  // namespace kovtest

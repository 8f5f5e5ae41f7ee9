// End-to-end harness: scratch directories with copies of the programs, and
// a child process wired to pipes, a raw pseudo-terminal, a socketpair or a
// loopback TCP connection.
// Invariants: our descriptors are non-blocking and every wait is bounded by
// poll timeouts; the child gets exactly 0, 1, 2 and (socket modes) line_fd,
// runs in its own process group, and is killed with that group and reaped
// by ~Proc at the latest.
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kovtest {
namespace {

constexpr const char* kProgramNames[] = {"kovp", "kov_addp", "kovdelp", "kovchk", "kovhost"};
constexpr int kReadChunk = 4096;
constexpr int kPollSliceMs = 20;        // how often waits look at the child's state
constexpr int kDrainLimitMs = 2000;     // reading a gone program's output to its end
constexpr int kSendTimeoutMs = 10000;   // a program that reads nothing cannot stall a send
constexpr int kSettleLimitMs = 10000;   // settle() against a program that never goes quiet
constexpr int kChildSetupFailed = 127;  // exit code when the child cannot be set up or exec'd
constexpr int kSignalExitBase = 128;
constexpr int kFirstSpareFd = 64;  // child: descriptors are parked above this first
constexpr unsigned kCloseFallbackLimit = 4096;

// A test process must survive writing to a program that hung up.
struct IgnoreSigpipe {
    IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == bytes.size();
}

bool read_file(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// ---- environment ------------------------------------------------------

std::string env_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// Sets NAME=value, replacing an earlier entry of the same name.
void env_set(std::vector<std::string>& env, const std::string& entry) {
    std::string name = env_name(entry);
    for (auto& e : env) {
        if (env_name(e) == name) {
            e = entry;
            return;
        }
    }
    env.push_back(entry);
}

std::string env_get(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
        if (env_name(e) == name && e.size() > name.size()) return e.substr(name.size() + 1);
    }
    return "";
}

void add_fake_clock(std::vector<std::string>& env, const RunOptions& opt) {
    std::string preload = KOV_FAKETIME_LIB;
    std::string old_preload = env_get(env, "LD_PRELOAD");
    if (!old_preload.empty()) preload += ":" + old_preload;
    env_set(env, "LD_PRELOAD=" + preload);
    env_set(env, "KOVTEST_TIME=" + std::to_string(opt.fake_time));
    char speed[64];
    snprintf(speed, sizeof speed, "%.17g", opt.clock_speed);
    env_set(env, std::string("KOVTEST_SPEED=") + speed);
    // The shim is preloaded ahead of the sanitizer runtime; tell it that is fine.
    std::string asan = env_get(env, "ASAN_OPTIONS");
    env_set(env, "ASAN_OPTIONS=" + (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0");
}

std::vector<std::string> child_environment(const RunOptions& opt) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_set(env, *e);
    env_set(env, "TZ=UTC");
    if (opt.fake_time >= 0) add_fake_clock(env, opt);
    for (const auto& e : opt.env) env_set(env, e);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// ---- descriptors handed to the child ----------------------------------

// What the child gets: -1 = nothing at that slot.
struct ChildFds {
    int in = -1, out = -1, err = -1;
    int line = -1;        // the program's end of the caller's line
    int line_target = 3;  // the descriptor number it gets
    int pty_slave = -1;   // Pty: becomes the controlling terminal
};

void close_all_except(int keep) {
    // Everything from 3 up, except `keep`, must not leak into the program.
    unsigned k = keep >= 3 ? static_cast<unsigned>(keep) : 2;
    if (k > 3 && syscall(SYS_close_range, 3u, k - 1, 0u) != 0) {
        for (unsigned fd = 3; fd < k; ++fd) close(static_cast<int>(fd));
    }
    if (syscall(SYS_close_range, k + 1, ~0u, 0u) != 0) {
        for (unsigned fd = k + 1; fd < kCloseFallbackLimit; ++fd) close(static_cast<int>(fd));
    }
}

// Parks a descriptor above every target slot so the dup2s cannot clobber it.
int park(int fd, int above) {
    if (fd < 0) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, above);
}

[[noreturn]] void child_fail() {
    _exit(kChildSetupFailed);
}

void child_place(int parked, int target) {
    if (parked >= 0 && dup2(parked, target) < 0) child_fail();
}

// Runs in the child between fork and exec.
[[noreturn]] void child_exec(const ChildFds& fds, const std::string& cwd, char* const argv[],
                             char* const envp[]) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (fds.pty_slave >= 0) {
        if (setsid() < 0 || ioctl(fds.pty_slave, TIOCSCTTY, 0) < 0) child_fail();
    } else {
        setpgid(0, 0);
    }
    int above = kFirstSpareFd > fds.line_target ? kFirstSpareFd : fds.line_target + 1;
    int in = park(fds.in, above), out = park(fds.out, above), err = park(fds.err, above);
    int line = park(fds.line, above);
    child_place(in, 0);
    child_place(out, 1);
    child_place(err, 2);
    child_place(line, fds.line_target);
    close_all_except(fds.line >= 0 ? fds.line_target : -1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) child_fail();
    execve(argv[0], argv, envp);
    child_fail();
}

bool open_pty(const RunOptions& opt, int& master, int& slave) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(opt.rows);
    ws.ws_col = static_cast<unsigned short>(opt.cols);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return false;
    // Raw before exec: output arrives exactly as written, input is not edited.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
}

bool open_pipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC) == 0;
}

bool open_tcp_pair(int& ours, int& theirs) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) {
        ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = ours >= 0 && connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (ok) {
        theirs = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ok = theirs >= 0;
    }
    close(listener);
    if (!ok) {
        close_fd(ours);
        close_fd(theirs);
        return false;
    }
    int one = 1;
    setsockopt(ours, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(theirs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool open_line(Mode mode, int& ours, int& theirs) {
    if (mode == Mode::Tcp) return open_tcp_pair(ours, theirs);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    ours = sv[0];
    theirs = sv[1];
    return true;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
    return -1;
}

char hex_digit(unsigned v) {
    return "0123456789abcdef"[v & 0xF];
}

}  // namespace

// ---- TestDir ------------------------------------------------------------

TestDir::TestDir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        fprintf(stderr, "kovtest: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
        abort();
    }
    path = buf.data();
    for (const char* name : kProgramNames) {
        std::string bytes;
        if (read_file(std::string(KOV_BIN_DIR) + "/" + name, bytes))
            write_file(program(name), bytes, 0755);
    }
}

TestDir::~TestDir() {
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TestDir::file(const std::string& name) const {
    return path + "/" + name;
}

void TestDir::write(const std::string& name, const std::string& bytes) const {
    if (!write_file(file(name), bytes, 0644))
        fprintf(stderr, "kovtest: cannot write %s: %s\n", file(name).c_str(), strerror(errno));
}

std::string TestDir::read(const std::string& name) const {
    std::string out;
    read_file(file(name), out);
    return out;
}

bool TestDir::exists(const std::string& name) const {
    struct stat st {};
    return lstat(file(name).c_str(), &st) == 0;
}

std::string TestDir::program(const std::string& name) const {
    return file(name);
}

// ---- Proc ---------------------------------------------------------------

bool Proc::start(const std::string& program_path, const RunOptions& opt) {
    if (pid > 0) return false;
    mode = opt.mode;
    ChildFds child;
    child.line_target = opt.line_fd;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    bool ok = true;
    if (mode == Mode::Pty) {
        ok = open_pty(opt, line_ours, child.pty_slave);
        child.in = child.out = child.err = child.pty_slave;
    } else {
        ok = open_pipe(in_pipe) && open_pipe(out_pipe);
        child.in = in_pipe[0];
        child.out = child.err = out_pipe[1];
        stdin_ours = in_pipe[1];
        screen_ours = out_pipe[0];
        if (ok && (mode == Mode::SocketPair || mode == Mode::Tcp))
            ok = open_line(mode, line_ours, child.line);
    }

    std::vector<std::string> args_s;
    args_s.push_back(program_path);
    args_s.insert(args_s.end(), opt.args.begin(), opt.args.end());
    std::vector<std::string> env_s = child_environment(opt);
    std::vector<char*> argv = c_strings(args_s), envp = c_strings(env_s);
    std::string cwd = opt.cwd.empty() ? dir_of(program_path) : opt.cwd;

    if (ok) {
        pid = fork();
        if (pid == 0) child_exec(child, cwd, argv.data(), envp.data());
        ok = pid > 0;
    }
    // Only the child keeps its ends: our copies would hide end-of-file.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(child.line);
    close_fd(child.pty_slave);
    line_eof = screen_eof = false;
    reaped = false;
    exit_code = -1;
    if (!ok) {
        pid = -1;
        close_fd(line_ours);
        close_fd(stdin_ours);
        close_fd(screen_ours);
        return false;
    }
    for (int fd : {line_ours, stdin_ours, screen_ours})
        if (fd >= 0) set_nonblocking(fd);

    if (mode == Mode::Pipes) {
        if (!opt.stdin_data.empty()) send_local(opt.stdin_data);
        if (!opt.stdin_data.empty() || !opt.keep_stdin_open) close_local();
    } else if (mode != Mode::Pty && !opt.keep_stdin_open) {
        close_local();
    }
    return true;
}

namespace {

// Writes all bytes to a non-blocking descriptor, pumping the program's
// output meanwhile so that neither side can wait on the other forever.
void send_all(Proc& p, int fd, const std::string& bytes) {
    size_t done = 0;
    long long deadline = monotonic_ms() + kSendTimeoutMs;
    while (fd >= 0 && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;  // EPIPE and the like: the program is gone
        if (monotonic_ms() > deadline) return;
        pollfd pfd{fd, POLLOUT, 0};
        p.pump(0);
        poll(&pfd, 1, kPollSliceMs);
    }
}

}  // namespace

void Proc::send(const std::string& bytes) {
    send_all(*this, mode == Mode::Pipes ? stdin_ours : line_ours, bytes);
}

void Proc::send_local(const std::string& bytes) {
    send_all(*this, mode == Mode::Pty ? line_ours : stdin_ours, bytes);
}

void Proc::close_local() {
    close_fd(stdin_ours);
}

bool Proc::pump(int wait_ms) {
    pollfd pfds[2];
    bool* eofs[2];
    std::string* sinks[2];
    int n = 0;
    if (mode == Mode::Pty) {
        if (line_ours >= 0 && !screen_eof) {
            pfds[n] = {line_ours, POLLIN, 0};
            eofs[n] = &screen_eof;
            sinks[n++] = &screen;
        }
    } else {
        if (screen_ours >= 0 && !screen_eof) {
            pfds[n] = {screen_ours, POLLIN, 0};
            eofs[n] = &screen_eof;
            sinks[n++] = &screen;
        }
        if (line_ours >= 0 && !line_eof) {
            pfds[n] = {line_ours, POLLIN, 0};
            eofs[n] = &line_eof;
            sinks[n++] = &line;
        }
    }
    if (n == 0) return false;
    if (poll(pfds, static_cast<nfds_t>(n), wait_ms) <= 0) return false;
    bool got = false;
    char buf[kReadChunk];
    for (int i = 0; i < n; ++i) {
        if (pfds[i].revents == 0) continue;
        for (;;) {
            ssize_t r = read(pfds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
                if (mode == Mode::Pty || mode == Mode::Pipes)
                    line.append(buf, static_cast<size_t>(r));
                got = true;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            // EIO from a pty master whose slave side is gone is its end-of-file.
            if (r == 0 || errno != EAGAIN) *eofs[i] = true;
            break;
        }
    }
    return got;
}

bool Proc::running() const {
    return pid > 0 && !reaped;
}

namespace {

// The exit is first looked at with WNOWAIT: while the child is a zombie its number is still
// ours, so its process group's leftovers are killed then.  Once it is reaped the number is
// free, and on a busy machine (pid_max 32768, a suite forking thousands of programs) it is
// soon handed to another test's program, which is often a group leader: a kill(-pid) after
// the reap could end that test's host, door or tmux server.
bool try_reap(Proc& p, int flags) {
    if (p.pid <= 0 || p.reaped) return p.reaped;
    siginfo_t info{};
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT | flags);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        p.reaped = true;  // not ours to wait for any more
        return true;
    }
    if (info.si_pid != p.pid) return false;  // WNOHANG: still running
    kill(-p.pid, SIGKILL);                   // leftovers of its process group, if any
    int status = 0;
    pid_t got;
    do {
        got = waitpid(p.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    p.reaped = true;
    p.exit_code = got == p.pid ? decode_status(status) : -1;
    return true;
}

// 1 while one of our ends of the program's output has not reported its end of file.
bool output_open(const Proc& p) {
    if (p.mode == Mode::Pty) return p.line_ours >= 0 && !p.screen_eof;
    return (p.screen_ours >= 0 && !p.screen_eof) || (p.line_ours >= 0 && !p.line_eof);
}

// After the program is gone, everything it wrote is read: up to the end of file of each of
// our ends, not up to the first poll that finds nothing, since a pseudo-terminal hands the
// writer's last bytes to its master a moment after the writer has exited (more so on a
// loaded machine).  Bounded, for an end that some child of the program still holds.
void drain(Proc& p) {
    long long limit = monotonic_ms() + kDrainLimitMs;
    for (;;) {
        if (p.pump(0)) continue;
        if (!output_open(p) || monotonic_ms() >= limit) return;
        p.pump(kPollSliceMs);
    }
}

// Pumps until `have` holds `text` at or after `from`, the program is gone, or time runs out.
bool wait_for(Proc& p, const std::string& have, const std::string& text, int timeout_ms,
              size_t from = 0) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        if (have.find(text, from) != std::string::npos) return true;
        if (try_reap(p, WNOHANG) || p.pid <= 0) {
            drain(p);
            return have.find(text, from) != std::string::npos;
        }
        long long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        p.pump(static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
    }
}

}  // namespace

bool Proc::wait_line(const std::string& text, int timeout_ms) {
    return wait_for(*this, line, text, timeout_ms);
}

bool Proc::wait_screen(const std::string& text, int timeout_ms) {
    return wait_for(*this, screen, text, timeout_ms);
}

bool Proc::wait_screen_after(const std::string& text, size_t* from, int timeout_ms) {
    if (!wait_for(*this, screen, text, timeout_ms, *from)) return false;
    *from = screen.find(text, *from) + text.size();
    return true;
}

void Proc::settle(int quiet_ms) {
    long long limit = monotonic_ms() + kSettleLimitMs;
    while (pump(quiet_ms) && monotonic_ms() < limit) {
    }
}

void Proc::hangup() {
    if (mode == Mode::Pipes) {
        close_fd(stdin_ours);
        return;
    }
    close_fd(line_ours);
    line_eof = true;
    if (mode == Mode::Pty) screen_eof = true;
}

int Proc::wait_exit(int timeout_ms) {
    if (pid <= 0) return -1;
    long long deadline = monotonic_ms() + timeout_ms;
    while (!try_reap(*this, WNOHANG)) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) {
            kill_now(SIGKILL);
            try_reap(*this, 0);
            drain(*this);
            return -1;
        }
        // Keep reading, or a program blocked on a full pipe would never finish.
        if (!pump(static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs))) usleep(1000);
    }
    drain(*this);
    return exit_code;
}

void Proc::kill_now(int sig) {
    if (!running()) return;
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

Proc::~Proc() {
    if (pid > 0) {
        if (!reaped) {
            kill_now(SIGKILL);
            try_reap(*this, 0);  // and the leftovers of its process group
        }
    }
    close_fd(line_ours);
    close_fd(stdin_ours);
    close_fd(screen_ours);
}

// ---- one-shot runs and messages ------------------------------------------

Result run(const std::string& program_path, const RunOptions& opt, int timeout_ms) {
    Proc p;
    if (!p.start(program_path, opt)) return {-1, ""};
    p.close_local();
    int code = p.wait_exit(timeout_ms);
    return {code, p.screen};
}

std::string visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\033':
                out += "\\e";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    out += "\\x";
                    out += hex_digit(c >> 4);
                    out += hex_digit(c);
                }
        }
    }
    return out;
}

}  // namespace kovtest

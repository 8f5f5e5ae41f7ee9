// One call on kovhost's node: the listening socket, the last-caller record,
// starting the door on the caller's socket and waiting for it to end.
// Invariants: the connection stays open in kovhost until the door has ended,
// then it is shut down, so the caller is let go exactly when the door ends;
// no descriptor of kovhost but the caller's line reaches the door.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "base/transfer.h"
#include "host/host.h"

volatile int host_stop_requested = 0;

namespace {

constexpr int kListenBacklog = 4;
constexpr int kWaitPollMs = 200;
constexpr int kArgSize = 32;

// Telnet is the door's own business: on the caller's TCP socket it offers the options that
// put a telnet client in character mode and answers the client's replies, so the host sends
// nothing of its own and the caller meets the door as behind a host that negotiates nothing.

const char kBusyMessage[] = "\r\nThis node is busy with another caller; try again later.\r\n";

void send_all(int fd, const void* bytes, size_t size) {
    const char* p = static_cast<const char*>(bytes);
    transfer_all(size, [&](size_t done) { return send(fd, p + done, size - done, MSG_NOSIGNAL); });
}

// Puts fd on descriptor target for the door, without close-on-exec.
int place_descriptor(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0);
    return dup2(fd, target) < 0 ? -1 : 0;
}

int open_null_on(int target) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return -1;
    int rc = place_descriptor(null_fd, target);
    if (null_fd != target) close(null_fd);
    return rc;
}

// In the child: the caller's socket on the door's line descriptor, the
// local keyboard and screen as the options say, default signal handling.
void set_up_door_descriptors(int conn) {
    // Move the socket out of the way of 0..2 first, so placing stdin and
    // stdout cannot close it.
    int line = fcntl(conn, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (line < 0) _exit(kExitExecFailed);
    if (host.line_fd == STDIN_FILENO) {
        if (place_descriptor(line, STDIN_FILENO) < 0 || place_descriptor(line, STDOUT_FILENO) < 0)
            _exit(kExitExecFailed);
    } else {
        if (!host.sysop_keys && open_null_on(STDIN_FILENO) < 0) _exit(kExitExecFailed);
        if (host.quiet && open_null_on(STDOUT_FILENO) < 0) _exit(kExitExecFailed);
        if (place_descriptor(line, host.line_fd) < 0) _exit(kExitExecFailed);
    }
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Ctrl-C at kovhost's terminal must reach kovhost alone, which then hangs
    // the door up so that it ends through its own exit path. A door that
    // reads the terminal has to stay in the foreground group.
    if (!host.sysop_keys) setpgid(0, 0);
}

[[noreturn]] void exec_door(int conn) {
    set_up_door_descriptors(conn);
    char port_arg[kArgSize];
    char node_arg[kArgSize];
    snprintf(port_arg, sizeof port_arg, "-P%d", host.line_fd);
    snprintf(node_arg, sizeof node_arg, "-T%d", host.node);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(host.door_path.c_str()));
    argv.push_back(port_arg);
    argv.push_back(node_arg);
    for (const std::string& a : host.door_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(host.door_path.c_str(), argv.data());
    fprintf(stderr, "kovhost: cannot run the door '%s': %s\n", host.door_path.c_str(),
            strerror(errno));
    _exit(kExitExecFailed);
}

void turn_away(int listen_fd) {
    int extra = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (extra < 0) return;
    send_all(extra, kBusyMessage, sizeof kBusyMessage - 1);
    shutdown(extra, SHUT_RDWR);
    close(extra);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kExitSignalBase + WTERMSIG(status);
    return -1;
}

// Waits for the door while turning away callers who knock meanwhile. A stop
// request ends the door as a hang-up would. Returns 1 with the door's wait
// status, or 0 when it cannot be waited for.
int wait_for_door(pid_t door, int listen_fd, int* status) {
    bool hung_up = false;
    for (;;) {
        pid_t got = waitpid(door, status, WNOHANG);
        if (got == door) return 1;
        if (got < 0 && errno != EINTR) return 0;
        if (host_stop_requested && !hung_up) {
            kill(door, SIGHUP);
            hung_up = true;
        }
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, kWaitPollMs) > 0 && (p.revents & POLLIN)) turn_away(listen_fd);
    }
}

int write_record_for_call() {
    std::string dir;
    if (!host_record_dir(&dir)) {
        host_report_missing_control_file();
        return 0;
    }
    std::string path = join_record_dir(dir, caller_record_file_name(host.node));
    if (!write_caller_record(path, host.caller)) {
        fprintf(stderr, "kovhost: cannot write the last-caller record '%s': %s\n", path.c_str(),
                strerror(errno));
        return 0;
    }
    return 1;
}

// How the door ended, as the sysop and the caller are told: an exit code of 128 or more is
// still an exit code (the door's usage error is 255), only the wait status tells a signal.
void describe_door_end(int status, char* text, size_t size) {
    if (WIFSIGNALED(status)) {
        snprintf(text, size, "was killed by signal %d", WTERMSIG(status));
    } else {
        snprintf(text, size, "ended with exit code %d", WEXITSTATUS(status));
    }
}

// The caller of a door that failed hears why the call ends instead of being dropped with no
// word; the door's own message (a usage screen, say) went to the sysop's screen.
void tell_caller_of_failure(int conn, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    char how[kArgSize * 2];
    describe_door_end(status, how, sizeof how);
    char message[kArgSize * 4];
    int n = snprintf(message, sizeof message,
                     "\r\nSorry, the board could not take your call: its door %s.\r\n"
                     "Please tell the sysop.\r\n",
                     how);
    if (n <= 0) return;
    size_t length = static_cast<size_t>(n);
    send_all(conn, message, length < sizeof message ? length : 0);
}

void report_door_end(int status) {
    char how[kArgSize * 2];
    describe_door_end(status, how, sizeof how);
    fprintf(stderr, "kovhost: node %d: the door %s\n", host.node, how);
}

int run_door_for_call(int conn, int listen_fd) {
    if (!write_record_for_call()) return -1;
    fflush(nullptr);
    pid_t door = fork();
    if (door < 0) {
        fprintf(stderr, "kovhost: cannot start the door: %s\n", strerror(errno));
        return -1;
    }
    if (door == 0) exec_door(conn);
    fprintf(stderr, "kovhost: node %d: call for %s, door started\n", host.node,
            host.caller.name.c_str());
    int status = 0;
    if (!wait_for_door(door, listen_fd, &status)) return -1;
    report_door_end(status);
    tell_caller_of_failure(conn, status);
    return exit_code_of(status);
}

}  // namespace

int host_record_dir(std::string* dir) {
    std::string door_dir = host.door_path.substr(0, host.door_path.rfind('/') + 1);
    std::string found;
    // The door itself stops without its kov.ctl, whatever -r says.
    if (!read_record_dir(door_dir + kControlFileName, &found)) return 0;
    *dir = host.record_dir_given ? host.record_dir : found;
    return 1;
}

void host_report_missing_control_file() {
    fprintf(stderr,
            "kovhost: cannot read %s beside the door %s.\n"
            "kovhost: The door reads kov.ctl, its display files and its database from its own\n"
            "kovhost: directory: give -k with the kovp of a board directory that holds them\n"
            "kovhost: (a link there to the installed kovp will do), e.g. -k /bbs/kov/kovp.\n",
            kControlFileName, host.door_path.c_str());
}

int host_listen(int port, int* bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(fd, kListenBacklog) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *bound_port = ntohs(addr.sin_port);
    return fd;
}

int host_serve_call(int conn, int listen_fd) {
    int code = run_door_for_call(conn, listen_fd);
    shutdown(conn, SHUT_RDWR);
    close(conn);
    return code;
}

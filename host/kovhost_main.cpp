// kovhost: a loopback host for trying and testing the door. It takes calls
// on 127.0.0.1 one at a time and runs the door for each; it is not a BBS.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

void request_stop(int) {
    host_stop_requested = 1;
}

void install_signal_handlers() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked accept must see the request
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void announce(int port) {
    std::string dir;
    host_record_dir(&dir);
    std::string record = join_record_dir(dir, caller_record_file_name(host.node));
    printf("kovhost: listening on 127.0.0.1:%d for node %d\n", port, host.node);
    printf("kovhost: door %s, last-caller record %s\n", host.door_path.c_str(), record.c_str());
    fflush(stdout);
}

// Takes calls until a stop is requested (or after one with --once).
int serve_calls(int listen_fd) {
    for (;;) {
        if (host_stop_requested) return kExitOk;
        int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fprintf(stderr, "kovhost: accept: %s\n", strerror(errno));
            return kExitFault;
        }
        int code = host_serve_call(conn, listen_fd);
        if (host.once) return code < 0 ? kExitFault : code;
    }
}

}  // namespace

int main(int argc, char** argv) {
    host_parse_options(argc, argv);
    std::string dir;
    if (!host_record_dir(&dir)) {
        host_report_missing_control_file();
        return kExitFault;
    }
    int port = 0;
    int listen_fd = host_listen(host.port, &port);
    if (listen_fd < 0) {
        fprintf(stderr, "kovhost: cannot listen on 127.0.0.1:%d: %s\n", host.port, strerror(errno));
        return kExitFault;
    }
    install_signal_handlers();
    announce(port);
    int code = serve_calls(listen_fd);
    close(listen_fd);
    return code;
}

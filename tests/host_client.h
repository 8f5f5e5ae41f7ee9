// A caller for the kovhost tests: a TCP client on 127.0.0.1 that collects
// everything the host sends, and a way to start kovhost and learn its port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/harness.h"

namespace hosttest {

struct Client {
    int fd = -1;
    std::string got;  // every byte received so far
    bool closed = false;

    ~Client() {
        if (fd >= 0) close(fd);
    }

    bool connect_to(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    void send_text(const std::string& bytes) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) closed = true;
    }

    // Reads what arrives within wait_ms; false when nothing did.
    bool pump(int wait_ms) {
        if (closed) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        got.append(buf, static_cast<size_t>(n));
        return true;
    }

    template <class Done>
    bool wait_until(Done done, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || closed) return done();
            pump(static_cast<int>(left));
        }
        return true;
    }

    bool wait_for(const std::string& text, int timeout_ms = 5000) {
        return wait_until([&] { return got.find(text) != std::string::npos; }, timeout_ms);
    }

    // True once the host has closed the connection.
    bool wait_closed(int timeout_ms = 5000) {
        return wait_until([&] { return closed; }, timeout_ms);
    }
};

// Starts kovhost from the scratch directory with -p 0 and the given options;
// returns the port it listens on, or -1.
inline int start_host(kovtest::TestDir& dir, kovtest::Proc& host, std::vector<std::string> args) {
    kovtest::RunOptions opt;
    opt.args = {"-p", "0"};
    opt.args.insert(opt.args.end(), args.begin(), args.end());
    opt.cwd = dir.path;
    if (!host.start(dir.program("kovhost"), opt)) return -1;
    const std::string marker = "listening on 127.0.0.1:";
    if (!host.wait_screen(marker)) return -1;
    host.wait_screen(" for node");
    return atoi(host.screen.c_str() + host.screen.find(marker) + marker.size());
}

}  // namespace hosttest

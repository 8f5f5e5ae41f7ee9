// A small board for the reading-loop tests: a scratch directory with the door, its kov.ctl,
// the two display files, a bulletin database and (for remote calls) the last-caller record,
// plus the runs of the real door in local mode (pseudo-terminal) and remote mode (the caller's
// line a socketpair on descriptor 3).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"

namespace readertest {

using kovtest::FixtureBulletin;
using kovtest::Mode;
using kovtest::Proc;
using kovtest::RunOptions;

constexpr int kLineDescriptor = 3;
constexpr int kWaitMs = 8000;
constexpr char kReadPromptStart[] = "[ENTER] for Next";
constexpr char kPressAKey[] = "Press a key to continue.";
constexpr char kColourDisplayText[] = "Nothing new, in colour";
constexpr char kPlainDisplayText[] = "Nothing new, in plain";

// One caller of a remote call, as the host's record describes it.
struct Caller {
    std::string name = "Jane Caller";
    bool colour = false;
    int screen_lines = 25;
    int minutes = 30;
};

// A bulletin titled "Bulletin-<n>", keyed by 1700000000 + n * 1000, by `author`, with
// `line_count` text lines "line <i> of <n>".
inline FixtureBulletin numbered(int n, int line_count = 1, const std::string& author = "Author") {
    FixtureBulletin b;
    b.key = std::to_string(1700000000LL + n * 1000LL);
    b.title = "Bulletin-" + std::to_string(n);
    b.author = author;
    for (int i = 1; i <= line_count; i++) {
        b.lines.push_back("line " + std::to_string(i) + " of " + std::to_string(n));
    }
    return b;
}

inline std::vector<FixtureBulletin> numbered_set(int count, int line_count = 1) {
    std::vector<FixtureBulletin> set;
    for (int n = 1; n <= count; n++) set.push_back(numbered(n, line_count));
    return set;
}

struct Board {
    kovtest::TestDir dir;
    std::string sysop = "Sys Op";

    Board() {
        write_control();
        dir.write("kov_no.gbs", std::string(kColourDisplayText) + "\r\n");
        dir.write("kov_no.bbs", std::string(kPlainDisplayText) + "\r\n");
    }

    // kov.ctl with the sysop line and five distinct colours.
    void write_control(const std::string& sysop_line = "sysop Sys Op\n") {
        dir.write("kov.ctl", sysop_line + "colour 9 14 11 7 30\n");
    }

    void bulletins(const std::vector<FixtureBulletin>& set) {
        kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), set);
    }

    kovtest::IndexEntries index() const { return kovtest::read_index(dir.file("KOV.idx")); }

    void write_caller(const Caller& c) {
        std::string record(180, '\0');
        record.replace(0, c.name.size(), c.name);
        record[110] = (char)(c.minutes & 0xFF);
        record[111] = (char)(c.minutes >> 8);
        record[138] = c.colour ? 0x20 : 0;
        record[175] = (char)c.screen_lines;
        dir.write("lastuser.bbs", record);
    }

    // The sysop on the local console (colour on, 23 lines a page).
    bool start_local(Proc& p, std::vector<std::string> extra = {}) {
        RunOptions opt;
        opt.mode = Mode::Pty;
        opt.args = {"-K"};
        opt.args.insert(opt.args.end(), extra.begin(), extra.end());
        opt.fake_time = 1800000000;
        return p.start(dir.program("kovp"), opt);
    }

    // A caller on the line at descriptor 3.
    bool start_remote(Proc& p, const Caller& c, std::vector<std::string> extra = {}) {
        write_caller(c);
        RunOptions opt;
        opt.mode = Mode::SocketPair;
        opt.line_fd = kLineDescriptor;
        opt.args = {"-P" + std::to_string(kLineDescriptor)};
        opt.args.insert(opt.args.end(), extra.begin(), extra.end());
        opt.fake_time = 1800000000;
        return p.start(dir.program("kovp"), opt);
    }
};

// How often `text` occurs in `bytes`.
inline int occurrences(const std::string& bytes, const std::string& text) {
    int n = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) {
        n++;
    }
    return n;
}

// Pumps the program's output until `text` has appeared `count` times on the caller's line.
inline bool wait_count(Proc& p, const std::string& text, int count, int timeout_ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (occurrences(p.line, text) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        p.pump(50);
    }
    return true;
}

// The last bytes of an output, readable, for failure messages.
inline std::string tail(const std::string& bytes, size_t length = 600) {
    return kovtest::visible(bytes.size() > length ? bytes.substr(bytes.size() - length) : bytes);
}

// The titles "Bulletin-<n>" in the order the caller saw them.
inline std::vector<int> titles_shown(const std::string& bytes) {
    std::vector<int> shown;
    std::regex title("Bulletin-([0-9]+)");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), title);
         it != std::sregex_iterator(); ++it) {
        shown.push_back(std::stoi((*it)[1]));
    }
    return shown;
}

// Waits for the first reading prompt, sends the rest of the caller's keys at once and waits
// for the door to end.  Returns the exit code.
inline int answer_and_finish(Proc& p, const std::string& keys, const std::string& first_wait) {
    EXPECT_TRUE(p.wait_line(first_wait, kWaitMs)) << tail(p.line);
    p.send(keys);
    return p.wait_exit(20000);
}

}  // namespace readertest

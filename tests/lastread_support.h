// The boards and calls of the "new since your last call" end-to-end tests: a board with a
// `lastread` line, a caller started on a node as the host starts one, and one call that
// reads the new bulletins from the main menu.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "store/lastread.h"
#include "tests/reader_support.h"

namespace readertest {

constexpr char kNewLine[] = " since your last call.";
constexpr char kNoNewLine[] = "No new bulletins since your last call.";
constexpr char kNewChoice[] = "[N]ew bulletins     [E]nter a bulletin";

struct LastReadBoard : Board {
    explicit LastReadBoard(const std::string& lastread_line = "lastread\n") {
        write_control("sysop Sys Op\n" + lastread_line);
    }

    // A caller on a node: the host's record for that node, the line at descriptor 3.
    bool start_on_node(Proc& p, const std::string& name, int node,
                       std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::string record(180, '\0');
        record.replace(0, name.size(), name);
        record[110] = 30;  // minutes left
        record[175] = 25;  // screen lines
        char file[32];
        snprintf(file, sizeof file, node == 0 ? "lastuser.bbs" : "lastus%02d.bbs", node);
        dir.write(file, record);
        RunOptions opt;
        opt.mode = Mode::SocketPair;
        opt.line_fd = kLineDescriptor;
        opt.args = {"-P" + std::to_string(kLineDescriptor), "-T" + std::to_string(node)};
        opt.args.insert(opt.args.end(), extra.begin(), extra.end());
        opt.fake_time = 1800000000;
        opt.env = env;
        return p.start(dir.program("kovp"), opt);
    }

    // The whole record: the place and the read keys, "key|read,read,..".
    std::string record(const std::string& name) {
        LastReadPlace got;
        if (!last_read_get_place(dir.file("KOV.lrd").c_str(), name.c_str(), &got).ok() ||
            (got.key[0] == '\0' && got.count == 0)) {
            return "(none)";
        }
        std::string text = std::string(got.key[0] ? got.key : "-") + "|";
        for (int i = 0; i < got.count; i++) text += (i ? "," : "") + std::string(got.read[i]);
        return text;
    }

    std::string place(const std::string& name, const std::string& file = "KOV.lrd") {
        char key[32] = "";
        bool got = last_read_get(dir.file(file).c_str(), name.c_str(), key, sizeof key).ok();
        return got && key[0] != '\0' ? key : "(none)";
    }
};

// What a caller's call shows: the menu line, then the titles of an N reading.
struct Call {
    std::string menu_line;
    std::vector<int> titles;
    std::string line;  // all the caller saw
};

// From the main menu: N, then `keys` at the reading prompts, the key after the run, Q.
inline Call call_and_read_new(LastReadBoard& board, const std::string& name, int node,
                              const std::string& keys) {
    Proc p;
    Call call;
    EXPECT_TRUE(board.start_on_node(p, name, node));
    EXPECT_TRUE(p.wait_line("Select: ", kWaitMs)) << tail(p.line);
    size_t none = p.line.find(kNoNewLine);
    size_t end = p.line.find(kNewLine);
    if (none != std::string::npos) {
        call.menu_line = kNoNewLine;
    } else if (end != std::string::npos) {
        size_t start = p.line.rfind("You have ", end);
        call.menu_line = p.line.substr(start, end + strlen(kNewLine) - start);
    }
    p.send("n");
    if (!keys.empty()) {
        EXPECT_TRUE(p.wait_line(kReadPromptStart, kWaitMs)) << tail(p.line);
        p.send(keys);
    }
    EXPECT_TRUE(p.wait_line(kPressAKey, kWaitMs)) << name << ": " << tail(p.line);
    p.send("\r");
    EXPECT_TRUE(wait_count(p, "Select: ", 2)) << tail(p.line);
    p.send("q");
    EXPECT_EQ(p.wait_exit(20000), 0);
    call.titles = titles_shown(p.line);
    call.line = p.line;
    return call;
}

inline std::string you_have(int n) {
    return "You have " + std::to_string(n) + (n == 1 ? " new bulletin" : " new bulletins") +
           kNewLine;
}

}  // namespace readertest

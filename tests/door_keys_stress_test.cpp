// The real kovp under many scripted callers at once, each comparing the keys the door acted
// on with the keys it sent: typed-ahead keys, the charset question's cursor-position reports
// whole, split or late, a whole report after the question, telnet commands cut across
// segments (TCP), NULs from the line, keys on the local keyboard, and busy threads beside
// them.  At the main menu every key that is no choice draws the menu again, so the menus
// drawn before Q count the keys acted on; a posting typed ahead in one piece must echo its
// title as typed.  KOV_KEYS_STRESS=<connections> runs the long version (default a short one).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

using kovtest::Mode;
using kovtest::Proc;
using kovtest::RunOptions;
using kovtest::TestDir;
using kovtest::visible;

const std::string kSelect = "Select: ";
const std::string kQuestion = "\033[6n";
const std::string kEl = "\033[K";
constexpr int kShortConnections = 32;
constexpr int kBatch = 16;

// The host's last-caller record: name at 0, minutes at 110, screen lines at 175.
std::string lastuser_record() {
    std::string r(180, '\0');
    r.replace(0, 10, "Ann Caller");
    r[110] = 60;
    r[175] = 24;
    return r;
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// One caller's script: what it sends, in pieces, and how many keys the menu must act on.
struct Script {
    Mode mode;
    std::vector<std::string> answer_pieces;  // the charset answer and typed-ahead keys
    bool late_tail = false;                  // the answer's last piece after the 1 s deadline
    std::vector<std::string> after;          // keys (and a stray report) at the menu
    std::string local;                       // keys on the local keyboard
    int redraws = 0;                         // menu keys that are no choice
    bool post = false;                       // a posting typed ahead in one piece
};

// Cuts `bytes` into pieces at random points.
void cut_into(std::mt19937* rng, const std::string& bytes, std::vector<std::string>* out) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = 1 + (*rng)() % (bytes.size() - at);
        out->push_back(bytes.substr(at, n));
        at += n;
    }
}

Script make_script(std::mt19937* rng) {
    Script s;
    s.mode = (*rng)() % 2 ? Mode::Tcp : Mode::SocketPair;
    std::string answer = "\033[5;1R\033[5;2R";
    std::string typed;
    // Keys that draw the menu again, typed ahead while the question is answered.
    const char* keys[] = {"x", "?", "1", "[", " ", "\033[A", "\033OP", "\r\n", "\033[15~"};
    int ahead = (*rng)() % 4;
    for (int i = 0; i < ahead; i++) {
        typed += keys[(*rng)() % 9];
        s.redraws++;
    }
    if (s.mode == Mode::Tcp) {
        answer = "\xff\xfd\x01" + answer.substr(0, 6) + "\xff\xfb\x1f" + answer.substr(6);
    } else if ((*rng)() % 2) {
        typed += std::string("\r\0", 2);  // CR NUL: one Enter
        s.redraws++;
    }
    cut_into(rng, answer + typed, &s.answer_pieces);
    s.late_tail = (*rng)() % 5 == 0 && s.answer_pieces.size() > 1;
    int more = (*rng)() % 4;
    for (int i = 0; i < more; i++) {
        s.after.push_back(keys[(*rng)() % 9]);
        s.redraws++;
    }
    if ((*rng)() % 3 == 0) s.after.push_back("\033[5;3R");  // a report after the question
    if ((*rng)() % 3 == 0) {
        s.local = (*rng)() % 2 ? "z" : "\033[B";  // a local key, or a local Down arrow
        s.redraws++;
    }
    s.post = (*rng)() % 4 == 0;
    return s;
}

class KeysStress : public ::testing::Test {
   protected:
    TestDir dir;
    void SetUp() override {
        dir.write("kov.ctl", "sysop The Sysop\nlastuser_path rec\ncharset auto\n");
        dir.write("kov_no.bbs", "Nothing here.\r\n");
        dir.write("kov_no.gbs", "Nothing here.\r\n");
        mkdir(dir.file("rec").c_str(), 0755);
        dir.write("rec/lastuser.bbs", lastuser_record());
    }
};

// Runs one caller to its end; "" when every key acted on was one it sent, else what went wrong.
std::string play(Proc* door, const Script& s) {
    if (!door->wait_line(kQuestion + "\xC3\xA9" + kQuestion)) return "no charset question";
    for (size_t i = 0; i < s.answer_pieces.size(); i++) {
        if (s.late_tail && i + 1 == s.answer_pieces.size()) {
            door->pump(1200);  // the tail after the question's deadline
        } else if (i > 0) {
            door->pump(static_cast<int>(i % 3));
        }
        door->send(s.answer_pieces[i]);
    }
    if (!s.local.empty()) door->send_local(s.local);
    for (const std::string& keys : s.after) door->send(keys);
    size_t menus = static_cast<size_t>(1 + s.redraws);
    for (int waited = 0; count_of(door->line, kSelect) < menus && waited < 8000; waited += 20) {
        door->pump(20);
    }
    door->pump(150);  // anything more that comes is a key nobody typed
    size_t drawn = count_of(door->line, kSelect);
    if (drawn != menus) {
        return "menus drawn " + std::to_string(drawn) + ", keys sent " + std::to_string(menus - 1);
    }
    if (s.post) {
        door->send("eTitle here\rline one\r\rs");
        if (!door->wait_line("Saving your bulletin", 8000)) return "the posting was not saved";
        if (door->line.find("," + kEl + "\r\n Title here" + kEl + "\r\n") == std::string::npos) {
            return "the title was not echoed as typed";
        }
        // The editor's menu once, the main menu again once.
        for (int waited = 0; count_of(door->line, kSelect) < menus + 2 && waited < 8000;
             waited += 20) {
            door->pump(20);
        }
        if (count_of(door->line, kSelect) != menus + 2) return "menus around the posting";
    }
    door->send("q");
    int code = door->wait_exit(10000);
    return code == 0 ? "" : "exit code " + std::to_string(code);
}

TEST_F(KeysStress, EveryCallerIsActedOnForTheKeysItSentAndNoOthers) {
    const char* env = getenv("KOV_KEYS_STRESS");
    int connections = env != nullptr ? atoi(env) : kShortConnections;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 rng(seed);
    // CPU load beside the doors: one busy thread per two processors.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    unsigned busy = std::thread::hardware_concurrency() / 2;
    for (unsigned i = 0; i < busy; i++) {
        load.emplace_back([&stop] {
            volatile unsigned long spin = 0;
            while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }
    int failures = 0;
    for (int done = 0; done < connections && failures < 5; done += kBatch) {
        int n = std::min(kBatch, connections - done);
        std::vector<Script> scripts;
        std::vector<std::unique_ptr<Proc>> doors;
        for (int i = 0; i < n; i++) {
            scripts.push_back(make_script(&rng));
            doors.push_back(std::make_unique<Proc>());
            RunOptions opt;
            opt.args = {"-P3"};
            opt.mode = scripts.back().mode;
            ASSERT_TRUE(doors.back()->start(dir.program("kovp"), opt));
        }
        for (int i = 0; i < n; i++) {
            std::string fault =
                play(doors[static_cast<size_t>(i)].get(), scripts[static_cast<size_t>(i)]);
            if (fault.empty()) continue;
            failures++;
            ADD_FAILURE() << "seed " << seed << ", caller " << done + i << ": " << fault << "\n"
                          << visible(doors[static_cast<size_t>(i)]->line);
        }
    }
    stop = true;
    for (std::thread& t : load) t.join();
}

}  // namespace

// The real kovp under many scripted callers at once, each comparing the keys the door acted
// on with the keys it sent: typed-ahead keys, the charset question's cursor-position reports
// whole, split or late, a whole report after the question, telnet commands cut across
// segments (TCP), NULs from the line, keys on the local keyboard, and busy threads beside
// them.  At the main menu every key that is no choice draws the menu again, so the menus
// drawn before Q count the keys acted on; a posting typed ahead in one piece must echo its
// title as typed.  KOV_KEYS_STRESS=<connections> runs the long version (default a short one).
// Each caller is played in its own thread, so every door's question is answered at once.  The
// door's own rules are timed (the rest of a sequence is waited for 250 ms, the question for
// 1 s, a half-read answer up to 3 s): a caller whose pieces could not be sent within the
// moments its expectations rest on (a loaded machine stalled this thread) proves nothing
// either way, and is played again with a fresh door, a few times at most.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr int kAttempts = 4;  // plays of a caller whose timing proved nothing
// The door's moments (door/terminal.h, door/charset_probe.h) and the harness's margin below
// each: pieces meant to be one sequence must be sent within the sequence's grace, a head of
// the answer within the question's wait, its late tail within the read-on of a half answer.
constexpr long long kSequenceGraceMs = 250;
constexpr long long kQuestionWaitMs = 1000;
constexpr long long kHalfAnswerMs = 3000;
constexpr long long kMarginMs = 50;
constexpr long long kLateTailMs = 1200;  // after the question's wait, inside the read-on
constexpr int kMenusWaitMs = 20000;      // a loaded machine draws slowly, never wrongly

// The host's last-caller record: name at 0, minutes at 110, screen lines at 175.
std::string lastuser_record() {
    std::string r(180, '\0');
    r.replace(0, 10, "Ann Caller");
    r[110] = 60;
    r[175] = 24;
    return r;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(long long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
    size_t late = 0;                         // >0: this piece, inside the answer, comes late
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
    // A late tail starts inside the answer, so that the question is still reading a half
    // answer when it comes; cut among the typed keys, it would be keys split by a pause.
    if ((*rng)() % 5 == 0) {
        size_t cut = 1 + (*rng)() % (answer.size() - 1);
        cut_into(rng, answer.substr(0, cut), &s.answer_pieces);
        s.late = s.answer_pieces.size();
        cut_into(rng, answer.substr(cut) + typed, &s.answer_pieces);
    } else {
        cut_into(rng, answer + typed, &s.answer_pieces);
    }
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

// What one play of a caller showed: nothing wrong, a fault, or nothing either way (its pieces
// were not sent within the moments its expectations rest on).
struct Outcome {
    enum Kind { kSound, kFault, kUnclear } kind;
    std::string what;
};

Outcome fault(const std::string& what) {
    return {Outcome::kFault, what};
}

// Waits for the charset question; returns when it came, or -1.  `*asked_after` is a moment
// the question cannot have been written before: the last look that did not find it.
long long wait_question(Proc* door, long long* asked_after) {
    const std::string question = kQuestion + "\xC3\xA9" + kQuestion;
    long long deadline = now_ms() + kMenusWaitMs;
    while (door->line.find(question) == std::string::npos) {
        long long before = now_ms();
        if (before > deadline || !door->running()) return -1;
        door->pump(20);
        if (door->line.find(question) == std::string::npos) *asked_after = before;
    }
    return now_ms();
}

// Sends the answer's pieces; false when a piece went later than the door waits for it.
bool send_answer(Proc* door, const Script& s, long long asked_after, long long seen) {
    long long previous_start = 0;
    for (size_t i = 0; i < s.answer_pieces.size(); i++) {
        if (i == s.late && i > 0) {
            // The head must have come within the question's wait, the tail within the read-on.
            if (now_ms() >= asked_after + kQuestionWaitMs - kMarginMs) return false;
            sleep_ms(seen + kLateTailMs - now_ms());
        } else if (i > 0) {
            sleep_ms(static_cast<long long>(i % 3));
        }
        long long start = now_ms();
        door->send(s.answer_pieces[i]);
        long long end = now_ms();
        if (i == s.late && i > 0) {
            if (end >= asked_after + kHalfAnswerMs - kMarginMs) return false;
        } else if (i > 0 && end - previous_start >= kSequenceGraceMs - kMarginMs) {
            return false;
        }
        previous_start = start;
    }
    return true;
}

// Waits until at least `menus` main menus are drawn, then a little more: anything that comes
// then is a key nobody typed.
size_t menus_drawn(Proc* door, size_t menus) {
    long long deadline = now_ms() + kMenusWaitMs;
    while (count_of(door->line, kSelect) < menus && now_ms() < deadline && door->running()) {
        door->pump(20);
    }
    door->pump(150);
    return count_of(door->line, kSelect);
}

// Plays one caller to its end against a door just started.
Outcome play(Proc* door, const Script& s, long long started) {
    long long asked_after = started;
    long long seen = wait_question(door, &asked_after);
    if (seen < 0) return fault("no charset question");
    if (!send_answer(door, s, asked_after, seen)) return {Outcome::kUnclear, "late pieces"};
    if (!s.local.empty()) door->send_local(s.local);
    for (const std::string& keys : s.after) door->send(keys);
    size_t menus = static_cast<size_t>(1 + s.redraws);
    size_t drawn = menus_drawn(door, menus);
    if (drawn != menus) {
        return fault("menus drawn " + std::to_string(drawn) + ", keys sent " +
                     std::to_string(menus - 1));
    }
    if (s.post) {
        door->send("eTitle here\rline one\r\rs");
        if (!door->wait_line("Saving your bulletin", kMenusWaitMs)) {
            return fault("the posting was not saved");
        }
        if (door->line.find("," + kEl + "\r\n Title here" + kEl + "\r\n") == std::string::npos) {
            return fault("the title was not echoed as typed");
        }
        // The editor's menu once, the main menu again once.
        if (menus_drawn(door, menus + 2) != menus + 2) return fault("menus around the posting");
    }
    door->send("q");
    int code = door->wait_exit(kMenusWaitMs);
    return code == 0 ? Outcome{Outcome::kSound, ""} : fault("exit code " + std::to_string(code));
}

// What each piece was, for a fault's message.
std::string describe(const Script& s) {
    std::string text = s.mode == Mode::Tcp ? "tcp;" : "socketpair;";
    for (size_t i = 0; i < s.answer_pieces.size(); i++) {
        text += (i == s.late && i > 0 ? " late " : " ") + visible(s.answer_pieces[i]);
    }
    text += "; after";
    for (const std::string& keys : s.after) text += " " + visible(keys);
    if (!s.local.empty()) text += "; local " + visible(s.local);
    return text + (s.post ? "; posting" : "");
}

// Plays a caller with a fresh door until its timing proves something, a few times at most.
Outcome play_caller(const TestDir& dir, const Script& s) {
    Outcome outcome{Outcome::kUnclear, "not started"};
    for (int attempt = 0; attempt < kAttempts && outcome.kind == Outcome::kUnclear; attempt++) {
        Proc door;
        RunOptions opt;
        opt.args = {"-P3"};
        opt.mode = s.mode;
        long long started = now_ms();
        if (!door.start(dir.program("kovp"), opt)) return fault("the door did not start");
        outcome = play(&door, s, started);
        if (outcome.kind == Outcome::kFault) {
            outcome.what += " (" + describe(s) + ")\n" + visible(door.line);
        }
    }
    return outcome;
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
    int unclear = 0;
    for (int done = 0; done < connections && failures < 5; done += kBatch) {
        int n = std::min(kBatch, connections - done);
        std::vector<Script> scripts;
        for (int i = 0; i < n; i++) scripts.push_back(make_script(&rng));
        std::vector<Outcome> outcomes(static_cast<size_t>(n));
        std::vector<std::thread> callers;
        for (size_t i = 0; i < scripts.size(); i++) {
            callers.emplace_back(
                [this, &scripts, &outcomes, i] { outcomes[i] = play_caller(dir, scripts[i]); });
        }
        for (std::thread& t : callers) t.join();
        for (size_t i = 0; i < outcomes.size(); i++) {
            if (outcomes[i].kind == Outcome::kUnclear) unclear++;
            if (outcomes[i].kind != Outcome::kFault) continue;
            failures++;
            ADD_FAILURE() << "seed " << seed << ", caller " << done + static_cast<int>(i) << ": "
                          << outcomes[i].what;
        }
    }
    // Callers the machine never let send in time were no test of the door; say how many.
    if (unclear > 0) printf("%d of %d callers never sent in time\n", unclear, connections);
    stop = true;
    for (std::thread& t : load) t.join();
}

}  // namespace

// Several nodes on one database at once, all real programs: doors posting bulletins (local
// mode, scripted keys), readers walking newest and oldest first and killing as they go, an
// import run, kovdelp -K and two kovdelp -P started while the others work.  One loop drives
// every process by what it has shown so far, so the test waits for progress, never for time.
//
// Afterwards: every bulletin whose save completed and that nobody deleted is in the index
// exactly once and reads back whole; nothing deleted is there; no reading showed a bulletin
// twice; kovchk finds no fault; every process ended with 0 before the deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store/layout.h"
#include "tests/reader_support.h"

namespace {

using kovtest::FixtureBulletin;
using kovtest::Mode;
using kovtest::Proc;
using kovtest::RunOptions;
using readertest::Board;

constexpr long long kNow = 1800000000;             // the programs' clock starts here and runs
constexpr long long kSeedBase = kNow - 90000;      // a day old: kept by -K30
constexpr long long kOldBase = kNow - 90 * 86400;  // three months old: deleted by -K30
constexpr int kSeeds = 25;
constexpr int kOlds = 10;
constexpr int kPosters = 3;
constexpr int kPostsEach = 3;
constexpr int kImports = 12;
constexpr int kDeadlineMs = 45000;  // the whole run; it normally takes a few seconds
constexpr int kExitWaitMs = 5000;

constexpr char kMainMenuEnd[] = "]uit";
constexpr char kTitlePrompt[] = "Please enter a title for your bulletin:";
constexpr char kReadPrompt[] = "[ENTER] for Next";
constexpr char kSure[] = "Sure? [y/N]";
constexpr char kPressAKey[] = "Press a key to continue.";
constexpr char kOrderQuestion[] = "[Y/n]";
constexpr size_t kMinReadings = 2;  // each reader reads at least this often, and on while
                                    // the writers are busy

std::vector<std::string> two_lines(const std::string& stem) {
    return {stem + " line 1", stem + " line 2"};
}

// The text lines each title must read back with.
std::vector<std::string> lines_of(const std::string& title) {
    std::string stem = title;
    for (char& c : stem) {
        if (c == '-') c = ' ';
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    return two_lines(stem);
}

FixtureBulletin titled(const std::string& title, long long key) {
    FixtureBulletin b;
    b.key = std::to_string(key);
    b.title = title;
    b.lines = lines_of(title);
    return b;
}

std::string seed(int n) {
    return "Seed-" + std::to_string(n);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The titles in a stretch of output, in order: a kind, a dash and digits, and for posts a
// second dash and digits.  Text lines are lower case, so they never match.
std::vector<std::string> titles_in(const std::string& text) {
    std::vector<std::pair<size_t, std::string>> found;
    for (const char* kind : {"Seed-", "Old-", "Post-", "Imp-"}) {
        for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
            size_t digits = at + strlen(kind);
            size_t end = digits;
            while (end < text.size() &&
                   (is_digit(text[end]) || (text[end] == '-' && end > digits &&
                                            end + 1 < text.size() && is_digit(text[end + 1])))) {
                end++;
            }
            if (end > digits) found.push_back({at, text.substr(at, end - at)});
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> titles;
    for (const auto& f : found) titles.push_back(f.second);
    return titles;
}

// One process of the run and how far it has got.
struct Actor {
    std::string name;
    Proc proc;
    size_t mark = 0;  // output before this has been acted on
    bool finished = false;
    int exit_code = -1;

    virtual ~Actor() = default;
    virtual void advance() = 0;  // acts on new output; called again and again

    // Finds text in the output not yet acted on, and moves the mark past it.
    bool take(const std::string& text) {
        size_t at = proc.line.find(text, mark);
        if (at == std::string::npos) return false;
        mark = at + text.size();
        return true;
    }
    void check_end() {
        if (finished || !proc.screen_eof) return;
        exit_code = proc.wait_exit(kExitWaitMs);
        finished = true;
    }
    void step() {
        proc.pump(0);
        if (!finished) advance();
        check_end();
    }
};

// A door in local mode posting its bulletins one after the other, then quitting.
struct Poster : Actor {
    int door;
    int posted = 0;  // saves that came back to the main menu
    int stage = 0;

    explicit Poster(int d) : door(d) { name = "poster " + std::to_string(d); }
    std::string title() const {
        return "Post-" + std::to_string(door) + "-" + std::to_string(posted + 1);
    }
    void advance() override {
        switch (stage) {
            case 0:  // the main menu
                if (!take(kMainMenuEnd)) return;
                if (posted == kPostsEach) {
                    proc.send("Q");
                    stage = 6;
                    return;
                }
                proc.send("E");
                break;
            case 1:
                if (!take(kTitlePrompt)) return;
                proc.send(title() + "\r");
                break;
            case 2:
                if (!take("1: ")) return;
                proc.send(lines_of(title())[0] + "\r");
                break;
            case 3:
                if (!take("2: ")) return;
                proc.send(lines_of(title())[1] + "\r");
                break;
            case 4:
                if (!take("3: ")) return;
                proc.send("\r");
                break;
            case 5:
                if (!take("Select: ")) return;
                proc.send("S");
                posted++;
                stage = 0;
                return;
            default:
                return;
        }
        stage++;
    }
};

// A caller reading the whole database again and again in one order from the main menu while
// the writers are busy.  The first reading stops at each bulletin, kills those of its own
// share and goes non-stop once it has passed the part it kills in; later readings list
// everything non-stop, a step at a time under the lock like any other.
struct Reader : Actor {
    bool newest = false;
    std::set<std::string> to_kill;
    std::vector<std::string> non_stop_from;  // title prefixes from which the rest goes non-stop
    std::function<bool()> writers_busy;
    std::vector<std::vector<std::string>> runs;  // the titles each reading showed, in order
    std::set<std::string> killed;
    int prompts = 0;
    int stage = 0;        // 0 main menu, 1 order question, 2 reading, 3 kill question, 4 quitting
    std::string pending;  // the title a kill was asked for

    void note_titles(const std::string& segment) {
        for (const std::string& title : titles_in(segment)) runs.back().push_back(title);
    }
    bool starts_non_stop(const std::string& title) const {
        for (const std::string& prefix : non_stop_from) {
            if (title.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    void answer_prompt() {
        prompts++;
        const std::string current = runs.back().empty() ? "" : runs.back().back();
        if (to_kill.count(current)) {
            pending = current;
            stage = 3;
            proc.send("k");
        } else if (runs.size() > 1 || starts_non_stop(current)) {
            proc.send("n");
        } else {
            proc.send("\r");
        }
    }
    void read_on() {
        size_t before = mark;
        size_t prompt = proc.line.find(kReadPrompt, mark);
        size_t end = proc.line.find(kPressAKey, mark);
        if (end != std::string::npos && (prompt == std::string::npos || end < prompt)) {
            note_titles(proc.line.substr(before, end - before));
            mark = end + sizeof kPressAKey - 1;
            proc.send("\r");
            stage = 0;
            return;
        }
        if (prompt == std::string::npos) return;
        mark = prompt + sizeof kReadPrompt - 1;
        note_titles(proc.line.substr(before, prompt - before));
        answer_prompt();
    }
    void advance() override {
        switch (stage) {
            case 0:
                if (!take(kMainMenuEnd)) return;
                if (runs.size() >= kMinReadings && !writers_busy()) {
                    proc.send("Q");
                    stage = 4;
                    return;
                }
                proc.send("R");
                stage = 1;
                return;
            case 1:
                if (!take(kOrderQuestion)) return;
                proc.send(newest ? "Y" : "N");
                runs.emplace_back();
                stage = 2;
                return;
            case 2:
                read_on();
                return;
            case 3:
                if (!take(kSure)) return;
                proc.send("y");
                killed.insert(pending);
                stage = 2;
                return;
            default:
                return;
        }
    }
};

// A utility run to its end; it starts when its trigger says so.
struct Utility : Actor {
    std::string program;
    std::vector<std::string> args;
    bool started = false;
    void advance() override {}
};

struct StressRun {
    Board board;
    std::vector<std::unique_ptr<Poster>> posters;
    std::unique_ptr<Reader> oldest_first, newest_first;
    std::unique_ptr<Utility> import, age_delete, early_pack, late_pack;
    std::vector<Actor*> all;

    void write_board() {
        std::vector<FixtureBulletin> set;
        for (int n = 1; n <= kOlds; n++) {
            set.push_back(titled("Old-" + std::to_string(n), kOldBase + n * 60));
        }
        for (int n = 1; n <= kSeeds; n++) set.push_back(titled(seed(n), kSeedBase + n * 60));
        board.bulletins(set);
        std::string text;
        for (int i = 1; i <= kImports; i++) {
            std::string title = "Imp-" + std::to_string(i);
            text += "\\\\\\" + title + "\n" + lines_of(title)[0] + "\n" + lines_of(title)[1] + "\n";
        }
        board.dir.write("in.txt", text);
    }

    RunOptions door_options(std::vector<std::string> args) {
        RunOptions opt;
        opt.mode = Mode::Pty;
        opt.args = {"-K"};
        opt.args.insert(opt.args.end(), args.begin(), args.end());
        opt.fake_time = kNow;
        return opt;
    }

    bool start_utility(Utility& u) {
        RunOptions opt;
        opt.args = u.args;
        opt.cwd = board.dir.path;
        opt.fake_time = kNow;
        u.started = true;
        if (!u.proc.start(board.dir.program(u.program), opt)) return false;
        u.proc.close_local();
        return true;
    }

    std::unique_ptr<Utility> utility(const std::string& name, const std::string& program,
                                     std::vector<std::string> args) {
        auto u = std::make_unique<Utility>();
        u->name = name;
        u->program = program;
        u->args = std::move(args);
        return u;
    }

    void make_actors() {
        for (int d = 1; d <= kPosters; d++) posters.push_back(std::make_unique<Poster>(d));
        oldest_first = std::make_unique<Reader>();
        oldest_first->name = "reader oldest first";
        oldest_first->non_stop_from = {"Post", "Imp"};
        newest_first = std::make_unique<Reader>();
        newest_first->name = "reader newest first";
        newest_first->non_stop_from = {"Old"};
        newest_first->newest = true;
        for (int n = 1; n <= kSeeds; n++) {
            if (n % 4 == 1) oldest_first->to_kill.insert(seed(n));
            if (n % 4 == 3) newest_first->to_kill.insert(seed(n));
        }
        import = utility("kov_addp", "kov_addp", {"-Iin.txt"});
        age_delete = utility("kovdelp -K30", "kovdelp", {"-K30"});
        early_pack = utility("kovdelp -P (early)", "kovdelp", {"-P"});
        late_pack = utility("kovdelp -P (late)", "kovdelp", {"-P"});
        for (auto& p : posters) all.push_back(p.get());
        for (Actor* a :
             std::initializer_list<Actor*>{oldest_first.get(), newest_first.get(), import.get(),
                                           age_delete.get(), early_pack.get(), late_pack.get()}) {
            all.push_back(a);
        }
    }

    bool start_doors() {
        for (auto& p : posters) {
            if (!p->proc.start(board.dir.program("kovp"), door_options({}))) return false;
        }
        auto busy = [this] { return writers_busy(); };
        oldest_first->writers_busy = busy;
        newest_first->writers_busy = busy;
        return oldest_first->proc.start(board.dir.program("kovp"), door_options({})) &&
               newest_first->proc.start(board.dir.program("kovp"), door_options({}));
    }

    bool writers_busy() const {
        for (const auto& p : posters) {
            if (!p->finished) return true;
        }
        for (const Utility* u :
             {import.get(), age_delete.get(), early_pack.get(), late_pack.get()}) {
            if (!u->started || !u->finished) return true;
        }
        return false;
    }

    int posts_done() const {
        int n = 0;
        for (const auto& p : posters) n += p->posted;
        return n;
    }

    // The utilities join while the doors are busy: the age deletion once the oldest-first
    // reader is among the old bulletins, the late pack half way through the posting.
    void start_due_utilities() {
        if (!age_delete->started && oldest_first->prompts >= 3) start_utility(*age_delete);
        if (!late_pack->started && posts_done() >= kPosters * kPostsEach / 2) {
            start_utility(*late_pack);
        }
    }

    bool all_finished() const {
        for (Actor* a : all) {
            if (!a->finished) return false;
        }
        return true;
    }

    // Drives everything until all have ended; false at the deadline.
    bool drive() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (!all_finished()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            start_due_utilities();
            bool quiet = true;
            for (Actor* a : all) {
                Utility* u = dynamic_cast<Utility*>(a);
                if (u && !u->started) continue;
                size_t before = a->proc.line.size();
                a->step();
                if (a->proc.line.size() != before) quiet = false;
            }
            if (quiet) usleep(2000);
        }
        return true;
    }
};

// What the data file holds at an offset: the title and the lines, or why it is not whole.
struct ReadBack {
    bool whole = false;
    std::string title;
    std::vector<std::string> lines;
};

ReadBack read_record(const std::string& data, int32_t offset) {
    ReadBack r;
    if (offset < 0 || (size_t)offset + kBulletinHeaderSize > data.size()) return r;
    const uint8_t* h = (const uint8_t*)data.data() + offset;
    int count = get_le16(h);
    r.title = std::string((const char*)h + kBulletinTitleOffset,
                          strnlen((const char*)h + kBulletinTitleOffset, kBulletinTitleSize));
    size_t at = (size_t)offset + kBulletinHeaderSize;
    for (int i = 0; i < count; i++) {
        size_t lf = data.find('\n', at);
        if (lf == std::string::npos) return r;
        r.lines.push_back(data.substr(at, lf - at));
        at = lf + 1;
    }
    r.whole = count >= 0;
    return r;
}

std::set<std::string> expected_titles(const StressRun& run) {
    std::set<std::string> want;
    for (int d = 1; d <= kPosters; d++) {
        for (int i = 1; i <= kPostsEach; i++) {
            want.insert("Post-" + std::to_string(d) + "-" + std::to_string(i));
        }
    }
    for (int i = 1; i <= kImports; i++) want.insert("Imp-" + std::to_string(i));
    for (int n = 1; n <= kSeeds; n++) {
        if (!run.oldest_first->killed.count(seed(n)) && !run.newest_first->killed.count(seed(n))) {
            want.insert(seed(n));
        }
    }
    return want;
}

std::string report_of(const StressRun& run) {
    std::string out;
    for (const Actor* a : run.all) {
        out += "\n--- " + a->name +
               (a->finished ? " ended " + std::to_string(a->exit_code)
                            : std::string(" still running")) +
               ":\n" + readertest::tail(a->proc.line, 400);
    }
    return out;
}

TEST(Stress, SeveralNodesAtOnceLoseNothingAndLeaveASoundDatabase) {
    StressRun run;
    run.write_board();
    run.make_actors();
    ASSERT_TRUE(run.start_doors());
    ASSERT_TRUE(run.start_utility(*run.import));
    ASSERT_TRUE(run.start_utility(*run.early_pack));
    ASSERT_TRUE(run.drive()) << report_of(run);

    for (const Actor* a : run.all) EXPECT_EQ(a->exit_code, 0) << a->name << report_of(run);
    for (const Reader* r : {run.oldest_first.get(), run.newest_first.get()}) {
        EXPECT_EQ(r->killed, r->to_kill) << r->name;
        EXPECT_GE(r->runs.size(), kMinReadings) << r->name;
        for (const std::vector<std::string>& shown : r->runs) {
            std::set<std::string> seen(shown.begin(), shown.end());
            EXPECT_EQ(seen.size(), shown.size()) << r->name << ": a bulletin was shown twice";
        }
        EXPECT_EQ(readertest::occurrences(r->proc.line, "Deletion failed"), 0) << r->name;
    }

    std::string data = run.board.dir.read("KOV.dat");
    std::multiset<std::string> titles;
    for (const auto& entry : run.board.index()) {
        ReadBack r = read_record(data, entry.second);
        EXPECT_TRUE(r.whole) << entry.first;
        EXPECT_EQ(r.lines, lines_of(r.title)) << r.title;
        titles.insert(r.title);
    }
    std::set<std::string> want = expected_titles(run);
    EXPECT_EQ(std::set<std::string>(titles.begin(), titles.end()), want);
    EXPECT_EQ(titles.size(), want.size()) << "an entry is in the index twice";

    RunOptions opt;
    kovtest::Result check = kovtest::run(run.board.dir.program("kovchk"), opt);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("No fault found."), std::string::npos) << check.out;
}

// Imports and packs started all at once, round after round: their runs overlap within
// milliseconds, where a writer without the lock would append at another's offset, put its
// root block over another's, or copy a data file that another is still appending to.
TEST(Stress, ImportsAndPacksStartedAtOnceKeepEveryBulletin) {
    constexpr int kRounds = 3;
    constexpr int kImporters = 4;
    constexpr int kEach = 25;
    Board board;
    auto title_of = [](int round, int importer, int n) {
        return "Imp-" + std::to_string(round * 10000 + importer * 1000 + n);
    };
    std::multiset<std::string> want;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::unique_ptr<Proc>> procs;
        auto launch = [&](const std::string& program, std::vector<std::string> args) {
            RunOptions opt;
            opt.args = std::move(args);
            opt.cwd = board.dir.path;
            opt.fake_time = kNow;
            procs.push_back(std::make_unique<Proc>());
            ASSERT_TRUE(procs.back()->start(board.dir.program(program), opt));
            procs.back()->close_local();
        };
        for (int i = 0; i < kImporters; i++) {
            std::string text;
            for (int n = 1; n <= kEach; n++) {
                std::string title = title_of(round, i, n);
                text +=
                    "\\\\\\" + title + "\n" + lines_of(title)[0] + "\n" + lines_of(title)[1] + "\n";
                want.insert(title);
            }
            std::string name = "in" + std::to_string(i) + ".txt";
            board.dir.write(name, text);
            launch("kov_addp", {"-I" + name});
        }
        launch("kovdelp", {"-P"});
        launch("kovdelp", {"-K30", "-P"});
        for (auto& p : procs) EXPECT_EQ(p->wait_exit(kDeadlineMs / kRounds), 0) << p->screen;
    }
    std::string data = board.dir.read("KOV.dat");
    std::multiset<std::string> titles;
    for (const auto& entry : board.index()) {
        ReadBack r = read_record(data, entry.second);
        EXPECT_TRUE(r.whole) << entry.first;
        EXPECT_EQ(r.lines, lines_of(r.title)) << r.title;
        titles.insert(r.title);
    }
    EXPECT_EQ(titles, want);
    kovtest::Result check = kovtest::run(board.dir.program("kovchk"), RunOptions());
    EXPECT_EQ(check.exit_code, 0) << check.out;
}

}  // namespace

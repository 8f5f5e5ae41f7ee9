// Power cuts over the real programs: each writing operation is run once with
// the recorder preloaded, then cut at chosen calls into crash images (see
// replay.h), and every image is put through what a sysop does after a power
// failure: kovchk, kovchk -R, kovchk, then the program's own next run.  An
// image must end sound, with every bulletin acknowledged before the cut in
// the index once and whole, no broken entry left by the change that was cut
// short, and nothing acknowledged as killed back.
//
// What the user was told comes from the same log, so "acknowledged" means
// acknowledged before the cut in the run's own order of calls:
//   import   "done!" on stdout: every imported bulletin
//   posting  the main menu's "Select: " again after "Saving your bulletin"
//   kill     the next "[ENTER] for Next" after "Sure? [y/N]"
//   -K       the program's normal end: every bulletin it deleted
//   -P       "Done!": every bulletin; a pack keeps them all
//   -R       (on an index with a node lost) nothing to acknowledge: every bulletin, before
//            and after the nightly pack that follows, is indexed once (under a new key when
//            it was indexed again) or saved whole in the file of records no entry reaches
//   recovery (the next writer, kovdelp -K, on what an import or a pack killed part-way left:
//            its recovery at the lock is what the power cut meets) nothing to acknowledge:
//            every bulletin from before the change that was cut short is there once and whole
// Bulletins that were in the database before the run count as acknowledged
// long ago, and so do the kills behind records no entry points at.
//
// CI runs a bounded share of images per case (every cut point of a small
// run); POWERCUT_IMAGES=N runs N per case.  A case whose images lose data on
// the store as it stands is marked in kCases and reports a skip with its
// counts; the table of single images below keeps each loss found so far.
// On demand:
//   cmake --build build --target powercut    1000 images per case, then a table
//   POWERCUT_IMAGES=N build/bin/powercut_test
//   POWERCUT_SAVE=<dir>     each losing image's files, before any repair
//   POWERCUT_LOGS=<dir>     the recorder's log of each run
//   POWERCUT_VERBOSE=1      what each recorded run said
//   POWERCUT_EXAMPLES=N     how many losing images each case names (5)
//   POWERCUT_NEXT_WRITER_FIRST=1   the program's next run meets each image first, no kovchk
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/journal.h"
#include "store/layout.h"
#include "tests/powercut/replay.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"
#include "tests/support/record_oracle.h"

namespace powercut {
namespace {

using kovtest::FixtureBulletin;
using kovtest::Proc;
using kovtest::RunOptions;

constexpr long long kNow = 1800000000;      // the programs' pinned clock
constexpr long long kOldBase = 1600000000;  // older than any -K of the tests
constexpr long long kRecentBase = kNow - 86400 * 3;
constexpr int kLineFd = 3;
constexpr int kWaitMs = 8000;
constexpr int kNextRunWaitMs = 3000;
constexpr int kImported = 200;  // enough splits to grow a one-leaf index by a level
// Images per case in CI.  A door image takes about 0.4 s (the door polls its
// keys every 100 ms), a utility's 0.02 to 0.08 s.
constexpr int kSmallImagesExtra = 64;  // beyond every cut point of a small run
constexpr int kLargeImages = 96;       // over a large run, every cut point first if it has few
constexpr int kDoorSmallImagesExtra = 8;
constexpr int kDoorLargeImages = 40;
constexpr uint32_t kSeedBase = 20261225;
constexpr char kSysop[] = "Sysop";

enum class Op { Import, Post, Kill, DeleteOld, Pack, Repair, RecoverImport, RecoverPack };
enum class Size { OneLeaf, ThreeLevels, NoDatabase };

const char* op_name(Op op) {
    switch (op) {
        case Op::Import:
            return "import";
        case Op::Post:
            return "posting";
        case Op::Kill:
            return "kill";
        case Op::DeleteOld:
            return "kovdelp -K";
        case Op::Pack:
            return "kovdelp -P";
        case Op::Repair:
            return "kovchk -R";
        case Op::RecoverImport:
            return "recovery of an import";
        case Op::RecoverPack:
            return "recovery of a pack";
    }
    return "?";
}

const char* size_name(Size s) {
    if (s == Size::NoDatabase) return "no database yet";
    return s == Size::OneLeaf ? "one leaf" : "three levels";
}

// A bulletin as the checks know it: its title and its lines.
struct Known {
    std::string title;
    std::vector<std::string> lines;
    bool operator==(const Known& o) const { return title == o.title && lines == o.lines; }
};

Known known_of(const FixtureBulletin& b) {
    return {b.title, b.lines};
}

// The record at `offset`, if the data file holds it whole with a count of 0 or more.
bool record_at(const std::string& data, int64_t offset, Known* out) {
    bool whole;
    std::string record = kovtest::record_bytes(data, offset, &whole);
    if (!whole || kovtest::oracle_line_count(data, offset) < 0) return false;
    const char* title = record.data() + kBulletinTitleOffset;
    out->title.assign(title, strnlen(title, kBulletinTitleSize));
    out->lines.clear();
    for (size_t at = kovtest::kOracleHeaderSize; at < record.size();) {
        size_t lf = record.find('\n', at);
        out->lines.push_back(record.substr(at, lf - at));
        at = lf + 1;
    }
    return true;
}

// ---- the database before the run ----------------------------------------

struct Setup {
    std::vector<FixtureBulletin> bulletins;  // in file order, killed ones unindexed
    std::set<std::string> targets;           // keys the run may remove
};

FixtureBulletin bulletin(long long key, int n, bool indexed = true) {
    FixtureBulletin b;
    b.key = kovtest::key_of(key);
    b.title = "Bulletin " + std::to_string(n);
    b.author = kSysop;
    b.indexed = indexed;
    for (int i = 0; i < n % 4; i++) b.lines.push_back("line " + std::to_string(i) + " of " + b.key);
    return b;
}

int bulletin_count(Size size) {
    if (size == Size::NoDatabase) return 0;
    return size == Size::OneLeaf ? 9 : 3000;  // 3000 in key order make three levels
}

// The operation a recovery finds cut short; the operation itself for the others.
Op cut_short_op(Op op) {
    if (op == Op::RecoverImport) return Op::Import;
    if (op == Op::RecoverPack) return Op::Pack;
    return op;
}

bool is_recovery(Op op) {
    return cut_short_op(op) != op;
}

Setup setup_for(Op op, Size size) {
    op = cut_short_op(op);
    Setup s;
    int count = bulletin_count(size);
    int old = op == Op::DeleteOld ? (size == Size::OneLeaf ? 4 : 300) : 0;
    for (int i = 0; i < count; i++) {
        long long key = i < old ? kOldBase + i * 60 : kRecentBase + i * 60;
        // A pack has killed records to leave behind: every third one.
        bool indexed = op != Op::Pack || i % 3 != 1;
        s.bulletins.push_back(bulletin(key, i, indexed));
        if (i < old) s.targets.insert(s.bulletins.back().key);
    }
    if (op == Op::Kill) s.targets.insert(s.bulletins.back().key);  // the newest, read first
    return s;
}

// The damage kovchk -R is run on: the root's header lost in a one-leaf index (the salvage reads
// its entry area), else the leftmost leaf zeroed as a bad sector leaves it (its records are
// indexed again from the data file) and the leaf after it filled with 0xFF bytes (nothing
// shows what it held: its records are saved for an import).
void damage_index(const kovtest::TestDir& dir, Size size) {
    std::string idx = dir.read("KOV.idx");
    if (size == Size::OneLeaf) {
        idx.replace(0, 8, std::string(8, '\xFF'));
    } else {
        size_t parent = 0, node = 0;
        for (;;) {
            int32_t child = get_le32((const uint8_t*)idx.data() + node + kNodeLeftChildOffset);
            if (child == kNoNode) break;
            parent = node;
            node = (size_t)child;
        }
        size_t next = (size_t)get_le32((const uint8_t*)idx.data() + parent + kNodeEntriesOffset +
                                       kEntryChildOffset);
        idx.replace(node, kNodeSize, std::string(kNodeSize, '\0'));
        idx.replace(next, kNodeSize, std::string(kNodeSize, '\xFF'));
    }
    dir.write("KOV.idx", idx);
}

std::string news_file() {
    std::string text;
    for (int n = 1; n <= kImported; n++) {
        text += "\\\\\\News " + std::to_string(n) + "\n";
        for (int i = 0; i <= n % 3; i++) text += "news line " + std::to_string(i) + "\n";
    }
    return text;
}

// What the run adds, by title.
std::vector<Known> added_by(Op op) {
    op = cut_short_op(op);  // a recovery's: never acknowledged, at most once
    std::vector<Known> added;
    if (op == Op::Import) {
        for (int n = 1; n <= kImported; n++) {
            Known k{"News " + std::to_string(n), {}};
            for (int i = 0; i <= n % 3; i++) k.lines.push_back("news line " + std::to_string(i));
            added.push_back(k);
        }
    }
    if (op == Op::Post) added.push_back({"Posted", {"line one", "line two"}});
    return added;
}

// ---- a scratch board -------------------------------------------------------

struct Board {
    kovtest::TestDir dir;

    void write_common() {
        dir.write("kov.ctl", std::string("sysop ") + kSysop + "\n");
        dir.write("kov_no.bbs", "No news.\r\n");
        dir.write("kov_no.gbs", "No news.\r\n");
        std::string record(180, '\0');  // the caller, as the host's record describes them
        record.replace(0, strlen(kSysop), kSysop);
        record[110] = 60;
        record[175] = 24;
        dir.write("lastuser.bbs", record);
        dir.write("news.txt", news_file());
        dir.write("next.txt", "\\\\\\Next run\nnext line\n");
    }

    bool is_program(const std::string& name) const {
        for (const char* p : {"kovp", "kov_addp", "kovdelp", "kovchk", "kovhost"})
            if (name == p) return true;
        return false;
    }

    // Every file of the board but the programs.
    Files files() const {
        Files out;
        DIR* d = opendir(dir.path.c_str());
        if (d == nullptr) return out;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            struct stat st {};
            if (name == "." || name == ".." || is_program(name)) continue;
            if (lstat(dir.file(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            out[name] = dir.read(name);
        }
        closedir(d);
        return out;
    }

    void put(const Files& files) const {
        for (const auto& f : this->files()) unlink(dir.file(f.first).c_str());
        for (const auto& f : files) dir.write(f.first, f.second);
    }

    RunOptions options(std::vector<std::string> args, std::vector<std::string> env = {}) const {
        RunOptions opt;
        opt.args = std::move(args);
        opt.fake_time = kNow;
        opt.clock_speed = 0;
        opt.env = std::move(env);
        return opt;
    }

    kovtest::Result run(const std::string& program, std::vector<std::string> args,
                        std::vector<std::string> env = {}) const {
        return kovtest::run(dir.program(program), options(std::move(args), std::move(env)));
    }

    bool start_door(Proc& p, std::vector<std::string> env = {}) const {
        RunOptions opt = options({"-P" + std::to_string(kLineFd)}, std::move(env));
        opt.mode = kovtest::Mode::SocketPair;
        opt.line_fd = kLineFd;
        return p.start(dir.program("kovp"), opt);
    }
};

// Pumps until one of `texts` is on the line after `from`; its index, or -1.
int wait_any(Proc& p, size_t from, const std::vector<std::string>& texts, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = 0; i < texts.size(); i++)
            if (p.line.find(texts[i], from) != std::string::npos) return (int)i;
        if (std::chrono::steady_clock::now() >= deadline || p.line_eof) return -1;
        p.pump(20);
    }
}

// Runs the operation itself; 0 when it went as it should.
int drive(Op op, const Board& board, std::vector<std::string> env, std::string* said) {
    switch (op) {
        case Op::Import: {
            kovtest::Result r = board.run("kov_addp", {"-Inews.txt"}, env);
            *said = r.out;
            return r.exit_code;
        }
        case Op::DeleteOld: {
            kovtest::Result r = board.run("kovdelp", {"-K30"}, env);
            *said = r.out;
            return r.exit_code;
        }
        case Op::Pack: {
            kovtest::Result r = board.run("kovdelp", {"-P"}, env);
            *said = r.out;
            return r.exit_code;
        }
        case Op::Repair: {
            kovtest::Result r = board.run("kovchk", {"-R"}, env);
            *said = r.out;
            return r.exit_code;
        }
        case Op::RecoverImport:
        case Op::RecoverPack: {
            kovtest::Result r = board.run("kovdelp", {"-K30"}, env);
            *said = r.out;
            return r.exit_code;
        }
        case Op::Post:
        case Op::Kill:
            break;
    }
    Proc p;
    if (!board.start_door(p, env)) return -1;
    const std::vector<std::pair<std::string, std::string>> post = {
        {"Select: ", "E"},      {"Please enter a title", "Posted\r"},
        {" 1: ", "line one\r"}, {" 2: ", "line two\r"},
        {" 3: ", "\r"},         {"[C]ontinue", ""},
        {"Select: ", "S"},      {"Select: ", ""}};
    const std::vector<std::pair<std::string, std::string>> kill = {{"Select: ", "r"},
                                                                   {"[Y/n]", "y"},
                                                                   {"[ENTER] for Next", "k"},
                                                                   {"Sure? [y/N]", "y"},
                                                                   {"[ENTER] for Next", ""}};
    size_t from = 0;
    int code = 0;
    for (const auto& step : op == Op::Post ? post : kill) {
        if (wait_any(p, from, {step.first}, kWaitMs) < 0) {
            code = -1;
            break;
        }
        from = p.line.find(step.first, from) + step.first.size();
        p.send(step.second);
    }
    p.hangup();
    int exit_code = p.wait_exit(kWaitMs);
    *said = p.line + p.screen;
    return code != 0 ? code : exit_code;
}

// ---- one recorded run ------------------------------------------------------

struct Recording {
    Setup setup;
    Files before;  // the board's files before the run
    Files after;   // and after it
    Log log;
    std::string problem;  // why the recording cannot be used, if it cannot
};

std::string log_path(const Board& board) {
    return board.dir.path + ".powercut.log";
}

Files cut_short_files(Op op, Size size, std::string* problem);

Recording record(Op op, Size size) {
    Recording rec;
    Board board;
    board.write_common();
    rec.setup = setup_for(op, size);
    if (is_recovery(op)) {
        Files cut = cut_short_files(op, size, &rec.problem);
        if (cut.empty()) return rec;
        board.put(cut);
    } else if (size != Size::NoDatabase) {
        kovtest::write_database(board.dir.file("KOV.dat"), board.dir.file("KOV.idx"),
                                rec.setup.bulletins);
    }
    if (op == Op::Repair) damage_index(board.dir, size);
    rec.before = board.files();
    std::string log = log_path(board);
    unlink(log.c_str());
    std::string said;
    int code = drive(op, board,
                     {std::string("LD_PRELOAD=") + KOV_FAKETIME_LIB + ":" + KOV_POWERCUT_RECORDER,
                      "POWERCUT_LOG=" + log, "POWERCUT_DIR=" + board.dir.path},
                     &said);
    for (const char* failure : {"Deletion failed", "could not be saved"})
        if (said.find(failure) != std::string::npos) code = -1;
    if (code != 0)
        rec.problem = "the run itself failed (" + std::to_string(code) +
                      "): " + kovtest::visible(said.substr(0, 2000));
    if (!read_log(log, &rec.log) && rec.problem.empty()) rec.problem = "the log is not whole";
    // POWERCUT_LOGS=<dir>: the recorder's log of each run is kept there.
    const char* keep = getenv("POWERCUT_LOGS");
    if (keep != nullptr && *keep != '\0') {
        mkdir(keep, 0755);
        std::string to = std::string(keep) + "/";
        for (char ch : std::string(op_name(op)) + "-" + size_name(size))
            to += isalnum((unsigned char)ch) ? ch : '_';
        rename(log.c_str(), (to + ".log").c_str());
    }
    unlink(log.c_str());
    if (getenv("POWERCUT_VERBOSE") != nullptr)
        printf("[ powercut ] the run said: %s\n", kovtest::visible(said).c_str());
    rec.after = board.files();
    return rec;
}

const Recording& recording(Op op, Size size) {
    static std::map<std::pair<Op, Size>, std::unique_ptr<Recording>> cache;
    auto& slot = cache[{op, size}];
    if (!slot) slot.reset(new Recording(record(op, size)));
    return *slot;
}

// What the operation a recovery meets leaves when it is killed half-way through its calls
// (every call before the cut whole, as a kill leaves them): the files of the first cut from
// the middle on where, for an import, its journal holds a record, and for a pack its record,
// its work file and its new index's work file are there.  Empty when no cut does.
Files cut_short_files(Op op, Size size, std::string* problem) {
    const Recording& rec = recording(cut_short_op(op), size);
    if (!rec.problem.empty()) {
        *problem = "the run to cut short: " + rec.problem;
        return {};
    }
    for (size_t cut = rec.log.changes.size() / 2; cut < rec.log.changes.size(); cut++) {
        CutChoice c;
        c.cut = cut;
        Files image = crash_image(rec.before, rec.log, c, true);
        if (op == Op::RecoverPack) {
            if (image.count("KOV.pak") && image.count("kov_dat.bak") && image.count("KOV.idx.pack"))
                return image;
            continue;
        }
        auto journal = image.find("KOV.idx.jnl");
        if (journal == image.end() || journal->second.size() <= (size_t)kJournalHeaderSize)
            continue;
        return image;
    }
    *problem = "no cut of the run leaves what a recovery meets";
    return {};
}

// ---- one image -------------------------------------------------------------

struct Verdict {
    int lost = 0;          // acknowledged bulletins missing, torn or not once
    int broken = 0;        // entries that read back as no bulletin of the run
    int killed_back = 0;   // acknowledged kills that came back
    bool unsound = false;  // kovchk -R could not make it sound, or the next run failed
    bool acked = false;    // the change was acknowledged before the cut
    std::string why;

    bool bad() const { return lost > 0 || broken > 0 || killed_back > 0 || unsound; }
    void note(const std::string& what) {
        if (why.size() < 400) why += (why.empty() ? "" : "; ") + what;
    }
};

bool acknowledged(Op op, const std::string& said, bool ended) {
    switch (op) {
        case Op::Import:
            return said.find("done!") != std::string::npos;
        case Op::Pack:
            return said.find("Done!") != std::string::npos;
        case Op::Repair:
            return said.find("No fault found.") != std::string::npos;
        case Op::RecoverImport:
        case Op::RecoverPack:
            return false;
        case Op::DeleteOld:
            return ended;
        case Op::Post: {
            size_t saving = said.find("Saving your bulletin");
            return saving != std::string::npos &&
                   said.find("Select: ", saving) != std::string::npos &&
                   said.find("could not be saved", saving) == std::string::npos;
        }
        case Op::Kill: {
            // A failed kill says so and goes on to the next bulletin too.
            size_t sure = said.find("Sure? [y/N]");
            return sure != std::string::npos &&
                   said.find("[ENTER] for Next", sure) != std::string::npos &&
                   said.find("Deletion failed", sure) == std::string::npos;
        }
    }
    return false;
}

// Whether the change was acknowledged before the cut.
bool acknowledged_before(Op op, const Recording& rec, size_t cut) {
    size_t before = cut < rec.log.changes.size() ? rec.log.changes[cut] : rec.log.calls.size();
    bool ended = false;
    for (size_t i = 0; i < before; i++) ended = ended || rec.log.calls[i].kind == Kind::End;
    return acknowledged(op, said_before(rec.log, before), ended);
}

// The first cut after the acknowledgement (the number of cut points when there is none).
size_t first_acknowledged_cut(Op op, const Recording& rec) {
    size_t cut = 0;
    while (cut <= rec.log.changes.size() && !acknowledged_before(op, rec, cut)) cut++;
    return cut;
}

// The program's own next run on the repaired database; 0 when it went well.
int next_run(Op op, const Board& board) {
    if (op == Op::Import) return board.run("kov_addp", {"-Inext.txt"}).exit_code;
    if (op == Op::DeleteOld) return board.run("kovdelp", {"-K30"}).exit_code;
    if (op == Op::Pack || op == Op::Repair || is_recovery(op))
        return board.run("kovdelp", {"-P"}).exit_code;
    Proc p;
    if (!board.start_door(p)) return -1;
    int ok = wait_any(p, 0, {"Select: "}, kNextRunWaitMs) == 0;
    if (ok) {
        // A bulletin, the no-news text, or the main menu again after an empty index.
        size_t from = p.line.find("Select: ") + 1;
        p.send("ry");
        ok = wait_any(p, from, {"[ENTER] for Next", "No news.", "Select: "}, kNextRunWaitMs) >= 0;
    }
    p.hangup();
    int code = p.wait_exit(kWaitMs);
    return ok ? code : -1;
}

// The files the repairs saved the records no entry reaches to, one after the other.
std::string saved_records(const Board& board) {
    std::string all;
    for (int i = 0; i < 4; i++)
        all += board.dir.read("KOV.unindexed" + (i ? "." + std::to_string(i) : "") + ".txt");
    return all;
}

// Whether a saved file holds the bulletin whole: its title, the comment after it, its lines.
bool saved_whole(const std::string& saved, const Known& k) {
    size_t at = saved.find("\\\\\\" + k.title + "\n");
    if (at == std::string::npos) return false;
    at = saved.find('\n', saved.find('\n', at) + 1) + 1;  // past the comment line
    for (const std::string& line : k.lines) {
        if (saved.compare(at, line.size() + 1, line + "\n") != 0) return false;
        at += line.size() + 1;
    }
    return true;
}

// Entries of a sound index and what they point at.
void check_contents(Op op, const Recording& rec, const Board& board, bool acked, Verdict* v) {
    std::string data = board.dir.read("KOV.dat");
    std::string saved = op == Op::Repair ? saved_records(board) : std::string();
    kovtest::IndexEntries entries = kovtest::read_index(board.dir.file("KOV.idx"));
    std::map<std::string, Known> by_key;  // what each entry points at
    std::map<std::string, int> titles;    // how often each title is indexed
    for (const auto& e : entries) {
        Known k;
        if (!record_at(data, e.second, &k)) {
            v->broken++;
            v->note("entry " + e.first + " points at no whole record");
            continue;
        }
        by_key[e.first] = k;
        titles[k.title]++;
    }
    // A repair may index a bulletin again under a key of its own choosing.
    std::map<std::string, Known> by_title;
    if (op == Op::Repair) {
        for (const auto& e : by_key) by_title[e.second.title] = e.second;
    }
    std::map<std::string, Known> allowed;  // title -> content, of every bulletin that may be there
    std::set<std::string> killed;          // titles counted already when they are back
    for (const FixtureBulletin& b : rec.setup.bulletins) {
        bool removable = rec.setup.targets.count(b.key) > 0;
        Known want = known_of(b);
        auto found = by_key.find(b.key);
        bool there = found != by_key.end() && found->second == want;
        if (op == Op::Repair && !there && titles.count(b.title)) there = by_title[b.title] == want;
        if (!b.indexed || (removable && acked)) {
            killed.insert(b.title);
            if (titles.count(b.title)) {
                v->killed_back++;
                v->note(b.title + " was killed and is back");
            }
            continue;
        }
        allowed[b.title] = want;
        if (!there && found == by_key.end() && saved_whole(saved, want)) continue;
        if (!removable && !there) {
            v->lost++;
            v->note(b.title + (found == by_key.end() ? " is lost" : " reads back wrong"));
        } else if (titles.count(b.title) && titles[b.title] > 1) {
            v->lost++;
            v->note(b.title + " is indexed " + std::to_string(titles[b.title]) + " times");
        }
    }
    for (const Known& k : added_by(op)) {
        allowed[k.title] = k;
        int n = titles.count(k.title) ? titles[k.title] : 0;
        if (acked && n != 1) {
            v->lost++;
            v->note(k.title + " is indexed " + std::to_string(n) + " times");
        } else if (!acked && n > 1) {
            v->broken++;
            v->note(k.title + " is indexed " + std::to_string(n) + " times");
        }
    }
    if (op == Op::Import) allowed["Next run"] = {"Next run", {"next line"}};
    for (const auto& e : by_key) {
        if (killed.count(e.second.title)) continue;
        auto want = allowed.find(e.second.title);
        if (want == allowed.end() || !(want->second == e.second)) {
            v->broken++;
            v->note("entry " + e.first + " reads back as \"" + e.second.title +
                    "\", no bulletin of the run");
        }
    }
}

// POWERCUT_NEXT_WRITER_FIRST=1: the program's own next run meets the image first, with no
// kovchk before it, as on a board whose sysop never looks: whoever takes the lock next
// must put the database back by itself.
bool next_writer_first() {
    const char* env = getenv("POWERCUT_NEXT_WRITER_FIRST");
    return env != nullptr && strcmp(env, "1") == 0;
}

// The next run on the image as it is, then kovchk: sound, and the contents as they must be.
Verdict run_image_next_writer_first(Op op, const Recording& rec, Board& board, bool acked) {
    Verdict v;
    v.acked = acked;
    int next = next_run(op, board);
    kovtest::Result last = board.run("kovchk", {});
    if (next != 0 || last.exit_code != 0) {
        v.unsound = true;
        v.note("the next run first ended with " + std::to_string(next) + ", kovchk then with " +
               std::to_string(last.exit_code) + ": " + kovtest::visible(last.out.substr(0, 200)));
        if (last.exit_code != 0) return v;
    }
    check_contents(op, rec, board, acked, &v);
    return v;
}

Verdict run_image(Op op, const Recording& rec, Board& board, const CutChoice& choice) {
    Verdict v;
    board.put(crash_image(rec.before, rec.log, choice, false));
    bool acked = acknowledged_before(op, rec, choice.cut);
    if (next_writer_first()) return run_image_next_writer_first(op, rec, board, acked);
    v.acked = acked;

    kovtest::Result first = board.run("kovchk", {});
    if (first.exit_code != 0 && first.exit_code != 1) {
        v.unsound = true;
        v.note("kovchk ended with " + std::to_string(first.exit_code));
    }
    kovtest::Result repair = board.run("kovchk", {"-R"});
    kovtest::Result again = board.run("kovchk", {});
    if (again.exit_code != 0) {
        v.unsound = true;
        size_t fault = again.out.find("Fault");
        v.note("after kovchk -R (" + std::to_string(repair.exit_code) + "): " +
               kovtest::visible(again.out.substr(fault == std::string::npos ? 0 : fault, 200)));
        return v;
    }
    // Checked before the next run too: a -K run again would delete what came back.
    check_contents(op, rec, board, acked, &v);
    int next = next_run(op, board);
    kovtest::Result last = board.run("kovchk", {});
    if (next != 0 || last.exit_code != 0) {
        v.unsound = true;
        v.note("the next run ended with " + std::to_string(next) + ", kovchk then with " +
               std::to_string(last.exit_code));
        if (last.exit_code != 0) return v;
    }
    Verdict after;
    check_contents(op, rec, board, acked, &after);
    v.lost = std::max(v.lost, after.lost);
    v.broken = std::max(v.broken, after.broken);
    v.killed_back = std::max(v.killed_back, after.killed_back);
    if (!after.why.empty()) v.note("after the next run: " + after.why);
    return v;
}

// ---- many images -----------------------------------------------------------

int images_wanted(Op op, size_t cut_points, Size size) {
    const char* env = getenv("POWERCUT_IMAGES");
    if (env != nullptr && atoi(env) > 0) return atoi(env);
    bool door = op == Op::Post || op == Op::Kill;
    if (size != Size::ThreeLevels)
        return (int)cut_points + (door ? kDoorSmallImagesExtra : kSmallImagesExtra);
    return door ? kDoorLargeImages : kLargeImages;
}

// Image number i of a case: every cut point in turn while they last, then
// seeded cuts, every other one after the acknowledgement (where the promise
// of durability is tested: few cut points lie there); the share of unsynced
// changes kept runs from none to all.
CutChoice choice_for(size_t i, size_t cut_points, bool every_cut, size_t acked_from,
                     uint32_t case_seed) {
    CutChoice c;
    c.seed = case_seed * 2654435761u + (uint32_t)i;
    std::mt19937 r(c.seed);
    if (every_cut && i < cut_points) {
        c.cut = i;
    } else if (i % 2 == 1 && acked_from < cut_points) {
        c.cut = acked_from + r() % (cut_points - acked_from);
    } else {
        c.cut = r() % cut_points;
    }
    switch (i % 4) {
        case 0:
            c.keep = 0;
            break;
        case 1:
            c.keep = 1;
            c.shuffle = false;
            break;
        default:
            c.keep = (double)(r() % 1000) / 1000.0;
            break;
    }
    return c;
}

// POWERCUT_SAVE=<dir>: each losing image's files, before any repair, are kept
// in <dir>/<operation>-<size>-<cut>-<seed>/ to be looked at by hand.
void save_image(Op op, Size size, const Recording& rec, const CutChoice& c) {
    const char* to = getenv("POWERCUT_SAVE");
    if (to == nullptr || *to == '\0') return;
    std::string dir = std::string(to) + "/";
    for (char ch : std::string(op_name(op)) + "-" + size_name(size))
        dir += isalnum((unsigned char)ch) ? ch : '_';
    dir += "-" + std::to_string(c.cut) + "-" + std::to_string(c.seed);
    mkdir(to, 0755);
    mkdir(dir.c_str(), 0755);
    for (const auto& f : crash_image(rec.before, rec.log, c, false)) {
        FILE* out = fopen((dir + "/" + f.first).c_str(), "wb");
        if (out == nullptr) continue;
        fwrite(f.second.data(), 1, f.second.size(), out);
        fclose(out);
    }
}

// How many losing images a case names in its report (POWERCUT_EXAMPLES, 5 when absent).
int examples_wanted() {
    const char* env = getenv("POWERCUT_EXAMPLES");
    return env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
}

struct Tally {
    int images = 0, acked = 0, bad = 0, lost = 0, broken = 0, killed_back = 0, unsound = 0;
    std::vector<std::string> examples;
    double seconds = 0;
};

std::map<std::string, Tally>& summary() {
    static std::map<std::string, Tally> all;
    return all;
}

Tally sweep(Op op, Size size) {
    Tally t;
    const Recording& rec = recording(op, size);
    Board board;
    board.write_common();
    size_t cut_points = rec.log.changes.size() + 1;
    int wanted = images_wanted(op, cut_points, size);
    bool every_cut = (int)cut_points <= wanted;
    size_t acked_from = first_acknowledged_cut(op, rec);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < wanted; i++) {
        CutChoice c = choice_for((size_t)i, cut_points, every_cut, acked_from,
                                 kSeedBase + (uint32_t)op * 16 + (uint32_t)size);
        Verdict v = run_image(op, rec, board, c);
        t.images++;
        t.acked += v.acked;
        if (!v.bad()) continue;
        save_image(op, size, rec, c);
        t.bad++;
        t.lost += v.lost;
        t.broken += v.broken;
        t.killed_back += v.killed_back > 0;
        t.unsound += v.unsound;
        if ((int)t.examples.size() < examples_wanted())
            t.examples.push_back(describe(c) + ": " + v.why);
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

// ---- the cases -------------------------------------------------------------

struct Case {
    Op op;
    Size size;
    const char* loses;  // why its images lose data on the store as it stands; null: none do
};

constexpr char kPackNotUndone[] = "a pack cut short is not undone whole";
constexpr char kRepairWithoutData[] =
    "kovchk -R where no data file reached the disk makes an index and leaves a database its own "
    "check calls faulty (the data file cannot be opened)";
constexpr char kRepairUndeletes[] =
    "kovchk -R on a sound database takes deleted bulletins back from free-list nodes";
constexpr char kImportIndexFirst[] =
    "kovchk -R salvages a cut import's entries from its leaked nodes, one of them pointing at "
    "a record that is a zero-filled hole";

// Flip an entry's reason to nullptr once the store no longer loses data there.
const Case kCases[] = {
    // clang-format off
    {Op::Import,    Size::NoDatabase,  nullptr},
    {Op::Import,    Size::OneLeaf,     nullptr},
    {Op::Import,    Size::ThreeLevels, nullptr},
    {Op::Post,      Size::NoDatabase,  nullptr},
    {Op::Post,      Size::OneLeaf,     nullptr},
    {Op::Post,      Size::ThreeLevels, nullptr},
    {Op::Kill,      Size::OneLeaf,     nullptr},
    {Op::Kill,      Size::ThreeLevels, nullptr},
    {Op::DeleteOld, Size::OneLeaf,     nullptr},
    {Op::DeleteOld, Size::ThreeLevels, nullptr},
    {Op::Pack,      Size::OneLeaf,     nullptr},
    {Op::Pack,      Size::ThreeLevels, nullptr},
    {Op::Repair,    Size::OneLeaf,     nullptr},
    {Op::Repair,    Size::ThreeLevels, nullptr},
    {Op::RecoverImport, Size::OneLeaf,     nullptr},
    {Op::RecoverImport, Size::ThreeLevels, nullptr},
    {Op::RecoverPack,   Size::OneLeaf,     nullptr},
    {Op::RecoverPack,   Size::ThreeLevels, nullptr},
    // clang-format on
};

std::string case_name(const Case& c) {
    return std::string(op_name(c.op)) + ", " + size_name(c.size);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << case_name(c);
}

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, EveryImageEndsSoundWithEveryAcknowledgedBulletin) {
    const Case& c = GetParam();
    const Recording& rec = recording(c.op, c.size);
    ASSERT_EQ(rec.problem, "");
    ASSERT_FALSE(rec.log.changes.empty());
    // The recorder missed nothing: the whole log, kept whole, is the run's end state.
    std::string problem;
    CutChoice all;
    all.cut = rec.log.changes.size();
    ASSERT_TRUE(crash_image(rec.before, rec.log, all, true, &problem) == rec.after) << problem;
    ASSERT_EQ(problem, "");
    if (is_recovery(c.op)) {
        // A pack writes no journal: its new index has a work file of its own.
        ASSERT_TRUE(rec.before.count(c.op == Op::RecoverPack ? "KOV.idx.pack" : "KOV.idx.jnl"));
        ASSERT_EQ(rec.before.count("KOV.pak"), c.op == Op::RecoverPack ? 1u : 0u);
    } else if (c.size != Size::NoDatabase) {
        const std::string& index = rec.before.at("KOV.idx");
        ASSERT_GE(index.size(), (size_t)kRootBlockSize);
        int height = (uint8_t)index[kNodeSize + 4] | ((uint8_t)index[kNodeSize + 5] << 8);
        ASSERT_EQ(height, c.size == Size::OneLeaf ? 1 : 3);
    }

    Tally t = sweep(c.op, c.size);
    summary()[case_name(c)] = t;
    std::string counts = std::to_string(t.bad) + " of " + std::to_string(t.images) + " images (" +
                         std::to_string(t.acked) + " cut after the acknowledgement) lose data (" +
                         std::to_string(t.lost) + " acknowledged lost, " +
                         std::to_string(t.broken) + " broken entries, " +
                         std::to_string(t.unsound) + " unsound, " + std::to_string(t.killed_back) +
                         " with kills back)";
    std::string examples;
    for (const std::string& e : t.examples) examples += "\n  " + e;
    printf("[ powercut ] %s: %zu calls, %d images in %.1f s; %s\n", case_name(c).c_str(),
           rec.log.changes.size(), t.images, t.seconds, counts.c_str());
    if (t.bad > 0 && c.loses != nullptr) GTEST_SKIP() << c.loses << ": " << counts << examples;
    EXPECT_EQ(t.bad, 0) << counts << examples;
    if (t.bad == 0 && c.loses != nullptr)
        printf(
            "[ powercut ] %s: no image of this sweep lost data; once its images in kImages "
            "pass too, clear its reason in kCases\n",
            case_name(c).c_str());
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             std::string name;
                             for (char ch : case_name(p.param))
                                 if (isalnum((unsigned char)ch)) name += ch;
                             return name;
                         });

// Single images that lost data, kept to be replayed: the operation, the
// database, and the choice as describe() prints it.  Clear an entry's reason
// once the store keeps that image sound.
struct Image {
    Op op;
    Size size;
    CutChoice choice;
    const char* loses;
};

const Image kImages[] = {
    // Each image once lost data; each is kept as the test of its mend.
    // Cut before the first call: no file at all.  kovchk finds nothing to check, and kovchk -R
    // must not make an index without a data file.
    {Op::Import, Size::NoDatabase, {0, 3864147451u, 0.000, true, true}, nullptr},
    // Only the door's lock file reached the disk: the same.
    {Op::Post, Size::NoDatabase, {1, 3385446668u, 1.000, false, true}, nullptr},
    // Cut after kovdelp -K ended, everything synced: the database is sound, and kovchk -R must
    // not bring back the bulletins of the nodes the deletion freed.  (The run's last call was
    // its 33rd when each journal save had its own sync; it is the 15th since the overwrites
    // wait for one save.)
    {Op::DeleteOld, Size::ThreeLevels, {15, 4068576671u, 1.000, false, true}, nullptr},
    {Op::DeleteOld, Size::ThreeLevels, {15, 4068576669u, 0.583, true, true}, nullptr},
    // The deletion's one journal save: its header goes out with the old bytes in one write
    // (the 7th call), synced by the 8th, before the first overwrite.  Cut before that sync
    // (the batch partly landed, torn) and just after it (nothing overwritten yet), and after
    // the run's last call.
    {Op::DeleteOld, Size::ThreeLevels, {7, 4068576701u, 0.500, true, true}, nullptr},
    {Op::DeleteOld, Size::ThreeLevels, {8, 4068576702u, 0.500, true, true}, nullptr},
    {Op::DeleteOld, Size::ThreeLevels, {27, 4068576703u, 0.500, true, true}, nullptr},
    // The import's new nodes had no journal; -R took their entries back, one of them pointing
    // at 118 zero bytes where a torn write left a hole.  Now the rollback cuts them off.
    {Op::Import, Size::ThreeLevels, {8, 1209711867u, 1.000, false, true}, nullptr},
    {Op::Import, Size::ThreeLevels, {11, 1209711701u, 0.449, true, true}, nullptr},
    // A pack cut short: the old data file's records were gone and the index still pointed at
    // them, or entries pointed past the end of the new data file's unsynced tail.  Now the
    // pack is undone whole.
    {Op::Pack, Size::OneLeaf, {7, 935440124u, 0.640, true, true}, nullptr},
    {Op::Pack, Size::OneLeaf, {6, 935440156u, 0.402, true, true}, nullptr},
    {Op::Pack, Size::OneLeaf, {11, 935440208u, 0.855, true, true}, nullptr},
    {Op::Pack, Size::ThreeLevels, {58, 3589875873u, 0.618, true, true}, nullptr},
    {Op::Pack, Size::ThreeLevels, {88, 3589875876u, 0.220, true, true}, nullptr},
};

void PrintTo(const Image& image, std::ostream* os) {
    *os << op_name(image.op) << ", " << size_name(image.size) << ", " << describe(image.choice);
}

class PowerCutImage : public ::testing::TestWithParam<Image> {};

TEST_P(PowerCutImage, EndsSoundWithEveryAcknowledgedBulletin) {
    const Image& image = GetParam();
    const Recording& rec = recording(image.op, image.size);
    ASSERT_EQ(rec.problem, "");
    ASSERT_LE(image.choice.cut, rec.log.changes.size()) << "the run makes fewer calls now";
    Board board;
    board.write_common();
    Verdict v = run_image(image.op, rec, board, image.choice);
    if (v.bad()) save_image(image.op, image.size, rec, image.choice);
    if (v.bad() && image.loses != nullptr) GTEST_SKIP() << image.loses << ": " << v.why;
    EXPECT_FALSE(v.bad()) << describe(image.choice) << ": " << v.why;
}

INSTANTIATE_TEST_SUITE_P(Losses, PowerCutImage, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<Image>& p) {
                             std::string name;
                             for (char ch :
                                  std::string(op_name(p.param.op)) + "_" + size_name(p.param.size))
                                 if (isalnum((unsigned char)ch)) name += ch;
                             return name + "_cut" + std::to_string(p.param.choice.cut) + "_seed" +
                                    std::to_string(p.param.choice.seed);
                         });

// Prints the table of every case that ran, for a run on demand.
class Summary : public ::testing::Environment {
   public:
    void TearDown() override {
        if (summary().empty()) return;
        printf("\n%-28s %7s %6s %6s %6s %7s %8s %7s\n", "operation", "images", "acked", "losing",
               "lost", "broken", "unsound", "killed");
        for (const auto& s : summary()) {
            const Tally& t = s.second;
            printf("%-28s %7d %6d %6d %6d %7d %8d %7d   (%.1f s)\n", s.first.c_str(), t.images,
                   t.acked, t.bad, t.lost, t.broken, t.unsound, t.killed_back, t.seconds);
        }
        printf(
            "acked: images cut after the acknowledgement; losing: images with any fault; lost:\n"
            "acknowledged bulletins missing, torn or not there once; broken: entries reading back\n"
            "as no bulletin of the run; unsound: kovchk -R left faults or the next run failed;\n"
            "killed: images where an acknowledged kill came back.\n");
    }
};
::testing::Environment* const summary_env = ::testing::AddGlobalTestEnvironment(new Summary);

}  // namespace
}  // namespace powercut

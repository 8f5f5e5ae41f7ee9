// The whole programs timed as processes (kov_addp, kovdelp -K and -P, the
// door's express listing on a socketpair) beside their peers on SQLite and
// LMDB (bench_peers.cpp), the peak memory of an import and a pack as N grows,
// the door's CPU while it waits at the menu, and keys timed to their full
// answers as a caller feels them, alone and beside doors listing non-stop.
//
// Each repetition runs every side on the same input in its own directory;
// the first one also checks that the peers left the same data file and the
// same keys and offsets as ours after each program, and listed the same
// bulletins (titles, dates and lines in the same order) as the door.
//
// The programs run from copies in a board directory of their own, as a
// sysop installs them, with their clock pinned by the clock shim so that the
// imported keys fall on chosen days.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "store/index.h"

extern char** environ;

namespace bench {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kBoardDay = 1700006400;  // a midnight, UTC
constexpr int kLineFd = 3;
// Where the preloaded peak reporter (bench/peak_rss.c) writes in the child.
constexpr int kPeakFd = 9;
constexpr size_t kPeakReportSize = 32;
constexpr int kIoChunk = 1 << 16;
constexpr int kPollMs = 100;
constexpr int kCallerMinutes = 600;
constexpr int kCallerLines = 25;
constexpr int kLastUserSize = 180;
constexpr int kLastUserMinutes = 110;
constexpr int kLastUserLines = 175;
constexpr char kReadPrompt[] = "[ENTER] for Next";
constexpr char kPressAKey[] = "Press a key to continue";
constexpr char kMenuPrompt[] = "Select: ";
constexpr size_t kTailKeep = 64;

struct Run {
    double seconds;
    long max_rss_kib;
    int exit_code;
};

struct Spawn {
    std::vector<std::string> args;  // argv[0] is the program's path
    std::vector<std::string> env;   // added to this process's environment
    std::string cwd;
    int line = -1;  // becomes descriptor 3 of the child
};

// The read end of the pipe the spawned child reports its own peak on; -1
// when none is open.  Linux carries the spawner's high-water mark into the
// child across exec (fork and posix_spawn alike), so ru_maxrss alone never
// shows a peak below this process's own.
int peak_pipe = -1;

// The child's environment gets the peak reporter preloaded, after any shim
// the run asks for.
std::vector<std::string> with_peak_reporter(std::vector<std::string> env) {
    std::string preload = KOVBENCH_PEAK_LIB;
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it->rfind("LD_PRELOAD=", 0) == 0) {
            preload = it->substr(strlen("LD_PRELOAD=")) + ":" + preload;
            env.erase(it);
            break;
        }
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("KOVBENCH_PEAK_FD=" + std::to_string(kPeakFd));
    return env;
}

pid_t spawn(const Spawn& s) {
    std::vector<char*> argv;
    for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int peak_fds[2];
    if (pipe2(peak_fds, O_CLOEXEC) != 0) fail("pipe", strerror(errno));
    // A grandchild that kept the write end open must not hold up the read.
    fcntl(peak_fds[0], F_SETFL, O_NONBLOCK);
    std::vector<std::string> env_text = with_peak_reporter(s.env);
    for (char** e = environ; *e; e++) env_text.push_back(*e);
    std::vector<char*> envp;
    for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (s.line >= 0) posix_spawn_file_actions_adddup2(&actions, s.line, kLineFd);
    posix_spawn_file_actions_adddup2(&actions, peak_fds[1], kPeakFd);
    if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, s.cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(peak_fds[1]);
    if (rc != 0) fail("cannot start", s.args[0] + ": " + strerror(rc));
    if (peak_pipe >= 0) close(peak_pipe);
    peak_pipe = peak_fds[0];
    return pid;
}

// The peak the child reported, or -1 when it ended without a report.
long reported_peak() {
    if (peak_pipe < 0) return -1;
    char text[kPeakReportSize] = {0};
    ssize_t n = read(peak_pipe, text, sizeof text - 1);
    close(peak_pipe);
    peak_pipe = -1;
    return n > 0 ? atol(text) : -1;
}

Run finish(pid_t pid, double started) {
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) fail("wait", std::to_string(pid));
    Run r;
    r.seconds = now_seconds() - started;
    long peak = reported_peak();
    r.max_rss_kib = peak > 0 ? peak : usage.ru_maxrss;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Run run_to_end(const Spawn& s) {
    double started = now_seconds();
    return finish(spawn(s), started);
}

void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fail("cannot write", path);
    }
}

// The import file of N bulletins, the same texts the store workloads store.
void write_import_file(const std::string& path, int count) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) fail("cannot write", path);
    for (int64_t i = 0; i < count; i++) {
        BulletinHeader header;
        const char* lines[kLinesPerBulletin];
        int lengths[kLinesPerBulletin];
        bulletin_content(i, &header, lines, lengths);
        char title[kBulletinTitleSize + 1];
        bulletin_get_title(&header, title, sizeof title);
        fprintf(f, "\\\\\\%s\n", title);
        for (int j = 0; j < kLinesPerBulletin; j++) fprintf(f, "%s\n", lines[j]);
    }
    if (fclose(f) != 0) fail("cannot write", path);
}

struct Board {
    std::string dir;  // with a trailing slash
    std::string faketime_lib;
    int count;
    int64_t import_time;  // the first third of the keys ends with day 0
    int64_t delete_time;  // day 2's last second: -K2 then takes exactly that third
};

std::string board_file(const Board& b, const char* name) {
    return b.dir + name;
}

Board make_board(const ProgramOptions& opt, int count) {
    Board b;
    b.dir = opt.work_dir + "board-" + std::to_string(count) + "/";
    b.faketime_lib = opt.faketime_lib;
    b.count = count;
    // The keys are the import's clock plus 1, 2, ...: the first third's last is day 0's end,
    // whatever N is, so the deletion takes a third and the pack keeps two thirds (as the
    // store's own pack workload does).
    b.import_time = kBoardDay + kSecondsPerDay - 1 - count / 3;
    b.delete_time = kBoardDay + 3 * kSecondsPerDay - 1;
    remove_tree(b.dir);
    make_dir(b.dir);
    for (const char* program : {"kovp", "kov_addp", "kovdelp"}) {
        std::string to = b.dir + program;
        copy_file(opt.bin_dir + "/" + program, to);
        chmod(to.c_str(), 0755);
    }
    write_text(board_file(b, "kov.ctl"),
               "sysop Bench Sysop\ncolour 9 14 11 7 30\nlastuser_path .\ncharset cp437\ntitles\n");
    write_text(board_file(b, "kov_no.bbs"), "Nothing new.\r\n");
    write_text(board_file(b, "kov_no.gbs"), "Nothing new.\r\n");
    std::string record(kLastUserSize, '\0');
    record.replace(0, strlen("Jane Caller"), "Jane Caller");
    record[kLastUserMinutes] = (char)(kCallerMinutes & 0xFF);
    record[kLastUserMinutes + 1] = (char)(kCallerMinutes >> 8);
    record[kLastUserLines] = (char)kCallerLines;
    write_text(board_file(b, "lastuser.bbs"), record);
    write_import_file(board_file(b, "bench.txt"), count);
    return b;
}

Spawn program(const Board& b, const char* name, int64_t clock) {
    Spawn s;
    s.args = {b.dir + name};
    s.cwd = b.dir;
    s.env = {"TZ=UTC"};
    if (clock >= 0 && !b.faketime_lib.empty()) {
        s.env.push_back("LD_PRELOAD=" + b.faketime_lib);
        s.env.push_back("KOVTEST_TIME=" + std::to_string(clock));
        s.env.push_back("KOVTEST_SPEED=0");
    }
    return s;
}

void clear_database(const Board& b) {
    unlink(board_file(b, "KOV.dat").c_str());
    unlink(board_file(b, "KOV.idx").c_str());
    unlink(board_file(b, "kov_dat.bak").c_str());
}

void save_database(const Board& b, const char* suffix) {
    copy_file(board_file(b, "KOV.dat"), board_file(b, "KOV.dat") + suffix);
    copy_file(board_file(b, "KOV.idx"), board_file(b, "KOV.idx") + suffix);
}

void restore_database(const Board& b, const char* suffix) {
    clear_database(b);
    copy_file(board_file(b, "KOV.dat") + suffix, board_file(b, "KOV.dat"));
    copy_file(board_file(b, "KOV.idx") + suffix, board_file(b, "KOV.idx"));
}

Run checked(const char* what, const Run& r) {
    if (r.exit_code != 0) fail(what, "exit code " + std::to_string(r.exit_code));
    return r;
}

Run run_import(const Board& b) {
    clear_database(b);
    Spawn s = program(b, "kov_addp", b.import_time);
    s.args.push_back("-Ibench.txt");
    return checked("kov_addp", run_to_end(s));
}

// At day 2's end, -K2 removes exactly the keys of day 0 and before.
Run run_delete(const Board& b) {
    Spawn s = program(b, "kovdelp", b.delete_time);
    s.args.push_back("-K2");
    return checked("kovdelp -K2", run_to_end(s));
}

Run run_pack(const Board& b) {
    Spawn s = program(b, "kovdelp", b.delete_time);
    s.args.push_back("-P");
    return checked("kovdelp -P", run_to_end(s));
}

// Feeds the door's output through a small window to find the prompts in it.
struct LineReader {
    int fd;
    std::string tail;
    uint64_t bytes = 0;
    bool closed = false;
    std::string* all = nullptr;  // when set, every byte read is kept here

    // Reads what is there; true when `text` came by in it.
    bool read_for(const char* text) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) return false;
        char chunk[kIoChunk];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            closed = true;
            return false;
        }
        bytes += (uint64_t)n;
        if (all) all->append(chunk, (size_t)n);
        tail.append(chunk, (size_t)n);
        bool found = tail.find(text) != std::string::npos;
        if (tail.size() > kTailKeep) tail.erase(0, tail.size() - kTailKeep);
        return found;
    }

    void until(const char* text) {
        while (!closed && !read_for(text)) {
        }
        tail.clear();
        if (closed) fail("the door closed its line before", text);
    }
};

// The express listing, newest first: N at the first reading prompt makes it
// non-stop, a key at the end lets the door go.  A peer lists at once and waits
// for the key.  `all`, when set, gets every byte of the line.
Run run_listing(Spawn s, bool door, uint64_t* bytes, std::string* all, double* stretch) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "");
    if (door) {
        s.args.push_back("-P" + std::to_string(kLineFd));
        s.args.push_back("-X+");
    }
    s.line = pair[1];
    double started = now_seconds();
    pid_t pid = spawn(s);
    close(pair[1]);
    LineReader line{pair[0], ""};
    line.all = all;
    if (door) {
        // The board's kov.ctl names the charset, so the door asks no charset question: any
        // answer sent unasked would be keys at the first prompt, each with its pause.
        line.until(kReadPrompt);
        if (write(pair[0], "N", 1) != 1) fail("write", "line");
    }
    // The stretch runs from the listing's first byte, after the door's pause for the N.
    uint64_t before = line.bytes;
    bool ended = false;
    while (!line.closed && line.bytes == before) ended = line.read_for(kPressAKey);
    double listing_from = now_seconds();
    if (!ended) line.until(kPressAKey);
    *stretch = now_seconds() - listing_from;
    if (write(pair[0], " ", 1) != 1) fail("write", "line");
    while (!line.closed) line.read_for("\x01");
    close(pair[0]);
    *bytes = line.bytes;
    return checked(door ? "kovp -X+" : "peer listing", finish(pid, started));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU time the process has had, in nanoseconds (the scheduler's own count,
// finer than the clock ticks of /proc/<pid>/stat).
int64_t cpu_ns(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) fail("cannot read", path);
    long long ns = -1;
    int got = fscanf(f, "%lld", &ns);
    fclose(f);
    if (got != 1 || ns < 0) fail("odd schedstat", path);
    return ns;
}

// --- Our programs beside their peers on SQLite and LMDB ---

constexpr int kSides = 3;
const char* const kSideNames[kSides] = {"kov", "SQLite", "LMDB"};
const char* const kPeerKinds[kSides] = {nullptr, "sqlite", "lmdb"};
enum ProgramRow { kRowImport, kRowDelete, kRowPack, kRowList, kRows };
const char* const kRowNames[kRows] = {"kov_addp -Ibench.txt", "kovdelp -K2 (a third goes)",
                                      "kovdelp -P (two thirds kept)", "kovp -X+ non-stop listing"};

using Entries = std::vector<std::pair<std::string, int32_t>>;

std::string self_exe() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) fail("readlink", "/proc/self/exe");
    exe[n] = '\0';
    return exe;
}

std::string side_dir(const Board& b, int side) {
    return side == 0 ? b.dir : b.dir + kPeerKinds[side] + "/";
}

Spawn peer(const Board& b, int side, const char* action, int64_t now) {
    Spawn s;
    s.args = {self_exe(), "--peer", kPeerKinds[side], action, side_dir(b, side)};
    if (now >= 0) s.args.push_back(std::to_string(now));
    s.cwd = side_dir(b, side);
    s.env = {"TZ=UTC"};
    return s;
}

Entries our_entries(const Board& b) {
    Entries all;
    IndexFile ix;
    if (!index_open(board_file(b, kIndexName).c_str(), &ix, 0).ok()) abort();
    if (!index_first(&ix).ok()) abort();
    IndexEntry e;
    while (index_next(&e, &ix).ok()) all.push_back({e.key, e.data_offset});
    if (!index_close(&ix).ok()) abort();
    return all;
}

std::string file_text(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) fail("cannot read", path);
    std::string text;
    char block[kIoChunk];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
    fclose(f);
    return text;
}

// Each side left the same data file and the same keys with the same offsets.
void expect_same_files(const Board& b, const char* after) {
    std::string ours = file_text(board_file(b, kDataName));
    Entries our_keys = our_entries(b);
    for (int side = 1; side < kSides; side++) {
        if (file_text(side_dir(b, side) + kDataName) != ours) {
            fail(after, std::string(kSideNames[side]) + "'s data file differs from ours");
        }
        if (peer_entries(kPeerKinds[side], side_dir(b, side)) != our_keys) {
            fail(after, std::string(kSideNames[side]) + "'s keys or offsets differ from ours");
        }
    }
}

// What a listing shows of the bulletins, without the screens around them: the title
// boxes' middles and every line ended by a line feed (the dates and the texts), in order.
std::vector<std::string> listed_items(const std::string& bytes) {
    std::vector<std::string> items;
    size_t at = 0;
    const std::string erase = "\033[K";
    while (at < bytes.size()) {
        size_t next = bytes.find(erase, at);
        if (next == std::string::npos) next = bytes.size();
        std::string piece = bytes.substr(at, next - at);
        size_t start = piece.find_first_not_of("\r\n");
        if (start != std::string::npos && start > 0 && piece[start] == '|') piece.erase(0, start);
        bool text_line = piece.size() > 1 && piece.back() == '\n' && piece[0] != '\r';
        if (piece.rfind("| ", 0) == 0 || text_line) {
            items.push_back(piece);
        }
        at = next + erase.size();
    }
    return items;
}

void copy_or_link(const std::string& from, const std::string& to) {
    unlink(to.c_str());
    if (link(from.c_str(), to.c_str()) != 0) copy_file(from, to);
}

// --- Key to full answer, as a caller feels it ---
//
// One caller on a socketpair, each key sent at a random moment (a pause of 0 to 100 ms
// after the last answer, so that keys fall anywhere in the door's own rhythm) and timed
// from its write to the last text of its answer.

constexpr int kKeyMomentSpreadMs = 100;
constexpr char kOrderQuestionEnd[] = "[Y/n]";
constexpr char kReadPromptEnd[] = "[S]top";
constexpr char kTitleRuler[] = ",\033[K\r\n ";  // the end of the title question
constexpr char kFirstLine[] = " 1: ";
constexpr char kSecondLine[] = " 2: ";
constexpr char kTypedTitle[] = "Timed";
constexpr char kTypedLine[] = "one line";
constexpr int kWakeSeconds = 5;

constexpr char kListPromptEnd[] = "[Q]uit: ";
constexpr char kFindPhrase[] = "number 999";  // about a hundred titles: a full first page

enum LatencyRow { kLatMenu, kLatEnter, kLatEcho, kLatSave, kLatTitles, kLatFind, kLatRows };
const char* const kLatencyNames[kLatRows] = {
    "menu key to its answer (R Y S key E)", "Enter at the reading prompt",
    "a field's echo (title and text)",      "S saves a posting, to the menu",
    "a titles page (T, then Enter)",        "find: Enter to the first page"};

struct Caller {
    LineReader line;
    std::vector<double>* rows;
    unsigned seed;
};

void random_moment(Caller* c) {
    int ms = (int)(rand_r(&c->seed) % kKeyMomentSpreadMs);
    struct timespec pause = {0, (long)ms * 1000000L};
    nanosleep(&pause, nullptr);
}

// Sends one key and waits for `answer`; its time goes to `row` unless row is negative.
void timed_key(Caller* c, char key, const char* answer, int row) {
    random_moment(c);
    c->line.tail.clear();
    double sent = now_seconds();
    if (write(c->line.fd, &key, 1) != 1) fail("write", "line");
    c->line.until(answer);
    if (row >= 0) c->rows[row].push_back((now_seconds() - sent) * 1e3);
}

// R, Y at the order question, Enter at the reading prompt, S and a key back to the menu;
// then E, a title and a line typed key by key, the end of the text, and S to save.
void caller_cycle(Caller* c, bool read_too) {
    if (read_too) {
        timed_key(c, 'R', kOrderQuestionEnd, kLatMenu);
        timed_key(c, 'Y', kReadPromptEnd, kLatMenu);
        timed_key(c, '\r', kReadPromptEnd, kLatEnter);
        timed_key(c, 'S', kPressAKey, kLatMenu);
        timed_key(c, ' ', kMenuPrompt, kLatMenu);
        // The titles list, page by page, and a search of the whole board.
        timed_key(c, 'T', kListPromptEnd, kLatTitles);
        for (int page = 0; page < 3; page++) timed_key(c, '\r', kListPromptEnd, kLatTitles);
        timed_key(c, 'Q', kMenuPrompt, -1);
        timed_key(c, 'F', kTitleRuler, -1);
        for (const char* k = kFindPhrase; *k; k++) timed_key(c, *k, std::string(1, *k).c_str(), -1);
        timed_key(c, '\r', kListPromptEnd, kLatFind);
        timed_key(c, 'Q', kMenuPrompt, -1);
    }
    int echo = read_too ? kLatEcho : -1;
    timed_key(c, 'E', kTitleRuler, read_too ? kLatMenu : -1);
    for (const char* k = kTypedTitle; *k; k++) timed_key(c, *k, std::string(1, *k).c_str(), echo);
    timed_key(c, '\r', kFirstLine, -1);
    for (const char* k = kTypedLine; *k; k++) timed_key(c, *k, std::string(1, *k).c_str(), echo);
    timed_key(c, '\r', kSecondLine, -1);
    timed_key(c, '\r', kMenuPrompt, -1);
    timed_key(c, 'S', kMenuPrompt, kLatSave);
}

void print_latency(const char* name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    size_t p99 = (v.size() * 99 + 99) / 100 - 1;
    printf("  %-40s %9.2f %9.2f %9.2f %6zu\n", name, median(v), v[p99], v.back(), v.size());
}

// Readers that list the whole board non-stop, again and again, each on a line of its own,
// in a process of their own until it is told to stop.
[[noreturn]] void run_readers(const Board& b, int count) {
    static volatile sig_atomic_t stop = 0;
    signal(SIGTERM, [](int) { stop = 1; });
    struct Reader {
        pid_t pid;
        int fd;
        std::string tail;
    };
    std::vector<Reader> readers((size_t)count, Reader{-1, -1, ""});
    auto start = [&](Reader* r) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "");
        Spawn s = program(b, "kovp", -1);
        s.args.push_back("-P" + std::to_string(kLineFd));
        s.args.push_back("-X+");
        s.line = pair[1];
        r->pid = spawn(s);
        close(pair[1]);
        r->fd = pair[0];
        r->tail.clear();
    };
    for (Reader& r : readers) start(&r);
    std::vector<pollfd> polls(readers.size());
    std::vector<char> chunk(kIoChunk);
    while (!stop) {
        for (size_t i = 0; i < readers.size(); i++) polls[i] = {readers[i].fd, POLLIN, 0};
        if (poll(polls.data(), polls.size(), kPollMs) <= 0) continue;
        for (size_t i = 0; i < readers.size(); i++) {
            if (polls[i].revents == 0) continue;
            Reader& r = readers[i];
            ssize_t n = read(r.fd, chunk.data(), chunk.size());
            if (n <= 0) {
                close(r.fd);
                waitpid(r.pid, nullptr, 0);
                start(&r);
                continue;
            }
            r.tail.append(chunk.data(), (size_t)n);
            const char* key = nullptr;
            if (r.tail.find(kReadPrompt) != std::string::npos) key = "N";
            if (r.tail.find(kPressAKey) != std::string::npos) key = " ";
            if (key != nullptr) {
                if (write(r.fd, key, 1) != 1) {
                    // A reader that is gone shows as its end of file next.
                }
                r.tail.clear();
            }
            if (r.tail.size() > kTailKeep) r.tail.erase(0, r.tail.size() - kTailKeep);
        }
    }
    for (Reader& r : readers) kill(r.pid, SIGKILL);
    for (Reader& r : readers) waitpid(r.pid, nullptr, 0);
    _exit(0);
}

// Wake-ups a second of a door at its menu on a socket line: its context switches, counted
// by the kernel, over kWakeSeconds.
double idle_wakeups(pid_t pid) {
    auto switches = [pid]() {
        std::string path = "/proc/" + std::to_string(pid) + "/status";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) fail("cannot read", path);
        char text[256];
        long long total = 0, n = 0;
        while (fgets(text, sizeof text, f)) {
            if (sscanf(text, "voluntary_ctxt_switches: %lld", &n) == 1) total += n;
            if (sscanf(text, "nonvoluntary_ctxt_switches: %lld", &n) == 1) total += n;
        }
        fclose(f);
        return total;
    };
    long long before = switches();
    double t0 = now_seconds();
    sleep(kWakeSeconds);
    return (double)(switches() - before) / (now_seconds() - t0);
}

struct CallerDoor {
    pid_t pid;
    double started;
    Caller caller;
};

CallerDoor start_caller(const Board& b, std::vector<double>* rows, unsigned seed) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "");
    Spawn s = program(b, "kovp", -1);
    s.args.push_back("-P" + std::to_string(kLineFd));
    s.line = pair[1];
    CallerDoor d{-1, now_seconds(), Caller{LineReader{pair[0], ""}, rows, seed}};
    d.pid = spawn(s);
    close(pair[1]);
    d.caller.line.until(kMenuPrompt);
    return d;
}

void end_caller(CallerDoor* d) {
    if (write(d->caller.line.fd, "Q", 1) != 1) fail("write", "line");
    while (!d->caller.line.closed) d->caller.line.read_for("\x01");
    close(d->caller.line.fd);
    checked("kovp at the menu", finish(d->pid, d->started));
}

}  // namespace

void run_latency(const ProgramOptions& opt, int readers) {
    Board b = make_board(opt, opt.count);
    run_import(b);
    std::vector<double> rows[kLatRows];
    int cycles = 4 * opt.repetitions;
    CallerDoor door = start_caller(b, rows, 1);
    for (int i = 0; i < cycles; i++) caller_cycle(&door.caller, true);
    double wakeups = idle_wakeups(door.pid);
    end_caller(&door);

    std::vector<double> loaded[kLatRows];
    CallerDoor busy = start_caller(b, loaded, 2);
    pid_t reading = fork();
    if (reading < 0) fail("fork", strerror(errno));
    if (reading == 0) run_readers(b, readers);
    sleep(1);  // every reader is at its listing
    for (int i = 0; i < cycles; i++) caller_cycle(&busy.caller, false);
    kill(reading, SIGTERM);
    waitpid(reading, nullptr, 0);
    end_caller(&busy);

    printf(
        "\nKey to full answer on a socketpair, %d bulletins, keys at random moments "
        "(ms):\n\n  %-40s %9s %9s %9s %6s\n",
        opt.count, "what the caller does", "median", "p99", "max", "keys");
    for (int r = 0; r < kLatRows; r++) print_latency(kLatencyNames[r], rows[r]);
    std::string name = "S saves while " + std::to_string(readers) + " nodes read non-stop";
    print_latency(name.c_str(), loaded[kLatSave]);
    printf("  the door idle at its menu: %.1f wake-ups a second\n", wakeups);
    remove_tree(b.dir);
    fflush(stdout);
}

namespace {}  // namespace

void run_programs(const ProgramOptions& opt) {
    // Without the shim the imported keys fall on today's clock and no peer's keys can match.
    if (opt.faketime_lib.empty() || access(opt.faketime_lib.c_str(), R_OK) != 0) {
        fail("the clock shim is missing (build the kovbench_faketime target)", opt.faketime_lib);
    }
    Board b = make_board(opt, opt.count);
    for (int side = 1; side < kSides; side++) {
        make_dir(side_dir(b, side));
        copy_or_link(board_file(b, "bench.txt"), side_dir(b, side) + "bench.txt");
    }
    int64_t later = b.delete_time;
    std::vector<double> times[kRows][kSides];
    long peak[kRows][kSides] = {};
    std::vector<double> stretches[kSides];  // the listing from its first bulletin to its end
    uint64_t listed_bytes = 0;
    for (int rep = 0; rep < opt.repetitions; rep++) {
        bool check = rep == 0;
        Run r[kRows][kSides];
        // Import, then each side's listing of the full database.
        r[kRowImport][0] = run_import(b);
        for (int side = 1; side < kSides; side++) {
            r[kRowImport][side] =
                checked("peer import", run_to_end(peer(b, side, "import", b.import_time)));
        }
        if (check) expect_same_files(b, "after the import");
        save_database(b, ".full");
        std::string shown[kSides];
        for (int side = 0; side < kSides; side++) {
            Spawn s = side == 0 ? program(b, "kovp", -1) : peer(b, side, "list", -1);
            double stretch = 0;
            r[kRowList][side] =
                run_listing(s, side == 0, &listed_bytes, check ? &shown[side] : nullptr, &stretch);
            stretches[side].push_back(stretch);
        }
        if (check) {
            std::vector<std::string> ours = listed_items(shown[0]);
            if (ours.size() < (size_t)b.count * (kLinesPerBulletin + 2)) {
                fail("the listing", "ours showed too little: " + std::to_string(ours.size()));
            }
            for (int side = 1; side < kSides; side++) {
                std::vector<std::string> theirs = listed_items(shown[side]);
                if (theirs != ours) {
                    size_t i = 0;
                    while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) i++;
                    fprintf(stderr, "item %zu of %zu/%zu: ours \"%s\" theirs \"%s\"\n", i,
                            ours.size(), theirs.size(), i < ours.size() ? ours[i].c_str() : "",
                            i < theirs.size() ? theirs[i].c_str() : "");
                    fail("the listing", std::string(kSideNames[side]) + " listed other bulletins");
                }
                shown[side].clear();
            }
        }
        r[kRowDelete][0] = run_delete(b);
        for (int side = 1; side < kSides; side++) {
            r[kRowDelete][side] =
                checked("peer delete", run_to_end(peer(b, side, "delete", later)));
        }
        if (check) expect_same_files(b, "after the age deletion");
        save_database(b, ".half");
        r[kRowPack][0] = run_pack(b);
        for (int side = 1; side < kSides; side++) {
            r[kRowPack][side] = checked("peer pack", run_to_end(peer(b, side, "pack", -1)));
        }
        if (check) expect_same_files(b, "after the pack");
        restore_database(b, ".half");
        for (int row = 0; row < kRows; row++) {
            for (int side = 0; side < kSides; side++) {
                times[row][side].push_back(r[row][side].seconds);
                peak[row][side] = std::max(peak[row][side], r[row][side].max_rss_kib);
            }
        }
    }
    printf(
        "\nWhole programs, %d bulletins, median of %d runs (ms), each side's files and\n"
        "listing checked against ours; ratio: ours over the faster peer:\n\n",
        opt.count, opt.repetitions);
    printf("  %-30s %9s %9s %9s %8s %10s\n", "program", "kov", "SQLite", "LMDB", "ratio",
           "peak KiB");
    for (int row = 0; row < kRows; row++) {
        double m[kSides];
        for (int side = 0; side < kSides; side++) m[side] = median(times[row][side]);
        double faster = std::min(m[1], m[2]);
        printf("  %-30s %9.1f %9.1f %9.1f %8.2f %10ld\n", kRowNames[row], m[0] * 1e3, m[1] * 1e3,
               m[2] * 1e3, m[0] / faster, peak[row][0]);
    }
    printf("  %-30s %9.1f %9.1f %9.1f %8.2f\n", "  of it, first byte to last",
           median(stretches[0]) * 1e3, median(stretches[1]) * 1e3, median(stretches[2]) * 1e3,
           median(stretches[0]) / std::min(median(stretches[1]), median(stretches[2])));
    printf("  (the listing sent %" PRIu64 " bytes to the caller's line)\n", listed_bytes);
    fflush(stdout);
}

int memory_child(const char* what, const char* dir, int count) {
    Fixture f{dir, count};
    if (strcmp(what, "import") == 0) {
        ours_bench.import(f);
    } else if (strcmp(what, "thirds") == 0) {
        ours_bench.delete_thirds(f);
    } else if (strcmp(what, "pack") == 0) {
        ours_bench.pack(f);
    } else {
        return 2;
    }
    return 0;
}

void run_memory(const ProgramOptions& opt, const std::vector<int>& counts) {
    printf("\nPeak memory (maximum resident set), one process per step:\n");
    printf("  %10s %14s %14s %16s %16s\n", "N", "store import", "store pack", "kov_addp",
           "kovdelp -P");
    for (int count : counts) {
        std::string dir = opt.work_dir + "memory-" + std::to_string(count) + "/";
        remove_tree(dir);
        make_dir(dir);
        std::string self = "/proc/self/exe";
        char exe[4096];
        ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
        if (n <= 0) fail("readlink", self);
        exe[n] = '\0';
        long rss[2] = {0, 0};
        const char* steps[] = {"import", "thirds", "pack"};
        for (const char* step : steps) {
            Spawn s;
            s.args = {exe, "--child", step, dir, std::to_string(count)};
            Run r = checked(step, run_to_end(s));
            if (strcmp(step, "import") == 0) rss[0] = r.max_rss_kib;
            if (strcmp(step, "pack") == 0) rss[1] = r.max_rss_kib;
        }
        remove_tree(dir);
        Board b = make_board(opt, count);
        long addp = run_import(b).max_rss_kib;
        run_delete(b);
        long pack = run_pack(b).max_rss_kib;
        remove_tree(b.dir);
        printf("  %10d %11ld KiB %11ld KiB %13ld KiB %13ld KiB\n", count, rss[0], rss[1], addp,
               pack);
        fflush(stdout);
    }
}

void run_idle(const ProgramOptions& opt, int seconds) {
    Board b = make_board(opt, 10);
    run_import(b);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "");
    Spawn s = program(b, "kovp", -1);
    s.args.push_back("-P" + std::to_string(kLineFd));
    s.line = pair[1];
    double started = now_seconds();
    pid_t pid = spawn(s);
    close(pair[1]);
    LineReader line{pair[0], ""};
    line.until(kMenuPrompt);
    int64_t before = cpu_ns(pid);
    double t0 = now_seconds();
    // Keep draining the line so that nothing the door writes can block it.
    while (now_seconds() - t0 < seconds) line.read_for("\x01");
    int64_t after = cpu_ns(pid);
    double waited = now_seconds() - t0;
    if (write(pair[0], "Q", 1) != 1) fail("write", "line");
    while (!line.closed) line.read_for("\x01");
    close(pair[0]);
    Run r = finish(pid, started);
    double cpu = (double)(after - before) / 1e9;
    printf(
        "\nThe door at its menu, waiting for a key for %.1f s: %.1f ms of CPU, "
        "%.3f%% of one core (exit code %d)\n",
        waited, cpu * 1e3, cpu / waited * 100.0, r.exit_code);
    remove_tree(b.dir);
    fflush(stdout);
}

}  // namespace bench

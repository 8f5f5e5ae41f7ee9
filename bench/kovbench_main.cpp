// kovbench: times the bulletin store against SQLite and LMDB on the same
// logical work, and the suite's programs as whole processes.
//
//   kovbench [-nN | --large] [-rR] [-dDIR] [--csv=FILE] [--stores] [--programs]
//            [--memory] [--idle] [--latency [--readers=R]] [--bin=DIR] [--only=W] [--store=S]
//
// Without a choice of parts it runs the store workloads only.  Each store
// workload is repeated R times (stores interleaved within a repetition) and
// its median reported, with the ratios to the other two stores and, for our
// store, the node reads and writes per operation counted at its transfer
// functions.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "store/store_io.h"

namespace bench {

namespace {

constexpr int kStores = 3;
constexpr char kDefaultWorkDir[] = "/var/tmp";
constexpr int kIdleSeconds = 10;
constexpr int kLatencyReaders = 255;
constexpr int kOursIndex = 0;
constexpr int kSqliteIndex = 1;
constexpr int kLmdbIndex = 2;

// The order is fixed by kOursIndex, kSqliteIndex and kLmdbIndex. The same number selects the store
// for --store, the column in the printed table and the column in the CSV, so a reordering has to
// change all of them together.
const StoreBench* const kAllStores[kStores] = {&ours_bench, &sqlite_bench, &lmdb_bench};

struct Options {
    int count = kDefaultBulletins;
    int repetitions = kDefaultRepetitions;
    std::string work_dir;
    std::string csv;
    std::string bin_dir = KOVBENCH_BIN_DIR;
    bool stores = false, programs = false, memory = false, idle = false, latency = false;
    int readers = kLatencyReaders;
    // A negative value here and in only_store means no filter, since 0 is a valid workload and a
    // valid store.
    int only = -1;        // one workload, by its number
    int only_store = -1;  // one store, by its number
};

// The speed goals, as ratios of our median to the others'.
struct Goal {
    double vs_sqlite;  // 0: none
    double vs_lmdb;
};

// The values index kWorkloadNames, kGoals and the expected counts in run_once, and they are also
// the --only argument and the second CSV column. A new workload goes before kWorkloads, which is
// the count, and needs an entry in each of those tables.
enum Workload { kImport, kWalk, kFind, kDeleteHalf, kPack, kPost, kWorkloads };

const char* const kWorkloadNames[kWorkloads] = {
    "import N",           "walk forward+back",      "find 10,000 random",
    "delete oldest half", "pack (a third deleted)", "posting cycle x1000"};
const Goal kGoals[kWorkloads] = {{0.35, 1.0}, {1.0, 3.0}, {1.0, 3.0},
                                 {0.5, 0.0},  {0.5, 0.0}, {0.5, 0.0}};

// Results of one workload: seconds[i] gains one entry per repetition of store i.
struct Sample {
    std::vector<double> seconds[kStores];
    StoreStats counted;  // our store, last repetition
    int64_t operations;  // what the counts are divided by
};

// Takes the vector by value because it sorts it, leaving the caller's samples in run order. An
// even count averages the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. No samples
// gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Relies on work_dir already ending in a slash, as make_work_dir returns it. The slash added at
// the end is needed too, because copy_tree appends a dot straight to the path.
Fixture fixture(const Options& opt, const StoreBench& s, const char* what) {
    return Fixture{opt.work_dir + s.name + "-" + what + "/", opt.count};
}

void fresh_dir(const std::string& dir) {
    remove_tree(dir);
    make_dir(dir);
}

void copy_tree(const std::string& from, const std::string& to) {
    fresh_dir(to);
    // The dot after the source's trailing slash makes cp copy the contents of the directory,
    // hidden files included, rather than nest the directory itself inside the target.
    std::string command = "cp -a '" + from + ".' '" + to + "'";
    if (system(command.c_str()) != 0) fail("cannot copy", from);
}

// Checks that a store really did the work it was timed for. Callers run it outside the timed
// section.
void expect_keys(const StoreBench& s, const Fixture& f, int64_t expected, const char* after) {
    int64_t got = s.key_count(f);
    if (got != expected) {
        fail(after, std::string(s.name) + " holds " + std::to_string(got) + " keys, not " +
                        std::to_string(expected));
    }
}

// The databases the workloads start from, made once per store, untimed.
void make_masters(const Options& opt) {
    for (const StoreBench* s : kAllStores) {
        Fixture full = fixture(opt, *s, "full");
        fresh_dir(full.dir);
        s->import(full);
        expect_keys(*s, full, opt.count, "import");
        Fixture thirds = fixture(opt, *s, "thirds");
        copy_tree(full.dir, thirds.dir);
        s->delete_thirds(thirds);
        // A third is rounded up: with 10 bulletins (10 + 2) / 3 = 4 go and 6 stay. The same
        // formula appears in operations_of and run_once and must stay in step with them.
        expect_keys(*s, thirds, opt.count - (opt.count + 2) / 3, "deleting a third");
    }
}

// Gives the divisor for the per-operation node counts. A walk visits each key twice, forward and
// back, and a pack is charged for the keys that survived the deletion, not for those deleted.
int64_t operations_of(Workload w, int count) {
    switch (w) {
        case kImport:
            return count;
        case kWalk:
            return 2 * (int64_t)count;
        case kFind:
            return kFindCount;
        case kDeleteHalf:
            return count / 2;
        case kPack:
            return count - (count + 2) / 3;
        default:
            return kPostCycles;
    }
}

// One timed run of a workload on one store, from its own starting copy.
double run_once(const Options& opt, const StoreBench& s, Workload w,
                const std::vector<int>& numbers, StoreStats* counted) {
    Fixture full = fixture(opt, s, "full");
    Fixture work = fixture(opt, s, "work");
    switch (w) {
        case kImport:
            fresh_dir(work.dir);
            break;
        case kWalk:
        case kFind:
            // These two run directly on the master and skip the copy, so they must leave it
            // unchanged: later runs copy from it or read it again.
            work = full;
            break;
        case kPack:
            copy_tree(fixture(opt, s, "thirds").dir, work.dir);
            break;
        default:
            copy_tree(full.dir, work.dir);
    }
    // Writes out the dirty pages left by the copying, so that this disk traffic does not fall into
    // the timed section.
    sync();
    // store_stats is a running total across runs, so a run's share is the difference between this
    // snapshot and the value afterwards.
    StoreStats before = store_stats;
    double started = now_seconds();
    switch (w) {
        case kImport:
            s.import(work);
            break;
        case kWalk:
            s.walk(work);
            break;
        case kFind:
            s.find(work, numbers);
            break;
        case kDeleteHalf:
            s.delete_half(work);
            break;
        case kPack:
            s.pack(work);
            break;
        default:
            s.post(work, opt.count, kPostCycles);
    }
    double seconds = now_seconds() - started;
    // The differences are taken before expect_keys, so that node accesses made by counting the
    // keys are not charged to the workload.
    counted->node_reads = store_stats.node_reads - before.node_reads;
    counted->node_writes = store_stats.node_writes - before.node_writes;
    // Keys left after each workload, in enum order. For 10 bulletins: 10, 10, 10, 5, 6 and 10 +
    // kPostCycles. An odd count keeps the larger half: 7 leaves 4.
    int64_t expected[kWorkloads] = {opt.count,
                                    opt.count,
                                    opt.count,
                                    opt.count - opt.count / 2,
                                    opt.count - (opt.count + 2) / 3,
                                    opt.count + kPostCycles};
    expect_keys(s, work, expected[w], kWorkloadNames[w]);
    return seconds;
}

void print_row(Workload w, const Sample& sample) {
    double m[kStores];
    for (int i = 0; i < kStores; i++) m[i] = median(sample.seconds[i]);
    double vs_sqlite = m[kOursIndex] / m[kSqliteIndex];
    double vs_lmdb = m[kOursIndex] / m[kLmdbIndex];
    // A goal of 0 passes without a comparison. For the import, medians of 30, 100 and 40 ms give
    // ratios 0.30 and 0.75, within 0.35 and 1.0, so the row says met.
    const Goal& g = kGoals[w];
    bool met =
        (g.vs_sqlite == 0 || vs_sqlite <= g.vs_sqlite) && (g.vs_lmdb == 0 || vs_lmdb <= g.vs_lmdb);
    char goal[32];
    if (g.vs_lmdb != 0) {
        snprintf(goal, sizeof goal, "<=%.2f, <=%.1f", g.vs_sqlite, g.vs_lmdb);
    } else {
        snprintf(goal, sizeof goal, "<=%.2f", g.vs_sqlite);
    }
    double ops = (double)sample.operations;
    // Medians are held in seconds and shown in milliseconds. The column widths match the heading
    // printed by run_stores.
    printf("%-24s %9.1f %9.1f %9.1f %7.2f %7.2f  %-13s %-6s %7.3f %7.3f\n", kWorkloadNames[w],
           m[0] * 1e3, m[1] * 1e3, m[2] * 1e3, vs_sqlite, vs_lmdb, goal, met ? "met" : "MISSED",
           (double)sample.counted.node_reads / ops, (double)sample.counted.node_writes / ops);
}

void write_csv(const Options& opt, const Sample samples[kWorkloads]) {
    if (opt.csv.empty()) return;
    // Appends, so runs with different counts can collect in one file; the count in the first
    // column tells them apart. Times here are in seconds.
    FILE* f = fopen(opt.csv.c_str(), "a");
    if (!f) fail("cannot write", opt.csv);
    for (int w = 0; w < kWorkloads; w++) {
        fprintf(f, "%d,%d", opt.count, w);
        for (int i = 0; i < kStores; i++) fprintf(f, ",%.6f", median(samples[w].seconds[i]));
        fprintf(f, "\n");
    }
    fclose(f);
}

void run_stores(const Options& opt) {
    printf("Making the starting databases of %d bulletins...\n", opt.count);
    fflush(stdout);
    make_masters(opt);
    // Drawn once, so every store and repetition looks up the same bulletins.
    std::vector<int> numbers = random_bulletins(opt.count);
    Sample samples[kWorkloads];
    for (int w = 0; w < kWorkloads; w++) {
        samples[w].operations = operations_of((Workload)w, opt.count);
        if (opt.only >= 0 && opt.only != w) continue;
        for (int rep = 0; rep < opt.repetitions; rep++) {
            // With the stores innermost, a slow spell of the machine tends to hit all three rather
            // than distort one store's median.
            for (int i = 0; i < kStores; i++) {
                if (opt.only_store >= 0 && opt.only_store != i) continue;
                StoreStats counted;
                double t = run_once(opt, *kAllStores[i], (Workload)w, numbers, &counted);
                samples[w].seconds[i].push_back(t);
                if (i == kOursIndex) samples[w].counted = counted;
            }
        }
    }
    printf(
        "\n%d bulletins, median of %d runs (ms); ratios ours/SQLite and ours/LMDB;\n"
        "node reads and writes per operation of our store (per key inserted, visited,\n"
        "found, deleted, moved or posted; the checks after each run not counted):\n\n",
        opt.count, opt.repetitions);
    printf("%-24s %9s %9s %9s %7s %7s  %-13s %-6s %7s %7s\n", "workload", "kov", "SQLite", "LMDB",
           "/SQLite", "/LMDB", "goal", "", "reads", "writes");
    for (int w = 0; w < kWorkloads; w++) {
        if (opt.only < 0 || opt.only == w) print_row((Workload)w, samples[w]);
    }
    fflush(stdout);
    // A CSV line holds a median for each store, and the file gets a line for each workload, so
    // filtered runs are not recorded.
    if (opt.only < 0 && opt.only_store < 0) write_csv(opt, samples);
}

[[noreturn]] void usage() {
    fputs(
        "usage: kovbench [-nN | --large] [-rR] [-dDIR] [--csv=FILE] [--bin=DIR]\n"
        "                [--stores] [--programs] [--memory] [--idle]\n"
        "                [--latency [--readers=R]]  (keys to answers; R nodes listing)\n"
        "                [--only=W] [--store=S]  (one workload 0-5, one store 0-2)\n",
        stderr);
    exit(2);
}

Options parse(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // rfind with position 0 matches only at the start of the argument. "--readers=" therefore
        // does not match "-r", its second character being a dash.
        if (a.rfind("-n", 0) == 0) {
            opt.count = atoi(a.c_str() + 2);
        } else if (a == "--large") {
            opt.count = kLargeBulletins;
        } else if (a.rfind("-r", 0) == 0) {
            opt.repetitions = atoi(a.c_str() + 2);
        } else if (a.rfind("-d", 0) == 0) {
            opt.work_dir = a.substr(2);
        } else if (a.rfind("--csv=", 0) == 0) {
            opt.csv = a.substr(6);
        } else if (a.rfind("--bin=", 0) == 0) {
            opt.bin_dir = a.substr(6);
        } else if (a.rfind("--only=", 0) == 0) {
            opt.only = atoi(a.c_str() + 7);
        } else if (a.rfind("--store=", 0) == 0) {
            opt.only_store = atoi(a.c_str() + 8);
        } else if (a == "--stores") {
            opt.stores = true;
        } else if (a == "--programs") {
            opt.programs = true;
        } else if (a == "--memory") {
            opt.memory = true;
        } else if (a == "--idle") {
            opt.idle = true;
        } else if (a == "--latency") {
            opt.latency = true;
        } else if (a.rfind("--readers=", 0) == 0) {
            opt.readers = atoi(a.c_str() + 10);
        } else {
            usage();
        }
    }
    // Two is the smallest count that leaves work everywhere: with 1, the delete-half and pack
    // workloads would have 0 operations to divide by. This also rejects text after -n or -r that
    // atoi turns into 0.
    if (opt.count < 2 || opt.repetitions < 1) usage();
    if (!opt.stores && !opt.programs && !opt.memory && !opt.idle && !opt.latency) {
        opt.stores = true;
    }
    return opt;
}

std::string make_work_dir(const std::string& wanted) {
    std::string base = wanted.empty() ? kDefaultWorkDir : wanted;
    std::string pattern = base + "/kovbench.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!mkdtemp(text.data())) fail("cannot make a directory in", base);
    return std::string(text.data()) + "/";
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // The two internal modes are handled before parse, which would reject them with the usage
    // text. peer_main receives the arguments shifted by one, so its argv[0] is "--peer".
    if (argc >= 2 && strcmp(argv[1], "--peer") == 0) return peer_main(argc - 1, argv + 1);
    if (argc == 5 && strcmp(argv[1], "--child") == 0) {
        return memory_child(argv[2], argv[3], atoi(argv[4]));
    }
    Options opt = parse(argc, argv);
    // From here work_dir is the newly created directory inside the one the user named, so the
    // remove_tree at the end deletes only that and not the user's directory.
    opt.work_dir = make_work_dir(opt.work_dir);
    ProgramOptions p{opt.bin_dir, KOVBENCH_FAKETIME_LIB, opt.work_dir, opt.count, opt.repetitions};
    // The chosen parts run in this fixed order, whatever the order of the flags.
    if (opt.stores) run_stores(opt);
    if (opt.programs) run_programs(p);
    if (opt.memory) run_memory(p, {10000, 100000, kLargeBulletins});
    if (opt.idle) run_idle(p, kIdleSeconds);
    if (opt.latency) run_latency(p, opt.readers);
    remove_tree(opt.work_dir);
    return 0;
}

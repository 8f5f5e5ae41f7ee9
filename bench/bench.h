// kovbench: the same logical work done by the bulletin store and by two
// embedded databases, SQLite and LMDB, each holding the same text keys and
// data-file offsets and appending to a data file through the same code.
//
// Every workload runs in a directory of its own per store; the database it
// starts from is made (untimed) by the setup step of the run, so repetitions
// never see each other's changes.  Times are wall clock, CLOCK_MONOTONIC.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/bulletin.h"
#include "store/data_file.h"

namespace bench {

constexpr int kDefaultBulletins = 100000;
constexpr int kLargeBulletins = 1000000;
constexpr int kDefaultRepetitions = 5;
constexpr int kFindCount = 10000;
constexpr int kPostCycles = 1000;
constexpr int kLinesPerBulletin = 5;
constexpr int kShortestLine = 72;          // lines of about 80 characters, within the
constexpr int kLongestLine = 79;           // 79 the import keeps
constexpr int64_t kFirstKey = 1600000000;  // ten digits for every N used here
constexpr int kKeySize = 24;               // room for any 64-bit number
constexpr char kDataName[] = "KOV.dat";
constexpr char kIndexName[] = "KOV.idx";

// What each workload is given.
struct Fixture {
    std::string dir;  // the store's own directory, with a trailing slash
    int count;        // N
};

// --- Bulletins: deterministic, the same for every store ---
void bulletin_key(int64_t number, char out[kKeySize]);
// The header and lines of bulletin `number`; lines point into a shared pool.
void bulletin_content(int64_t number, BulletinHeader* header, const char* lines[],
                      int line_lengths[]);
// The numbers of kFindCount random existing bulletins, the same every run.
std::vector<int> random_bulletins(int count);

// --- The data file, appended and read the same way for every store ---
struct DataWriter;
DataWriter* data_open_append(const std::string& path);
// Appends bulletin `number`; returns its offset.  Ends the run on failure.
int32_t data_append(DataWriter* w, int64_t number);
int32_t data_end_offset(DataWriter* w);
void data_write(DataWriter* w, int64_t number);
void data_sync(DataWriter* w);
void data_close(DataWriter* w);

struct DataReader;
DataReader* data_open_read(const std::string& path);
// Reads the header at offset as the reading loop does; returns its line count.
int data_read_header(DataReader* r, int32_t offset);
// Copies the record at offset of `from` to the end of `to`; returns its new offset.
int32_t data_copy_record(DataReader* from, int32_t offset, DataWriter* to);
void data_close(DataReader* r);

// --- One store under test ---
struct StoreBench {
    const char* name;
    void (*import)(const Fixture& f);
    void (*walk)(const Fixture& f);
    void (*find)(const Fixture& f, const std::vector<int>& numbers);
    // Deletes bulletins 0 .. count/2 - 1 while walking every key.
    void (*delete_half)(const Fixture& f);
    // Deletes every third bulletin (setup for the pack, untimed).
    void (*delete_thirds)(const Fixture& f);
    void (*pack)(const Fixture& f);
    // Posting cycles of bulletins first .. first + cycles - 1.
    void (*post)(const Fixture& f, int64_t first, int cycles);
    // Number of keys left (for the checks after a workload).
    int64_t (*key_count)(const Fixture& f);
};

extern const StoreBench ours_bench;
extern const StoreBench sqlite_bench;
extern const StoreBench lmdb_bench;

// --- Helpers ---
double now_seconds();
[[noreturn]] void fail(const char* what, const std::string& detail);
void remove_tree(const std::string& path);
void make_dir(const std::string& path);
void copy_file(const std::string& from, const std::string& to);
std::string data_path(const Fixture& f);

// Whole programs, peak memory and the door at rest (bench_programs.cpp).
struct ProgramOptions {
    std::string bin_dir;       // where kovp, kov_addp and kovdelp are
    std::string faketime_lib;  // the clock shim, for keys on chosen days
    std::string work_dir;
    int count;
    int repetitions;
};
void run_programs(const ProgramOptions& opt);
void run_memory(const ProgramOptions& opt, const std::vector<int>& counts);
void run_idle(const ProgramOptions& opt, int seconds);
// Key to full answer as a caller feels it, alone and while `readers` other doors list.
void run_latency(const ProgramOptions& opt, int readers);
// The whole programs' peers on SQLite and LMDB (bench_peers.cpp): the child side of
// `kovbench --peer KIND ACTION DIR [NOW]`, and the keys with their offsets a peer holds.
int peer_main(int argc, char** argv);
std::vector<std::pair<std::string, int32_t>> peer_entries(const char* kind, const std::string& dir);
// The child side of run_memory: one import or pack in a fresh process.
int memory_child(const char* what, const char* dir, int count);

}  // namespace bench

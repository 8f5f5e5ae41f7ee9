// Packing the data file: the exact bytes of the packed file and the offsets
// in the index, the work file "kov_dat.bak" and every way the move or the
// copy can fail without losing a bulletin, data files that do not match
// their index, and a large database checked by the store's checker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "maint/maint.h"
#include "store/check.h"
#include "store/index.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"
#include "tests/support/test_env.h"

namespace {

using kovtest::FixtureBulletin;
using kovtest::IndexEntries;
using kovtest::record_bytes;
using kovtest::RunOptions;
using kovtest::TestDir;

const std::string kBanner = "\nKOVDel v0.05a.OS/2 - KOV Database Maintanence Utility\n\n";
const std::string kPacking = "Packing KV data file....\n";
const std::string kTrouble = "\nTrouble opening a temporary work file. Packing failed.\n\n";
constexpr long long kNow = 1710504000;  // Fri Mar 15 12:00:00 2024 UTC

kovtest::Result run_kovdelp(const TestDir& dir, const std::vector<std::string>& args,
                            const std::string& cwd = "") {
    RunOptions opt;
    opt.args = args;
    opt.cwd = cwd;
    opt.fake_time = kNow;
    opt.clock_speed = 0;
    return kovtest::run(dir.program("kovdelp"), opt, 120000);
}

std::string packed_output(int retained) {
    return kBanner + kPacking + std::string(retained, 'o') + "\n\nRetaining " +
           std::to_string(retained) + " bulletins\n\nDone!\n\n";
}

// The records in key order, back to back, and the index that points at them.
struct Expected {
    std::string data;
    IndexEntries entries;
};

Expected packed(const std::vector<const FixtureBulletin*>& in_key_order) {
    Expected e;
    for (const FixtureBulletin* b : in_key_order) {
        e.entries.emplace_back(b->key, (int32_t)e.data.size());
        e.data += record_bytes(*b);
    }
    return e;
}

// A file of tests/data, whole.
std::string read_test_data(const std::string& name) {
    std::string bytes;
    FILE* f = fopen((std::string(KOV_TEST_DATA_DIR) + "/" + name).c_str(), "rb");
    if (!f) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

void expect_consistent(const TestDir& dir) {
    IndexCheckReport report;
    EXPECT_EQ(index_check(dir.file("KOV.idx").c_str(), dir.file("KOV.dat").c_str(), 0, &report), 1)
        << report.faults[0];
}

// Five records in the file, two of them without an index entry, keys out of
// file order, one without lines and one with a full-width title.
std::vector<FixtureBulletin> five_bulletins() {
    std::vector<FixtureBulletin> b = {
        {"1710000300", {"third by key", ""}},
        {"1710000100", {"killed"}, false},
        {"1710000200", {}},
        {"1710000050", {"deleted", "by", "age"}, false},
        {"1710000000", {"first by key"}},
    };
    b[2].title = std::string(75, 'T');
    b[4].author = std::string(41, 'A');
    return b;
}

TEST(MaintPack, KeepsIndexedRecordsInKeyOrderWithNewOffsets) {
    TestDir dir;
    std::vector<FixtureBulletin> b = five_bulletins();
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), b);
    std::string before;
    for (const FixtureBulletin& one : b) before += record_bytes(one);
    ASSERT_EQ(dir.read("KOV.dat"), before);

    Expected want = packed({&b[4], &b[2], &b[0]});
    for (int round = 1; round <= 2; ++round) {  // packing twice gives the same file
        kovtest::Result r = run_kovdelp(dir, {"-P"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, packed_output(3)) << kovtest::visible(r.out);
        EXPECT_EQ(dir.read("KOV.dat"), want.data) << "round " << round;
        EXPECT_EQ(kovtest::read_index(dir.file("KOV.idx")), want.entries) << "round " << round;
        EXPECT_FALSE(dir.exists("kov_dat.bak"));
        expect_consistent(dir);
    }
}

TEST(MaintPack, EmptyIndexGivesAnEmptyDataFile) {
    TestDir dir;
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"),
                            {FixtureBulletin{"1710000000", {"gone"}, false}});
    kovtest::Result r = run_kovdelp(dir, {"-P"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner + kPacking +
                         "Index file empty, nothing to do.\n\n"
                         "\n\nRetaining 0 bulletins\n\nDone!\n\n")
        << kovtest::visible(r.out);
    EXPECT_TRUE(dir.exists("KOV.dat"));
    EXPECT_EQ(dir.read("KOV.dat"), "");
}

TEST(MaintPack, NoIndexFileLeavesTheDataFileAlone) {
    TestDir dir;
    dir.write("KOV.dat", "records nobody refers to");
    kovtest::Result r = run_kovdelp(dir, {"-P"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner + kPacking + "Index file empty, nothing to do.\n\n");
    EXPECT_EQ(dir.read("KOV.dat"), "records nobody refers to");
    EXPECT_FALSE(dir.exists("kov_dat.bak"));
}

// The work file lies in the current directory; the move must neither replace
// a file of that name nor cross to another file system, nor begin for a data file
// the pack record cannot identify.  The documented line comes first, then a line
// naming the cause.
TEST(MaintPack, MoveToTheWorkFileFailsWithoutChangingAnything) {
    struct Case {
        const char* what;
        bool bak_in_cwd;
        bool other_file_system;
        bool data_missing;
        const char* cause;             // the start of the line after the documented one
        bool data_unreadable = false;  // a directory under its name: no identity to record
    };
    const std::vector<Case> cases = {
        {"kov_dat.bak present", true, false, false,
         "The current directory already holds a kov_dat.bak (another pack's work file"},
        {"another file system", false, true, false,
         "The current directory lies on another file system than the data file "},
        {"no data file", false, false, true, "The data file "},
        {"data file unreadable", false, false, false,
         "Writing the pack record failed: Invalid argument.", true},
    };
    for (const Case& c : cases) {
        TestDir dir;
        std::string cwd = dir.path;
        std::string shm_dir;
        if (c.other_file_system) {
            struct stat here, there;
            char templ[] = "/dev/shm/kovdelp-XXXXXX";
            if (stat(dir.path.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
                here.st_dev == there.st_dev || !mkdtemp(templ)) {
                continue;  // no second file system to move across
            }
            shm_dir = cwd = templ;
        }
        kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), five_bulletins());
        if (c.data_missing) unlink(dir.file("KOV.dat").c_str());
        if (c.data_unreadable) {
            unlink(dir.file("KOV.dat").c_str());
            mkdir(dir.file("KOV.dat").c_str(), 0755);
        }
        if (c.bak_in_cwd) dir.write("kov_dat.bak", "the operator's own file");
        std::string data = dir.read("KOV.dat");
        std::string index = dir.read("KOV.idx");
        kovtest::Result r = run_kovdelp(dir, {"-P"}, cwd);
        EXPECT_EQ(r.exit_code, 255) << c.what;
        const std::string said = kBanner + kPacking + kTrouble;
        EXPECT_EQ(r.out.substr(0, said.size()), said) << c.what << kovtest::visible(r.out);
        EXPECT_EQ(r.out.find(c.cause), said.size()) << c.what << kovtest::visible(r.out);
        EXPECT_EQ(r.out.find("\n\n", said.size()), r.out.size() - 2) << c.what;
        EXPECT_EQ(dir.read("KOV.dat"), data) << c.what;
        EXPECT_EQ(dir.exists("KOV.dat"), !c.data_missing) << c.what;
        EXPECT_EQ(dir.read("KOV.idx"), index) << c.what;
        if (c.bak_in_cwd) {
            EXPECT_EQ(dir.read("kov_dat.bak"), "the operator's own file");
        }
        if (!shm_dir.empty()) {
            EXPECT_NE(access((shm_dir + "/kov_dat.bak").c_str(), F_OK), 0);
            rmdir(shm_dir.c_str());
        }
    }
}

TEST(MaintPack, WorkFileInTheProgramDirectoryDoesNotMatterWhenRunFromElsewhere) {
    TestDir dir;
    TestDir cwd;
    std::vector<FixtureBulletin> b = five_bulletins();
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), b);
    dir.write("kov_dat.bak", "not ours");
    kovtest::Result r = run_kovdelp(dir, {"-P"}, cwd.path);
    EXPECT_EQ(r.exit_code, 0) << kovtest::visible(r.out);
    EXPECT_EQ(dir.read("KOV.dat"), packed({&b[4], &b[2], &b[0]}).data);
    EXPECT_EQ(dir.read("kov_dat.bak"), "not ours");
    EXPECT_FALSE(cwd.exists("kov_dat.bak"));
}

TEST(MaintPack, DeletesBeforePackingWhateverTheOptionOrder) {
    TestDir dir;
    std::vector<FixtureBulletin> b = {
        {kovtest::key_of(kNow - 40 * 86400), {"old"}},  // Sun Feb 04 12:00:00 2024
        {kovtest::key_of(kNow - 86400), {"young"}},
        {kovtest::key_of(kNow - 31 * 86400), {"old too"}},  // Tue Feb 13 12:00:00 2024
    };
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), b);
    kovtest::Result r = run_kovdelp(dir, {"-P", "-K30"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner +
                         "Deleting bulletin dated: Sun Feb 04 12:00:00 2024\n"
                         "Deleting bulletin dated: Tue Feb 13 12:00:00 2024\n" +
                         packed_output(1).substr(kBanner.size()))
        << kovtest::visible(r.out);
    Expected want = packed({&b[1]});
    EXPECT_EQ(dir.read("KOV.dat"), want.data);
    EXPECT_EQ(kovtest::read_index(dir.file("KOV.idx")), want.entries);
}

TEST(MaintPack, LargeDatabaseWithAThirdDeleted) {
    TestDir dir;
    const int kCount = 20000;
    std::vector<FixtureBulletin> b;
    for (int i = 0; i < kCount; ++i) {
        // Written in an order unlike the key order, with 0 to 3 lines each.
        long long t = 1700000000LL + (long long)((i * 7919) % kCount) * 60;
        FixtureBulletin one{kovtest::key_of(t), {}};
        for (int line = 0; line < i % 4; ++line) one.lines.push_back("line " + std::to_string(i));
        b.push_back(one);
    }
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), b);
    IndexFile ix;
    ASSERT_EQ(index_open(dir.file("KOV.idx").c_str(), &ix, 0), 1);
    for (int i = 0; i < kCount; i += 3) {
        IndexEntry e;
        index_entry_set(&e, b[i].key.c_str(), 0);
        ASSERT_EQ(index_delete(&e, &ix), 1);
    }
    index_close(&ix);

    std::vector<const FixtureBulletin*> kept;
    for (int i = 0; i < kCount; ++i) {
        if (i % 3 != 0) kept.push_back(&b[i]);
    }
    std::sort(kept.begin(), kept.end(),
              [](const FixtureBulletin* x, const FixtureBulletin* y) { return x->key < y->key; });
    Expected want = packed(kept);

    kovtest::Result r = run_kovdelp(dir, {"-P"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, packed_output((int)kept.size()));
    EXPECT_TRUE(dir.read("KOV.dat") == want.data);
    EXPECT_TRUE(kovtest::read_index(dir.file("KOV.idx")) == want.entries);
    IndexCheckReport report;
    EXPECT_EQ(index_check(dir.file("KOV.idx").c_str(), dir.file("KOV.dat").c_str(), 0, &report), 1)
        << report.faults[0];
    EXPECT_EQ(report.key_count, (int64_t)kept.size());
}

// Bulletins written in key order with three long lines each; those from `first_kept` on are
// in the index, but for `gap`: the records left are runs much longer than a write buffer.
std::vector<FixtureBulletin> adjacent_bulletins(int count, int first_kept, int gap) {
    std::vector<FixtureBulletin> b;
    for (int i = 0; i < count; ++i) {
        FixtureBulletin one{kovtest::key_of(1700000000LL + i * 60), {}};
        for (int line = 0; line < 3; ++line)
            one.lines.push_back(std::string(100, static_cast<char>('a' + i % 26)));
        one.indexed = i >= first_kept && i != gap;
        b.push_back(one);
    }
    return b;
}

// After an age deletion the records left lie back to back: two runs, each larger than a write
// buffer, and a last record cut short right behind the second, which is reported, not copied.
TEST(MaintPack, RunsOfAdjacentRecordsAndOneCutShortBehindThem) {
    TestDir dir;
    const int kCount = 900;
    std::vector<FixtureBulletin> b = adjacent_bulletins(kCount, 300, 600);
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), b);
    std::string data = dir.read("KOV.dat");
    const long cut_at = (long)(data.size() - record_bytes(b.back()).size());
    dir.write("KOV.dat", data.substr(0, data.size() - 5));
    std::vector<const FixtureBulletin*> kept;
    for (int i = 300; i < kCount - 1; ++i) {
        if (i != 600) kept.push_back(&b[i]);
    }
    Expected want = packed(kept);

    kovtest::Result r = run_kovdelp(dir, {"-P"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner + kPacking + std::string(kept.size(), 'o') + "\nBulletin " +
                         b.back().key + " at offset " + std::to_string(cut_at) +
                         " cannot be read whole (the data file ends before its last line); it is "
                         "left out of the data file and the index.\n\n\nRetaining " +
                         std::to_string(kept.size()) + " bulletins\n\nDone!\n\n")
        << kovtest::visible(r.out);
    EXPECT_TRUE(dir.read("KOV.dat") == want.data);
    EXPECT_TRUE(kovtest::read_index(dir.file("KOV.idx")) == want.entries);
    expect_consistent(dir);
}

// The new index is the old one with every entry repointed and those of unreadable records
// deleted, node for node: byte for byte what the pack left when it repointed the index in place
// under the index's journal (tests/data/pack_index.idx, which that pack made from this board).
// Entries between the others whose records lie past the end of the file are deleted from
// several leaves, and the last record is cut short.
TEST(MaintPack, TheNewIndexIsTheOldOneRepointedByteForByte) {
    TestDir dir;
    std::vector<FixtureBulletin> b = adjacent_bulletins(900, 300, 600);
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), b);
    IndexEntries entries = kovtest::read_index(dir.file("KOV.idx"));
    for (int i = 0; i < 60; ++i)
        entries.emplace_back(kovtest::key_of(1700000000LL + (300 + 10 * i) * 60 + 30), 1 << 30);
    std::sort(entries.begin(), entries.end());
    kovtest::write_index(dir.file("KOV.idx"), entries);
    std::string data = dir.read("KOV.dat");
    dir.write("KOV.dat", data.substr(0, data.size() - 5));
    kovtest::Result r = run_kovdelp(dir, {"-P"});
    ASSERT_EQ(r.exit_code, 0) << kovtest::visible(r.out);
    EXPECT_EQ(kovtest::read_index(dir.file("KOV.idx")).size(), 900u - 300u - 2u);
    EXPECT_TRUE(dir.read("KOV.idx") == read_test_data("pack_index.idx"));
    expect_consistent(dir);
}

// The index refers to records the data file does not hold whole. Every
// record that can be read whole is copied byte for byte (a line longer than
// the readers' buffer and NUL bytes included); each other one is reported
// and its entry removed, so every entry left points at a whole record.
TEST(MaintPack, DataFileThatDoesNotMatchItsIndex) {
    TestDir dir;
    FixtureBulletin good{"1710000001", {std::string("nul\0inside", 10), "two"}};
    FixtureBulletin long_line{"1710000002", {std::string(150, 'L'), "after"}};
    FixtureBulletin cut{"1710000009", {"only", "two", "of", "five"}};
    std::string data = record_bytes(good) + record_bytes(long_line);
    const int32_t long_at = (int32_t)record_bytes(good).size();
    const int32_t cut_at = (int32_t)data.size();
    std::string cut_bytes = record_bytes(cut);
    data += cut_bytes.substr(0, cut_bytes.size() - std::string("of\nfive\n").size());
    const int32_t size = (int32_t)data.size();
    dir.write("KOV.dat", data);
    kovtest::write_index(dir.file("KOV.idx"), {
                                                  {good.key, 0},
                                                  {long_line.key, long_at},
                                                  {"1710000003", size + 1000},  // past the end
                                                  {"1710000004", size - 50},    // header cut
                                                  {"1710000005", -118},
                                                  {cut.key, cut_at},
                                              });
    kovtest::Result r = run_kovdelp(dir, {"-P"});
    EXPECT_EQ(r.exit_code, 0);
    auto report = [](const std::string& key, long offset, const char* why) {
        return "Bulletin " + key + " at offset " + std::to_string(offset) +
               " cannot be read whole (" + why +
               "); it is left out of the data file and the index.\n";
    };
    const char* kNoHeader = "its header lies outside the data file";
    EXPECT_EQ(r.out, kBanner + kPacking + "oo\n" + report("1710000003", size + 1000, kNoHeader) +
                         report("1710000004", size - 50, kNoHeader) +
                         report("1710000005", -118, kNoHeader) +
                         report(cut.key, cut_at, "the data file ends before its last line") +
                         "\n\nRetaining 2 bulletins\n\nDone!\n\n")
        << kovtest::visible(r.out);
    Expected want = packed({&good, &long_line});
    EXPECT_EQ(dir.read("KOV.dat"), want.data);
    EXPECT_EQ(kovtest::read_index(dir.file("KOV.idx")), want.entries);
    IndexCheckReport check;
    EXPECT_EQ(index_check(dir.file("KOV.idx").c_str(), nullptr, 0, &check), 1) << check.faults[0];
    EXPECT_FALSE(dir.exists("kov_dat.bak"));
}

// --- Failures after the move, in-process through the test world ---

const char* g_fail_mode = nullptr;  // the mode whose open fails
bool g_full_disk = false;           // writes of the new data file find the disk full
bool g_unreadable_work = false;     // reads of the work file fail (EISDIR, as a directory's)
int g_new_data_fd = -1;
int g_work_fd = -1;

bool names_work_file(const char* path) {
    return strcmp(path, "kov_dat.bak") == 0;
}

// The pack opens the work file to read and the new data file to append.
int failing_open(const char* path, int flags, mode_t mode) {
    bool work = names_work_file(path) && (flags & O_ACCMODE) == O_RDONLY;
    bool new_data = (flags & O_APPEND) != 0 && maint.data_file_name == path;
    if (g_fail_mode && ((g_fail_mode[0] == 'r' && work) || (g_fail_mode[0] == 'a' && new_data))) {
        errno = EACCES;
        return -1;
    }
    int fd = kRealEnv.open(path, flags, mode);
    if (work) g_work_fd = fd;
    if (new_data) g_new_data_fd = fd;
    return fd;
}

ssize_t full_disk_write(int fd, const void* bytes, size_t count) {
    if (g_full_disk && fd == g_new_data_fd) return (errno = ENOSPC), -1;
    return kRealEnv.write(fd, bytes, count);
}

ssize_t full_disk_copy(int from, int64_t* from_at, int to, int64_t* to_at, size_t count) {
    if (g_full_disk && to == g_new_data_fd) return (errno = ENOSPC), -1;
    return kRealEnv.copy_range(from, from_at, to, to_at, count);
}

ssize_t unreadable_work_read(int fd, void* bytes, size_t count, int64_t at) {
    if (g_unreadable_work && fd == g_work_fd) return (errno = EISDIR), -1;
    return kRealEnv.read_at(fd, bytes, count, at);
}

void pack_in(const TestDir& dir) {
    if (chdir(dir.path.c_str()) != 0) _exit(99);
    if (!freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(98);
    maint.data_file_name = dir.file("KOV.dat");
    maint.index_file_name = dir.file("KOV.idx");
    kovtest::TestEnv& world = kovtest::fake_env();
    world.open = failing_open;
    world.write = full_disk_write;
    world.copy_range = full_disk_copy;
    world.read_at = unreadable_work_read;
    pack_data_file();
    exit(0);
}

// Two packs in one process, the second in `second`: the first record (by key) of the second
// data file lies where the first pack's last record ended.
void pack_twice(const TestDir& first, const TestDir& second) {
    g_fail_mode = nullptr;
    g_full_disk = false;
    g_unreadable_work = false;
    if (!freopen(first.file("out.txt").c_str(), "w", stdout)) _exit(98);
    for (const TestDir* dir : {&first, &second}) {
        if (chdir(dir->path.c_str()) != 0) _exit(99);
        maint.data_file_name = dir->file("KOV.dat");
        maint.index_file_name = dir->file("KOV.idx");
        pack_data_file();
    }
    exit(0);
}

TEST(MaintPackDeathTest, ASecondPackInOneProcessGivesItsRecordsTheirNewOffsets) {
    TestDir first, second;
    FixtureBulletin a{"1710000000", {"first pack"}};
    FixtureBulletin unindexed{"1710000001", {"first pack"}, false};
    FixtureBulletin b{"1710000002", {"second pack"}};
    kovtest::write_database(first.file("KOV.dat"), first.file("KOV.idx"), {a});
    kovtest::write_database(second.file("KOV.dat"), second.file("KOV.idx"), {unindexed, b});
    EXPECT_EXIT(pack_twice(first, second), ::testing::ExitedWithCode(0), "");
    Expected want = packed({&b});
    EXPECT_EQ(second.read("KOV.dat"), want.data);
    EXPECT_EQ(kovtest::read_index(second.file("KOV.idx")), want.entries);
    expect_consistent(second);
}

TEST(MaintPackDeathTest, WorkFileThatCannotBeOpenedIsMovedBack) {
    struct Case {
        const char* fail_mode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"rb", "\nCannot read the work file kov_dat.bak: Permission denied. Packing failed.\n"},
        {"ab", "\nCannot create the new data file "},
    };
    for (const Case& c : cases) {
        TestDir dir;
        kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), five_bulletins());
        std::string data = dir.read("KOV.dat");
        std::string index = dir.read("KOV.idx");
        g_fail_mode = c.fail_mode;
        g_full_disk = false;
        EXPECT_EXIT(pack_in(dir), ::testing::ExitedWithCode(255), "");
        std::string out = dir.read("out.txt");
        EXPECT_EQ(out.find(kPacking + c.message), 0u) << kovtest::visible(out);
        EXPECT_NE(out.find("Packing failed.\nThe data file is unchanged.\n\n"), std::string::npos)
            << kovtest::visible(out);
        EXPECT_EQ(dir.read("KOV.dat"), data);
        EXPECT_EQ(dir.read("KOV.idx"), index);
        EXPECT_FALSE(dir.exists("kov_dat.bak"));
    }
}

// A pack that cannot write its new data file is undone: the old data file is back under its
// name, the index as it was, and nothing of the pack is left behind.
// A long run goes by another way than a few short records; both meet the full disk.
TEST(MaintPackDeathTest, NewDataFileThatCannotBeWrittenIsUndone) {
    for (const std::vector<FixtureBulletin>& board :
         {five_bulletins(), adjacent_bulletins(600, 100, -1)}) {
        TestDir dir;
        kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), board);
        std::string data = dir.read("KOV.dat");
        std::string index = dir.read("KOV.idx");
        std::string journal = dir.read("KOV.idx.jnl");  // the mark of the fixture's own change
        g_fail_mode = nullptr;
        g_full_disk = true;
        EXPECT_EXIT(pack_in(dir), ::testing::ExitedWithCode(1), "");
        std::string out = dir.read("out.txt");
        EXPECT_NE(
            out.find("failed: No space left on device. Packing stopped; the database is as it "
                     "was before the pack.\n"),
            std::string::npos)
            << kovtest::visible(out);
        EXPECT_EQ(out.find("Done!"), std::string::npos);
        EXPECT_EQ(dir.read("KOV.dat"), data);
        EXPECT_EQ(dir.read("KOV.idx"), index);
        EXPECT_FALSE(dir.exists("kov_dat.bak"));
        EXPECT_FALSE(dir.exists("KOV.pak"));
        EXPECT_FALSE(dir.exists("KOV.idx.pack"));
        EXPECT_EQ(dir.read("KOV.idx.jnl"), journal);
    }
}

// A read error in the old data file is no damaged record: the pack stops and is undone, and
// no bulletin is dropped from the index.
TEST(MaintPackDeathTest, AReadErrorInTheOldDataFileStopsThePackAndDropsNothing) {
    TestDir dir;
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), five_bulletins());
    std::string data = dir.read("KOV.dat");
    std::string index = dir.read("KOV.idx");
    g_fail_mode = nullptr;
    g_full_disk = false;
    g_unreadable_work = true;
    EXPECT_EXIT(pack_in(dir), ::testing::ExitedWithCode(1), "");
    g_unreadable_work = false;
    std::string out = dir.read("out.txt");
    EXPECT_NE(out.find("\nReading the old data file failed: Is a directory. Packing stopped; the "
                       "database is as it was before the pack.\n"),
              std::string::npos)
        << kovtest::visible(out);
    EXPECT_EQ(out.find("cannot be read whole"), std::string::npos);
    EXPECT_EQ(dir.read("KOV.dat"), data);
    EXPECT_EQ(dir.read("KOV.idx"), index);
    EXPECT_FALSE(dir.exists("kov_dat.bak"));
    EXPECT_FALSE(dir.exists("KOV.pak"));
}

}  // namespace

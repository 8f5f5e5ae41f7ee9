// The index's rollback journal when a change is cut short: whatever transfer
// of a change fails, rolling the journal back gives the file byte for byte as
// it was before the change, and the index is whole again.  The change touches
// nodes in scattered order through the 8-slot cache, so that write-backs save
// the old bytes of other dirty nodes and the root block along with their own,
// and nodes beside the root block are overwritten after their neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "base/path_capacity.h"
#include "store/checksum.h"
#include "store/fatal.h"
#include "store/index.h"
#include "store/journal.h"
#include "store/pager.h"
#include "store/store_io.h"
#include "tests/store_test_util.h"
#include "tests/support/journal_oracle.h"
#include "tests/support/test_env.h"

namespace {

constexpr int kBaseKeys = 3000;  // a two-level index of about 80 nodes
constexpr int kChangeSteps = 60;
constexpr int kDeleteStride = 379;  // coprime with kBaseKeys: every step a far node
constexpr int kInsertStride = 211;
constexpr int32_t kFirstKey = 1600000000;

std::string key_text(int i) {
    return std::to_string(kFirstKey + i);
}

void build_base(const std::string& path) {
    IndexFile ix;
    EXPECT_TRUE(index_create(path.c_str(), &ix, 0).ok());
    IndexEntry e;
    for (int i = 0; i < kBaseKeys; i++) {
        index_entry_set(&e, key_text(2 * i).c_str(), i);
        EXPECT_TRUE(index_insert(&e, &ix).ok());
    }
    EXPECT_TRUE(index_close(&ix).ok());
}

// What each of the suite's programs does with a status: a fault ends the process with the
// store's line and exit code 1, leaving the files as they are.
void as_a_program(const StoreStatus& status) {
    if (status.code != StoreCode::kDamaged) return;
    char line[kPathCapacity + 1024];
    store_fault_line(status, "\n", line, sizeof line);
    fputs(line, stdout);
    fflush(stdout);
    exit(kExitFault);
}

// Deletes and inserts keys all over the index, then closes it.
void change(const std::string& path, uint64_t fail_after) {
    IndexFile ix;
    as_a_program(index_open(path.c_str(), &ix, 0));
    if (fail_after)
        store_fail_transfer = store_stats.node_reads + store_stats.node_writes + fail_after;
    IndexEntry e;
    for (int j = 0; j < kChangeSteps; j++) {
        index_entry_set(&e, key_text(2 * ((j * kDeleteStride) % kBaseKeys)).c_str(), 0);
        as_a_program(index_delete(&e, &ix));
        index_entry_set(&e, key_text(2 * ((j * kInsertStride) % kBaseKeys) + 1).c_str(), j);
        as_a_program(index_insert(&e, &ix));
    }
    as_a_program(index_close(&ix));
}

// -1 when the file holds exactly `bytes`, else the first offset that differs.
long first_difference(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> now = store_test::read_file(path);
    for (size_t i = 0; i < now.size() && i < bytes.size(); i++) {
        if (now[i] != bytes[i]) return (long)i;
    }
    return now.size() == bytes.size() ? -1 : (long)std::min(now.size(), bytes.size());
}

class StoreJournal : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = store_test::make_scratch_dir();
        path_ = dir_ + "/KOV.idx";
    }
    void TearDown() override { store_test::remove_scratch_dir(dir_); }
    std::string dir_, path_;
};

TEST_F(StoreJournal, ACutShortChangeRollsBackToTheExactBytesAtEveryTransfer) {
    build_base(path_);
    const std::vector<uint8_t> before = store_test::read_file(path_);
    // The k-th transfer after the open fails, for every k until the change gets through.
    uint64_t k = 1;
    for (;; k++) {
        SCOPED_TRACE("failed transfer " + std::to_string(k));
        store_test::ChildResult r = store_test::run_in_child([&] { change(path_, k); });
        if (r.exit_code == 0) break;
        ASSERT_EQ(r.exit_code, kExitFault);
        bool overwrote = store_test::read_file(path_) != before;
        int applied = 0;
        ASSERT_TRUE(journal_rollback(path_.c_str(), &applied).ok());
        // Nothing is overwritten before the first save of old bytes.
        if (overwrote) {
            ASSERT_GT(applied, 0);
        }
        ASSERT_FALSE(journal_present(path_.c_str()));
        ASSERT_EQ(first_difference(path_, before), -1);
    }
    EXPECT_GT(k, 100u);  // the change reached well past the cache's 8 slots
    EXPECT_FALSE(journal_present(path_.c_str()));
}

TEST_F(StoreJournal, AWholeChangeLeavesNoJournalAndRollsNothingBack) {
    build_base(path_);
    const std::vector<uint8_t> before = store_test::read_file(path_);
    store_test::ChildResult r = store_test::run_in_child([&] { change(path_, 0); });
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_FALSE(journal_present(path_.c_str()));
    int applied = -1;
    EXPECT_TRUE(journal_rollback(path_.c_str(), &applied).ok());
    EXPECT_EQ(applied, 0);
    EXPECT_NE(store_test::read_file(path_), before);
}

// An index of the even keys 0, 2, ... 2 * (keys - 1), key i pointing at offset i: the file
// before a change, as its bytes.
std::vector<uint8_t> make_even_keys(const std::string& path, int keys) {
    IndexFile base;
    EXPECT_TRUE(index_create(path.c_str(), &base, 0).ok());
    IndexEntry e;
    for (int i = 0; i < keys; i++) {
        index_entry_set(&e, key_text(2 * i).c_str(), i);
        EXPECT_TRUE(index_insert(&e, &base).ok());
    }
    EXPECT_TRUE(index_close(&base).ok());
    return store_test::read_file(path);
}

// Runs `change(k)` in a child over the file `before`, failing its k-th transfer, for k growing
// by k / growth + 1 until a run ends whole; each run cut short ends as the program would, and
// its rollback gives back the exact bytes.  Returns how many runs were cut short.
template <class Change>
int cuts_that_roll_back(const std::string& path, const std::vector<uint8_t>& before,
                        uint64_t growth, Change change) {
    int cuts = 0;
    for (uint64_t k = 1;; k += k / growth + 1, cuts++) {
        SCOPED_TRACE("failed transfer " + std::to_string(k));
        store_test::write_file(path, before);
        store_test::ChildResult r = store_test::run_in_child([&] { change(k); });
        if (r.exit_code == 0) break;
        EXPECT_EQ(r.exit_code, kExitFault);
        int applied = -1;
        EXPECT_TRUE(journal_rollback(path.c_str(), &applied).ok());
        EXPECT_EQ(first_difference(path, before), -1);
        if (::testing::Test::HasFailure()) break;
    }
    return cuts;
}

// A change over more nodes than the node buffer behind the cache has places (so held writes
// give way to one another) that also adds more than a bulk load's worth of nodes at the end:
// cut short at transfers all through it, it rolls back to the exact bytes; whole, it holds
// exactly the keys it should.
constexpr int kWideBaseKeys = 64000;  // about 2,400 nodes
constexpr int kWideStride = 7;
constexpr int kWideNewKeys = 2000;  // about 70 nodes added at the end

void wide_change(const std::string& path, uint64_t fail_after) {
    IndexFile ix;
    as_a_program(index_open(path.c_str(), &ix, 0));
    if (fail_after)
        store_fail_transfer = store_stats.node_reads + store_stats.node_writes + fail_after;
    IndexEntry e;
    for (int i = 0; i < kWideBaseKeys; i += kWideStride) {
        index_entry_set(&e, key_text(2 * i).c_str(), 0);
        as_a_program(index_delete(&e, &ix));
        index_entry_set(&e, key_text(2 * ((i * 13) % kWideBaseKeys) + 1).c_str(), i);
        as_a_program(index_insert(&e, &ix));
    }
    for (int i = 0; i < kWideNewKeys; i++) {
        index_entry_set(&e, key_text(2 * kWideBaseKeys + i).c_str(), i);
        as_a_program(index_insert(&e, &ix));
    }
    as_a_program(index_close(&ix));
}

TEST_F(StoreJournal, AChangeWiderThanTheNodeBufferRollsBackExactlyAndEndsWhole) {
    const std::vector<uint8_t> before = make_even_keys(path_, kWideBaseKeys);
    ASSERT_GT(before.size(), (size_t)(kRootBlockSize + kBufferedNodes * kNodeSize));
    int cuts = cuts_that_roll_back(path_, before, 3, [&](uint64_t k) { wide_change(path_, k); });
    EXPECT_GT(cuts, 10);
    EXPECT_FALSE(journal_present(path_.c_str()));

    std::map<std::string, int32_t> want;
    for (int i = 0; i < kWideBaseKeys; i++) want[key_text(2 * i)] = i;
    for (int i = 0; i < kWideBaseKeys; i += kWideStride) {
        want.erase(key_text(2 * i));
        want[key_text(2 * ((i * 13) % kWideBaseKeys) + 1)] = i;
    }
    for (int i = 0; i < kWideNewKeys; i++) want[key_text(2 * kWideBaseKeys + i)] = i;
    std::map<std::string, int32_t> got;
    IndexEntry e;
    IndexFile ix;
    EXPECT_TRUE(index_open(path_.c_str(), &ix, 0).ok());
    while (index_next(&e, &ix).ok()) got[e.key] = e.data_offset;
    EXPECT_TRUE(index_close(&ix).ok());
    EXPECT_TRUE(got == want) << got.size() << " keys, " << want.size() << " wanted";
}

// What kovdelp -K does: a walk that deletes the oldest third of the keys frees a run of leaves
// at the start of the file and changes inner nodes all over it, and the inner nodes' first
// buffer places are taken by held leaves.  Every overwrite still waits for the one save at
// the end: the journal gets one write (its header with every old byte), and the deletion,
// cut short anywhere, rolls back to the exact bytes.
constexpr int kOldestBaseKeys = 90000;  // about 3,400 nodes: more than the buffer's places

int journal_writes = 0;

ssize_t counting_write(int fd, const void* bytes, size_t count) {
    journal_writes++;
    return kRealEnv.write(fd, bytes, count);
}

void delete_oldest_third(const std::string& path, uint64_t fail_after) {
    IndexFile ix;
    as_a_program(index_open(path.c_str(), &ix, 0));
    if (fail_after)
        store_fail_transfer = store_stats.node_reads + store_stats.node_writes + fail_after;
    const std::string last_old = key_text(2 * (kOldestBaseKeys / 3));
    IndexEntry e;
    as_a_program(index_first(&ix));
    StoreStatus stepped;
    while ((stepped = index_next(&e, &ix)).ok()) {
        if (std::string(e.key) < last_old) as_a_program(index_delete(&e, &ix));
    }
    as_a_program(stepped);
    as_a_program(index_close(&ix));
}

TEST_F(StoreJournal, DeletingTheOldestKeysSavesEveryOldByteInOneJournalWrite) {
    const std::vector<uint8_t> before = make_even_keys(path_, kOldestBaseKeys);
    IndexEntry e;
    ASSERT_GT(before.size(), (size_t)(kRootBlockSize + kBufferedNodes * kNodeSize));

    store_test::ChildResult whole = store_test::run_in_child([&] {
        kovtest::fake_env().write = counting_write;
        delete_oldest_third(path_, 0);
        kovtest::use_real_env();
        exit(journal_writes);
    });
    EXPECT_EQ(whole.exit_code, 1);
    IndexFile ix;
    EXPECT_TRUE(index_open(path_.c_str(), &ix, 0).ok());
    int left = 0;
    EXPECT_TRUE(index_first(&ix).ok());
    while (index_next(&e, &ix).ok()) left++;
    EXPECT_TRUE(index_close(&ix).ok());
    EXPECT_EQ(left, kOldestBaseKeys - kOldestBaseKeys / 3);

    int cuts =
        cuts_that_roll_back(path_, before, 2, [&](uint64_t k) { delete_oldest_third(path_, k); });
    EXPECT_GT(cuts, 10);
}

// --- Journals the store's writer never makes: what the rollback trusts ---

namespace jo = journal_oracle;

constexpr uint64_t kNonce = 0x1122334455667788ull;
constexpr int32_t kUnitA = kRootBlockSize + 5 * kNodeSize;
constexpr int32_t kUnitB = kRootBlockSize + 20 * kNodeSize;
constexpr int32_t kUntouched = kRootBlockSize + 30 * kNodeSize;  // the change never wrote it

enum class Expect { kBefore, kRefused, kUnused };

struct JournalCase {
    const char* name;
    Expect expect;
    // The journal, from the good pieces: header, records of the overwritten units.
    std::vector<uint8_t> (*build)(const std::vector<uint8_t>& before);
};

std::vector<uint8_t> garbage(int count) {
    std::vector<uint8_t> g((size_t)count);
    for (int i = 0; i < count; i++) g[(size_t)i] = (uint8_t)(0xA5 ^ (i * 7));
    return g;
}

void append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
    to->insert(to->end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> good_journal(const std::vector<uint8_t>& before) {
    std::vector<uint8_t> j = jo::header(kNonce, before.size());
    append(&j, jo::record(kNonce, 0, before.data(), kRootBlockSize));
    append(&j, jo::record(kNonce, kUnitA, before.data() + kUnitA, kNodeSize));
    append(&j, jo::record(kNonce, kUnitB, before.data() + kUnitB, kNodeSize));
    return j;
}

// A record the rollback must not apply: it would put garbage over a unit the change left.
std::vector<uint8_t> lying_record(uint64_t nonce, int32_t position, int count) {
    std::vector<uint8_t> g = garbage(count);
    return jo::record(nonce, position, g.data(), count);
}

const std::vector<JournalCase>& journal_cases() {
    static const std::vector<JournalCase> cases = {
        {"whole", Expect::kBefore, good_journal},
        {"torn tail", Expect::kBefore,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b),
                                  r = lying_record(kNonce, kUntouched, kNodeSize);
             j.insert(j.end(), r.begin(), r.begin() + (long)r.size() / 2);
             return j;
         }},
        {"zeroed tail", Expect::kBefore,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             j.resize(j.size() + 4096, 0);
             return j;
         }},
        {"record of another change (wrong nonce)", Expect::kBefore,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             append(&j, lying_record(kNonce + 1, kUntouched, kNodeSize));
             return j;
         }},
        {"position inside a node", Expect::kBefore,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             append(&j, lying_record(kNonce, kUntouched + 7, kNodeSize));
             return j;
         }},
        {"count larger than a node", Expect::kBefore,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             append(&j, lying_record(kNonce, kUntouched, 2 * kNodeSize));
             return j;
         }},
        {"two batches, a unit saved in both: the oldest bytes win", Expect::kBefore,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             append(&j, lying_record(kNonce, kUnitA, kNodeSize));
             return j;
         }},
        {"length 0", Expect::kRefused,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = jo::header(kNonce, 0);
             append(&j, jo::record(kNonce, 0, b.data(), kRootBlockSize));
             return j;
         }},
        {"length 2^40", Expect::kRefused,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = jo::header(kNonce, 1ull << 40);
             append(&j, jo::record(kNonce, 0, b.data(), kRootBlockSize));
             return j;
         }},
        {"length inside the root block", Expect::kRefused,
         [](const std::vector<uint8_t>&) { return jo::header(kNonce, 1000); }},
        {"header checksum wrong", Expect::kRefused,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             j[16] ^= 1;  // the length
             return j;
         }},
        {"the earlier format (no checksums)", Expect::kRefused,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = {'K', 'O', 'V', 'J', 'N', 'L', '1', 0};
             jo::le(&j, b.size(), 8);
             return j;
         }},
        {"the mark, then a first batch whose header's sector never landed", Expect::kUnused,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             const uint8_t mark[] = {'K', 'O', 'V', 'J', 'N', 'L', '3', 0};
             std::fill(j.begin(), j.begin() + 512, 0);
             std::copy(mark, mark + sizeof mark, j.begin());
             return j;
         }},
        {"header not whole: nothing was overwritten", Expect::kUnused,
         [](const std::vector<uint8_t>& b) {
             std::vector<uint8_t> j = good_journal(b);
             j.resize(20);
             return j;
         }},
    };
    return cases;
}

// The index after a change that overwrote the root block and two nodes and added two.
std::vector<uint8_t> changed(const std::vector<uint8_t>& before) {
    std::vector<uint8_t> c = before;
    std::vector<uint8_t> g = garbage(kNodeSize);
    std::copy(g.begin(), g.end(), c.begin() + kUnitA);
    std::copy(g.begin(), g.end(), c.begin() + kUnitB);
    std::copy(g.begin(), g.begin() + kRootBlockSize - kNodeSize, c.begin());
    c.insert(c.end(), g.begin(), g.end());
    c.insert(c.end(), g.begin(), g.end());
    return c;
}

TEST_F(StoreJournal, RollbackAppliesOnlyWhatVerifiesAndRefusesAJournalThatLies) {
    build_base(path_);
    const std::vector<uint8_t> before = store_test::read_file(path_);
    ASSERT_GT(before.size(), (size_t)kUntouched + kNodeSize);
    const std::string journal = path_ + kJournalSuffix;
    for (const JournalCase& c : journal_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> start = c.expect == Expect::kUnused ? before : changed(before);
        store_test::write_file(path_, start);
        const std::vector<uint8_t> j = c.build(before);
        store_test::write_file(journal, j);
        int applied = -1;
        StoreStatus rolled = journal_rollback(path_.c_str(), &applied);
        switch (c.expect) {
            case Expect::kBefore:
                EXPECT_TRUE(rolled.ok());
                EXPECT_GT(applied, 0);
                EXPECT_EQ(first_difference(path_, before), -1);
                EXPECT_FALSE(journal_present(path_.c_str()));
                break;
            case Expect::kRefused:
                EXPECT_EQ(rolled.code, StoreCode::kUntrusted);
                EXPECT_EQ(first_difference(path_, start), -1);
                EXPECT_EQ(store_test::read_file(journal), j);
                break;
            case Expect::kUnused:
                EXPECT_TRUE(rolled.ok());
                EXPECT_EQ(applied, 0);
                EXPECT_EQ(first_difference(path_, before), -1);
                EXPECT_FALSE(journal_present(path_.c_str()));
                break;
        }
    }
}

// Each version of the journal is judged by the units its own tie covers, over an index of more
// units than it ties: a journal whose index differs from the one it was made for in a unit its
// version ties is another index's and is set aside; a difference in a unit only the other
// version ties cannot be seen by it, and the journal is rolled back (the unit left as it is).
// "KOVJNL2" ties by the length alone.
TEST_F(StoreJournal, EachJournalVersionIsJudgedByTheUnitsItsOwnTieCovers) {
    IndexFile base;
    EXPECT_TRUE(index_create(path_.c_str(), &base, 0).ok());
    IndexEntry e;
    for (int i = 0; i < kWideBaseKeys; i++) {
        index_entry_set(&e, key_text(2 * i).c_str(), i);
        EXPECT_TRUE(index_insert(&e, &base).ok());
    }
    EXPECT_TRUE(index_close(&base).ok());
    const std::vector<uint8_t> before = store_test::read_file(path_);
    const int64_t units = 2 + ((int64_t)before.size() - 1 - kRootBlockSize) / kNodeSize;
    ASSERT_GT(units, kJournalTiedUnits);
    const std::string journal = path_ + kJournalSuffix;
    // A unit one version ties and the other does not, and that the journal has no record of.
    auto only_in = [&](int version) {
        std::vector<int64_t> mine = jo::tied_units(version, (int64_t)before.size());
        std::vector<int64_t> other = jo::tied_units(7 - version, (int64_t)before.size());
        for (int64_t u : mine) {
            bool recorded = u == 0 || u == unit_of(kUnitA) || u == unit_of(kUnitB);
            if (!recorded && std::find(other.begin(), other.end(), u) == other.end()) return u;
        }
        return (int64_t)-1;
    };
    struct Case {
        int version;
        int64_t differs;  // the unit where the index is not the journal's, -1: none
        bool foreign;
    };
    const Case cases[] = {
        {2, -1, false}, {2, only_in(3), false}, {2, only_in(4), false},
        {3, -1, false}, {3, only_in(3), true},  {3, only_in(4), false},
        {4, -1, false}, {4, only_in(4), true},  {4, only_in(3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("KOVJNL" + std::to_string(c.version) + ", differs in unit " +
                     std::to_string(c.differs));
        std::vector<uint8_t> j = c.version == 2 ? jo::header(kNonce, before.size())
                                                : jo::tied_header(c.version, kNonce, before);
        append(&j, jo::record(kNonce, 0, before.data(), kRootBlockSize));
        append(&j, jo::record(kNonce, kUnitA, before.data() + kUnitA, kNodeSize));
        append(&j, jo::record(kNonce, kUnitB, before.data() + kUnitB, kNodeSize));
        std::vector<uint8_t> theirs = before;
        if (c.differs >= 0) {
            ASSERT_LT(c.differs, units);
            theirs[(size_t)(unit_start(c.differs) + kNodeSize / 2)] ^= 0x5A;
        }
        const std::vector<uint8_t> start = changed(theirs);
        store_test::write_file(path_, start);
        store_test::write_file(journal, j);
        int applied = -1;
        StoreStatus rolled = journal_rollback(path_.c_str(), &applied);
        if (c.foreign) {
            EXPECT_EQ(rolled.code, StoreCode::kRefused);
            EXPECT_EQ(first_difference(path_, start), -1);
            EXPECT_EQ(store_test::read_file(journal), j);
        } else {
            EXPECT_TRUE(rolled.ok());
            EXPECT_EQ(applied, 3);
            EXPECT_EQ(first_difference(path_, theirs), -1);
            EXPECT_FALSE(journal_present(path_.c_str()));
        }
    }
}

// A whole change empties its journal to the mark and leaves the file for the next change:
// every reader takes the mark for no journal, and the rollback leaves it be.  Eight bytes that
// are not the mark are a journal, and a change never begins over a journal that holds one.
TEST_F(StoreJournal, TheMarkIsNoJournalAndAJournalHoldingAChangeIsNeverWrittenOver) {
    build_base(path_);
    const std::vector<uint8_t> before = store_test::read_file(path_);
    const std::string journal = path_ + kJournalSuffix;
    const std::vector<uint8_t> mark = {'K', 'O', 'V', 'J', 'N', 'L', '4', 0};
    ASSERT_EQ(store_test::read_file(journal), mark);
    ASSERT_EQ(store_test::run_in_child([&] { change(path_, 0); }).exit_code, 0);
    EXPECT_EQ(store_test::read_file(journal), mark);
    EXPECT_EQ(journal_present(path_.c_str()), 0);
    EXPECT_EQ(journal_state(path_.c_str()), kJournalAbsent);
    int applied = -1;
    EXPECT_TRUE(journal_rollback(path_.c_str(), &applied).ok());
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(store_test::read_file(journal), mark);

    // The mark of the version before ("KOVJNL3") is no journal either: a change begins over it.
    const std::vector<uint8_t> spread_mark = {'K', 'O', 'V', 'J', 'N', 'L', '3', 0};
    store_test::write_file(path_, before);
    store_test::write_file(journal, spread_mark);
    EXPECT_EQ(journal_present(path_.c_str()), 0);
    EXPECT_EQ(journal_state(path_.c_str()), kJournalAbsent);
    ASSERT_EQ(store_test::run_in_child([&] { change(path_, 0); }).exit_code, 0);
    EXPECT_EQ(store_test::read_file(journal), mark);

    store_test::write_file(journal, {'K', 'O', 'V', 'X', 'N', 'L', '3', 0});
    EXPECT_EQ(journal_present(path_.c_str()), 1);
    EXPECT_EQ(journal_state(path_.c_str()), kJournalUntrusted);

    store_test::write_file(path_, before);
    const std::vector<uint8_t> held = good_journal(before);
    store_test::write_file(journal, held);
    store_test::ChildResult r = store_test::run_in_child([&] { change(path_, 0); });
    EXPECT_EQ(r.exit_code, kExitFault);
    EXPECT_NE(r.out.find("cut short"), std::string::npos) << r.out;
    EXPECT_EQ(store_test::read_file(journal), held);
    EXPECT_EQ(first_difference(path_, before), -1);
}

// However many indexes a process has open, each change has its journal.
TEST_F(StoreJournal, EveryOpenIndexGetsItsJournal) {
    constexpr int kOpenAtOnce = 6;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < kOpenAtOnce; i++) {
        paths.push_back(dir_ + "/I" + std::to_string(i) + ".idx");
        IndexFile ix;
        EXPECT_TRUE(index_create(paths.back().c_str(), &ix, 0).ok());
        IndexEntry e;
        index_entry_set(&e, "1000", 0);
        EXPECT_TRUE(index_insert(&e, &ix).ok());
        EXPECT_TRUE(index_close(&ix).ok());
        before.push_back(store_test::read_file(paths.back()));
    }
    store_test::ChildResult r = store_test::run_in_child([&] {
        std::vector<IndexFile> ix(kOpenAtOnce);
        for (int i = 0; i < kOpenAtOnce; i++) {
            if (!index_open(paths[i].c_str(), &ix[i], 0).ok()) exit(kExitUsage);
        }
        IndexEntry e;
        for (int i = 0; i < kOpenAtOnce; i++) {
            index_entry_set(&e, "2000", 1);
            EXPECT_TRUE(index_insert(&e, &ix[i]).ok());
        }
        store_fail_write = store_stats.node_writes + kOpenAtOnce;  // the last index's close
        // The program ends on the fault, as each of the suite's programs does.
        for (int i = 0; i < kOpenAtOnce; i++) {
            if (index_close(&ix[i]).code == StoreCode::kDamaged) exit(kExitFault);
        }
    });
    ASSERT_EQ(r.exit_code, kExitFault);
    const std::string& last = paths.back();
    ASSERT_TRUE(journal_present(last.c_str()));
    int applied = 0;
    ASSERT_TRUE(journal_rollback(last.c_str(), &applied).ok());
    EXPECT_EQ(first_difference(last, before.back()), -1);
}

// The sums the journal checks records by: the CRC-32 check value, and the same sum a byte at
// a time gives for every length and every point at which a sum is carried on.
TEST(Checksum, GivesTheCrc32OfTheBytesHoweverTheyAreHandedIn) {
    EXPECT_EQ(checksum_update(kChecksumStart, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(checksum_update(kChecksumStart, "", 0), 0u);
    std::vector<uint8_t> bytes(5000);
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 16);
    }
    auto bytewise = [&](size_t count) {
        uint32_t crc = ~0u;
        for (size_t i = 0; i < count; i++) {
            crc ^= bytes[i];
            for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    for (size_t count : {0,  1,  7,   8,   9,   15,   16,   17,   63,   64,   65,
                         79, 80, 127, 128, 129, 1024, 1031, 1036, 1100, 4096, 4999}) {
        uint32_t whole = checksum_update(kChecksumStart, bytes.data(), count);
        EXPECT_EQ(whole, bytewise(count)) << count;
        for (size_t split : {(size_t)1, (size_t)3, count / 2, count}) {
            if (split > count) continue;
            uint32_t first = checksum_update(kChecksumStart, bytes.data(), split);
            EXPECT_EQ(checksum_update(first, bytes.data() + split, count - split), whole)
                << count << " split at " << split;
        }
    }
}

}  // namespace

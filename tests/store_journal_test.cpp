// The index's rollback journal when a change is cut short: whatever transfer
// of a change fails, rolling the journal back gives the file byte for byte as
// it was before the change, and the index is whole again.  The change touches
// nodes in scattered order through the 8-slot cache, so that write-backs save
// the old bytes of other dirty nodes and the root block along with their own,
// and nodes beside the root block are overwritten after their neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/index.h"
#include "store/journal.h"
#include "store/store_io.h"
#include "tests/store_test_util.h"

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
    index_create(path.c_str(), &ix, 0);
    IndexEntry e;
    for (int i = 0; i < kBaseKeys; i++) {
        index_entry_set(&e, key_text(2 * i).c_str(), i);
        index_insert(&e, &ix);
    }
    index_close(&ix);
}

// Deletes and inserts keys all over the index, then closes it.
void change(const std::string& path, uint64_t fail_after) {
    IndexFile ix;
    index_open(path.c_str(), &ix, 0);
    if (fail_after)
        store_fail_transfer = store_stats.node_reads + store_stats.node_writes + fail_after;
    IndexEntry e;
    for (int j = 0; j < kChangeSteps; j++) {
        index_entry_set(&e, key_text(2 * ((j * kDeleteStride) % kBaseKeys)).c_str(), 0);
        index_delete(&e, &ix);
        index_entry_set(&e, key_text(2 * ((j * kInsertStride) % kBaseKeys) + 1).c_str(), j);
        index_insert(&e, &ix);
    }
    index_close(&ix);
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
        ASSERT_EQ(r.exit_code, kFatalExitCode);
        bool overwrote = store_test::read_file(path_) != before;
        int applied = journal_rollback(path_.c_str());
        ASSERT_GE(applied, 0);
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
    EXPECT_EQ(journal_rollback(path_.c_str()), 0);
    EXPECT_NE(store_test::read_file(path_), before);
}

}  // namespace

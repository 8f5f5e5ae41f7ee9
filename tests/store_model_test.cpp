// Model-based test of the index: long seeded sequences of inserts, deletes,
// finds, cursor steps and the walks the programs make (delete while walking,
// delete and re-insert while walking), compared with std::map, with the
// structural checker run on the file after every close.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/check.h"
#include "store/index.h"
#include "tests/store_test_util.h"

namespace {

using Model = std::map<std::string, int32_t>;

std::string describe(const IndexCheckReport& r) {
    std::string text;
    // fault_count may run past the array, so the loop also stops at kCheckMaxFaults and such a
    // report shows only the first faults.
    for (int i = 0; i < r.fault_count && i < kCheckMaxFaults; i++) {
        text += r.faults[i];
        text += "\n";
    }
    return text;
}

// One open index with its model and the checks made after each operation.
class ModelledIndex {
   public:
    // The model starts empty while index_create opens an index that is already there, so path must
    // not hold keys yet. The model keeps one offset per key and cannot follow an index with equal
    // keys.
    ModelledIndex(const std::string& path, int allow_duplicates = 0)
        : path_(path), allow_duplicates_(allow_duplicates) {
        EXPECT_TRUE(index_create(path_.c_str(), &ix_, allow_duplicates_).ok());
    }

    // Calls made through this pointer bypass the model, so they must leave the set of keys as it
    // is.
    IndexFile* ix() { return &ix_; }
    const Model& model() const { return model_; }

    // Both outcomes end with the same cursor check: a refused insert must also leave the cursor at
    // the key. A failed ASSERT here leaves only this method, so the tests look at HasFatalFailure
    // themselves.
    void insert(const std::string& key, int32_t offset) {
        IndexEntry e;
        index_entry_set(&e, key.c_str(), offset);
        // A value other than -1, so that the check after the insert shows that index_insert set
        // the field itself.
        e.child = 12345;
        bool absent = model_.count(key) == 0;
        ASSERT_EQ(index_insert(&e, &ix_).code, absent ? StoreCode::kOk : StoreCode::kRefused)
            << key;
        if (absent) {
            EXPECT_EQ(e.child, -1);
            model_[key] = offset;
        }
        expect_next_is_above(key);
    }

    void erase(const std::string& key) {
        IndexEntry e;
        // The offset plays no part in finding the entry here: without duplicates the delete goes
        // by key, and on success it fills in the stored offset, which is compared below.
        index_entry_set(&e, key.c_str(), 777);
        IndexEntry before = e;
        auto it = model_.find(key);
        if (it == model_.end()) {
            ASSERT_EQ(index_delete(&e, &ix_).code, StoreCode::kNotFound) << key;
            // A delete that finds nothing must leave the caller's entry as it was, down to the
            // bytes after the key's end.
            EXPECT_EQ(0, memcmp(&e, &before, sizeof e));
            return;
        }
        ASSERT_TRUE(index_delete(&e, &ix_).ok()) << key;
        EXPECT_EQ(std::string(e.key), key);
        EXPECT_EQ(e.data_offset, it->second);
        model_.erase(it);
    }

    // After a delete: a forward step gives the key above, then a backward
    // step the highest key below the removed one.
    void erase_and_step_around(const std::string& key) {
        erase(key);
        // The key is still in the model only if an ASSERT in erase failed; stepping on from there
        // would only add follow-on failures.
        if (model_.count(key)) return;
        expect_next_is_above(key);
        IndexEntry e;
        // The key is already gone from the model, so lower_bound gives the first key above it and
        // one step back the highest below. With 10, 20, 30 and 20 removed, next returns 30 and
        // prev then returns 10. With an empty model both steps give kEnd.
        auto below = model_.lower_bound(key);
        if (below == model_.begin()) {
            EXPECT_EQ(index_prev(&e, &ix_).code, StoreCode::kEnd);
        } else {
            --below;
            ASSERT_TRUE(index_prev(&e, &ix_).ok());
            EXPECT_EQ(std::string(e.key), below->first);
        }
    }

    void find(const std::string& key) {
        IndexEntry e;
        index_entry_set(&e, key.c_str(), 4242);
        IndexEntry before = e;
        auto it = model_.find(key);
        if (it == model_.end()) {
            EXPECT_EQ(index_find(&e, &ix_).code, StoreCode::kNotFound) << key;
            EXPECT_EQ(0, memcmp(&e, &before, sizeof e));
            return;
        }
        ASSERT_TRUE(index_find(&e, &ix_).ok()) << key;
        EXPECT_EQ(e.data_offset, it->second);
        // A find that succeeds leaves the cursor on the key. After one that fails the cursor is
        // not checked.
        expect_next_is_above(key);
    }

    // Moves the cursor one step forward as part of the check. std::map orders the keys as text, as
    // the index does, so 999999999 comes after 1000000000 in both.
    void expect_next_is_above(const std::string& key) {
        IndexEntry e;
        auto above = model_.upper_bound(key);
        StoreCode r = index_next(&e, &ix_).code;
        if (above == model_.end()) {
            EXPECT_EQ(r, StoreCode::kEnd) << "after " << key;
        } else {
            ASSERT_EQ(r, StoreCode::kOk) << "after " << key;
            EXPECT_EQ(std::string(e.key), above->first) << "after " << key;
            EXPECT_EQ(e.data_offset, above->second);
        }
    }

    // A step that fails for a reason other than the end also stops a loop, but then the list comes
    // out short and the comparison fails. The cursor is left before the first key.
    void expect_walks_match() {
        std::vector<std::pair<std::string, int32_t>> want(model_.begin(), model_.end());
        std::vector<std::pair<std::string, int32_t>> got;
        IndexEntry e;
        EXPECT_TRUE(index_first(&ix_).ok());
        while (index_next(&e, &ix_).ok()) got.emplace_back(e.key, e.data_offset);
        EXPECT_EQ(got, want);
        got.clear();
        EXPECT_TRUE(index_last(&ix_).ok());
        while (index_prev(&e, &ix_).ok()) got.emplace_back(e.key, e.data_offset);
        std::reverse(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }

    // Random next/prev steps against a model cursor: an index into the keys,
    // -1 before the first, size after the last.
    void random_steps(std::mt19937* rng, int steps) {
        // The keys are copied once, which holds because no step below changes the index.
        std::vector<std::string> keys;
        for (const auto& kv : model_) keys.push_back(kv.first);
        int n = (int)keys.size();
        int at = -1;
        EXPECT_TRUE(index_first(&ix_).ok());
        if ((*rng)() % 2) {
            EXPECT_TRUE(index_last(&ix_).ok());
            at = n;
        }
        for (int i = 0; i < steps; i++) {
            IndexEntry e;
            if ((*rng)() % 2) {
                StoreCode r = index_next(&e, &ix_).code;
                if (at + 1 < n) {
                    at++;
                    ASSERT_EQ(r, StoreCode::kOk);
                    ASSERT_EQ(std::string(e.key), keys[at]);
                } else {
                    // Running off an end parks the cursor there, and further steps the same way
                    // stay put. With three keys, next from keys[2] gives kEnd and sets at to 3;
                    // prev then returns keys[2] again, not keys[1].
                    at = n;
                    ASSERT_EQ(r, StoreCode::kEnd);
                }
            } else {
                StoreCode r = index_prev(&e, &ix_).code;
                if (at - 1 >= 0) {
                    at--;
                    ASSERT_EQ(r, StoreCode::kOk);
                    ASSERT_EQ(std::string(e.key), keys[at]);
                } else {
                    at = -1;
                    ASSERT_EQ(r, StoreCode::kEnd);
                }
            }
        }
    }

    // The maintenance walks: every key is returned once while some (or all)
    // are deleted, or deleted and re-inserted with a new offset.
    // `between`, when given, runs after each step that is followed by a deletion.
    void walk_deleting(std::mt19937* rng, int percent, bool reinsert,
                       const std::function<void()>& between = nullptr) {
        // Taken before the first deletion, since the model shrinks during the walk. A key skipped
        // by a rebalance, or returned again after its re-insertion, makes seen differ from want.
        std::vector<std::string> want;
        for (const auto& kv : model_) want.push_back(kv.first);
        std::vector<std::string> seen;
        IndexEntry e;
        EXPECT_TRUE(index_first(&ix_).ok());
        while (index_next(&e, &ix_).ok()) {
            std::string key = e.key;
            seen.push_back(key);
            // One number is drawn for each key, deleted or not, so two walks over the same keys
            // with equally seeded generators delete the same ones. The remainder is 0 to 99:
            // percent 100 deletes all keys, 35 those that draw 0 to 34.
            if ((int)((*rng)() % 100) >= percent) continue;
            if (between) between();
            IndexEntry d = e;
            ASSERT_TRUE(index_delete(&d, &ix_).ok()) << key;
            model_.erase(key);
            if (reinsert) {
                // The new offset lets a later expect_walks_match tell the re-inserted entry from
                // the old one.
                int32_t offset = next_offset_++;
                index_entry_set(&d, key.c_str(), offset);
                ASSERT_TRUE(index_insert(&d, &ix_).ok()) << key;
                model_[key] = offset;
            }
        }
        EXPECT_EQ(seen, want);
    }

    // The cursor starts afresh here, so a walk or a run of steps must not span this call.
    void reopen() {
        close_and_check();
        EXPECT_TRUE(index_open(path_.c_str(), &ix_, allow_duplicates_).ok());
    }

    // The close comes first because changes may reach the file only then. The index stays closed
    // afterwards, and there is no destructor to close it, so a test ends with this call for each
    // index.
    void close_and_check() {
        EXPECT_TRUE(index_close(&ix_).ok());
        IndexCheckReport report;
        EXPECT_EQ(index_check(path_.c_str(), nullptr, allow_duplicates_, &report), 1)
            << describe(report);
        EXPECT_EQ(report.key_count, (int64_t)model_.size());
        last_height_ = report.height;
    }

    // The height found by the last close_and_check, 0 before the first one; inserts and deletes
    // alone do not move it.
    int last_height() const { return last_height_; }
    int32_t fresh_offset() { return next_offset_++; }

   private:
    std::string path_;
    int allow_duplicates_;
    IndexFile ix_;
    Model model_;
    // Shared by fresh_offset and the re-inserting walk, so no offset is handed out twice within
    // one index.
    int32_t next_offset_ = 1;
    int last_height_ = 0;
};

// Time keys: 9 digits, 10 digits, or the next second of a running clock.
struct KeySource {
    std::mt19937 rng;
    long clock;

    // The clock starts at 999999000 to 999999499, so it passes from nine digits to ten after 501
    // to 1000 keys. Seed 1 starts at 999999001 and reaches 1000000000 after 999 keys; as text that
    // key sorts below the ones before it, so the run of ascending inserts jumps to another place
    // in the tree.
    explicit KeySource(unsigned seed) : rng(seed), clock(999999000L + (long)(seed % 500)) {}

    // Nine-digit keys cover 100000000 to 999999999, ten-digit ones 1000000000 to 2147483646, so
    // the latter stay within a signed 32-bit time.
    std::string random_key() {
        if (rng() % 2) return std::to_string(100000000L + (long)(rng() % 900000000L));
        return std::to_string(1000000000L + (long)(rng() % 1147483647L));
    }
    std::string clock_key() { return std::to_string(clock++); }
    std::string key_from(const Model& m) {
        // The remainder below needs a size above zero. For an empty model the result is therefore
        // a key that is not present, and callers must cope with that.
        if (m.empty()) return random_key();
        auto it = m.begin();
        std::advance(it, (long)(rng() % m.size()));
        return it->first;
    }
};

class StoreModel : public ::testing::TestWithParam<unsigned> {
   protected:
    void SetUp() override { dir_ = store_test::make_scratch_dir(); }
    void TearDown() override { store_test::remove_scratch_dir(dir_); }
    std::string dir_;
};

// One mixed operation, chosen at random.
void random_operation(ModelledIndex* m, KeySource* keys) {
    unsigned pick = (unsigned)(keys->rng() % 100);
    if (pick < 35) {
        m->insert(keys->random_key(), m->fresh_offset());
    } else if (pick < 50) {
        // On an empty model key_from returns a random key and this insert succeeds; insert takes
        // the expected result from the model, so both cases pass.
        m->insert(keys->key_from(m->model()), m->fresh_offset());  // present: refused
    } else if (pick < 65) {
        m->erase_and_step_around(keys->key_from(m->model()));
    } else if (pick < 72) {
        m->erase(keys->random_key());  // almost always absent
    } else if (pick < 86) {
        m->find(keys->key_from(m->model()));
    } else {
        m->find(keys->random_key());
    }
}

TEST_P(StoreModel, GrowsToHeightThreeAndShrinksBackMatchingTheModel) {
    KeySource keys(GetParam());
    ModelledIndex m(dir_ + "/KOV.idx");
    int ops = 0;
    // Growth: clock bursts between random operations until three levels.
    while (m.last_height() < 3 || ops < 4000) {
        ASSERT_LT(ops, 40000) << "the tree never reached height 3";
        if (keys.rng() % 4 == 0) {
            int burst = 20 + (int)(keys.rng() % 200);
            for (int i = 0; i < burst; i++) m.insert(keys.clock_key(), m.fresh_offset());
            ops += burst;
        } else {
            random_operation(&m, &keys);
            ops++;
        }
        // A burst adds up to 219 at once and can jump over a multiple of 500; the window of three
        // values makes a miss less likely.
        if (ops % 500 < 3) m.random_steps(&keys.rng, 200);
        if (keys.rng() % 400 == 0) {
            m.expect_walks_match();
            m.reopen();
        }
        // A failed ASSERT inside a helper returns only from the helper. Without this check the
        // loop would go on with an index and a model that no longer agree.
        if (::testing::Test::HasFatalFailure()) return;
    }
    m.reopen();
    EXPECT_EQ(m.last_height(), 3);
    m.expect_walks_match();

    // The packing walk, then a walk deleting about a third of the keys.
    m.walk_deleting(&keys.rng, 100, true);
    m.reopen();
    m.expect_walks_match();
    m.walk_deleting(&keys.rng, 35, false);
    m.reopen();
    m.expect_walks_match();

    // Shrinking: random deletes (and some churn) until one level, then empty.
    while (!m.model().empty()) {
        // The churn adds about 0.04 keys a pass on average against 0.8 removed by the other
        // branch, so the loop still runs down to empty.
        if (keys.rng() % 5 == 0) {
            random_operation(&m, &keys);
        } else {
            m.erase_and_step_around(keys.key_from(m.model()));
        }
        if (keys.rng() % 300 == 0) m.reopen();
        if (::testing::Test::HasFatalFailure()) return;
    }
    m.reopen();
    // An empty index still has its root block, so the height ends at 1 and not 0.
    EXPECT_EQ(m.last_height(), 1);
    IndexEntry e;
    EXPECT_EQ(index_next(&e, m.ix()).code, StoreCode::kEnd);
    EXPECT_EQ(index_prev(&e, m.ix()).code, StoreCode::kEnd);
    m.close_and_check();
}

TEST_P(StoreModel, WalkDeletingEveryKeyEmptiesTheIndex) {
    KeySource keys(GetParam() * 7 + 1);
    ModelledIndex m(dir_ + "/KOV.idx");
    for (int i = 0; i < 3000; i++) {
        // Two keys in three come from the clock, 2000 in all, enough to take it past 1000000000
        // for any seed.
        m.insert(i % 3 ? keys.clock_key() : keys.random_key(), m.fresh_offset());
    }
    m.reopen();
    m.walk_deleting(&keys.rng, 100, false);
    EXPECT_TRUE(m.model().empty());
    m.close_and_check();
    EXPECT_EQ(m.last_height(), 1);
}

// Finds in another index between each step and its deletion take some of the slots: at times
// the leaf the cursor stands in, at times only a node above it.  The walk and the deletions
// still match the model and the walk of the same deletions with no other index.
TEST_P(StoreModel, WalkDeletingWhileAnotherIndexTakesSlotsMatchesTheModel) {
    KeySource keys(GetParam() * 5 + 3);
    ModelledIndex a(dir_ + "/A.idx");
    ModelledIndex alone(dir_ + "/ALONE.idx");
    ModelledIndex other(dir_ + "/OTHER.idx");
    for (int i = 0; i < 3000; i++) {
        std::string key = i % 4 ? keys.clock_key() : keys.random_key();
        // Both indexes count their offsets from 1 and take one per pass, so the same key gets the
        // same offset in each. The comparison of the two models after the walks relies on that.
        int32_t offset = a.fresh_offset();
        a.insert(key, offset);
        alone.insert(key, alone.fresh_offset());
        for (int k = 0; k < 4; k++) other.insert(keys.random_key(), other.fresh_offset());
    }
    a.reopen();
    alone.reopen();
    // Only from three levels on is there a node between the root and the leaves that can lose its
    // slot while the leaf keeps its own.
    EXPECT_GE(a.last_height(), 3);
    // The walks have generators of their own with the same seed. The finds between the steps draw
    // from keys.rng, so they do not shift which keys are deleted.
    std::mt19937 walk_a(GetParam());
    std::mt19937 walk_alone(GetParam());
    a.walk_deleting(&walk_a, 60, false, [&] {
        for (int n = (int)(keys.rng() % 3); n > 0; n--) other.find(keys.key_from(other.model()));
    });
    alone.walk_deleting(&walk_alone, 60, false);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(a.model(), alone.model());
    a.expect_walks_match();
    a.close_and_check();
    alone.close_and_check();
    other.close_and_check();
}

TEST_P(StoreModel, TwoIndexesOpenAtOnceShareTheCacheSafely) {
    KeySource keys(GetParam() + 99);
    ModelledIndex a(dir_ + "/A.idx");
    ModelledIndex b(dir_ + "/B.idx");
    for (int i = 0; i < 4000; i++) {
        ModelledIndex* m = keys.rng() % 2 ? &a : &b;
        random_operation(m, &keys);
        if (::testing::Test::HasFatalFailure()) return;
    }
    a.expect_walks_match();
    b.expect_walks_match();
    a.reopen();
    // B is walked again after A was closed and opened, since closing one index must not disturb
    // what the other still has in the shared cache.
    b.expect_walks_match();
    a.close_and_check();
    b.close_and_check();
}

// The standard fixes the output of mt19937 and the tests only take remainders of it, so a failing
// seed can be run again with the same choices.
INSTANTIATE_TEST_SUITE_P(Seeds, StoreModel, ::testing::Values(1u, 2u, 3u, 20240607u));

TEST(StoreDuplicates, EqualKeysStayApartAndDeleteByOffset) {
    std::string dir = store_test::make_scratch_dir();
    std::string path = dir + "/D.idx";
    IndexFile ix;
    EXPECT_TRUE(index_create(path.c_str(), &ix, 1).ok());
    IndexEntry e;
    // The second insert gives 1, 2; the third goes in after the first equal entry, between them,
    // which gives 1, 3, 2.
    for (int32_t offset : {1, 2, 3}) {
        index_entry_set(&e, "700000000", offset);
        ASSERT_TRUE(index_insert(&e, &ix).ok());
    }
    // Each one goes in right after the first equal entry of the leaf.
    std::vector<int32_t> order;
    EXPECT_TRUE(index_first(&ix).ok());
    while (index_next(&e, &ix).ok()) order.push_back(e.data_offset);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 3, 2}));

    // No entry has offset 9, so the delete finds nothing although the key is there three times:
    // with duplicates allowed, key and offset must both match.
    index_entry_set(&e, "700000000", 9);
    EXPECT_EQ(index_delete(&e, &ix).code, StoreCode::kNotFound);
    index_entry_set(&e, "700000000", 2);
    ASSERT_TRUE(index_delete(&e, &ix).ok());
    EXPECT_EQ(e.data_offset, 2);
    order.clear();
    EXPECT_TRUE(index_first(&ix).ok());
    while (index_next(&e, &ix).ok()) order.push_back(e.data_offset);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(index_close(&ix).ok());
    IndexCheckReport report;
    EXPECT_EQ(index_check(path.c_str(), nullptr, 1, &report), 1) << describe(report);
    store_test::remove_scratch_dir(dir);
}

}  // namespace

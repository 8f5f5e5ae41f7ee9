// Re-pointing entries in place (the pack's way) against the written algorithm's delete and
// insert again, on random indexes of many shapes: the same entries come out, in the same
// order, the walk meets every key once, the file keeps its size and the structural check
// passes after each run.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/check.h"
#include "store/index.h"
#include "tests/store_test_util.h"

namespace {

using Entries = std::vector<std::pair<std::string, int32_t>>;

Entries walk(IndexFile* ix) {
    Entries out;
    IndexEntry e;
    EXPECT_TRUE(index_first(ix).ok());
    while (index_next(&e, ix).ok()) out.push_back({e.key, e.data_offset});
    return out;
}

void expect_sound(const std::string& path) {
    IndexCheckReport report;
    EXPECT_EQ(index_check(path.c_str(), nullptr, 0, &report), 1)
        << (report.fault_count > 0 ? report.faults[0] : "");
}

long file_size(const std::string& path) {
    return static_cast<long>(store_test::read_file(path).size());
}

// A random index: keys of 1 to 99 characters inserted in random order, some deleted again.
void make_random_index(const std::string& path, std::mt19937& rng, int keys) {
    IndexFile ix;
    EXPECT_TRUE(index_create(path.c_str(), &ix, 0).ok());
    std::uniform_int_distribution<int> length(1, 99), letter('0', 'z'), coin(0, 3);
    std::vector<std::string> made;
    for (int i = 0; i < keys; i++) {
        std::string key;
        int n = length(rng) % (i % 5 == 0 ? 99 : 12) + 1;
        for (int j = 0; j < n; j++) key += static_cast<char>(letter(rng));
        IndexEntry e;
        index_entry_set(&e, key.c_str(), i * 100);
        if (index_insert(&e, &ix).ok()) made.push_back(key);
    }
    for (const std::string& key : made) {
        if (coin(rng) != 0) continue;
        IndexEntry e;
        index_entry_set(&e, key.c_str(), 0);
        EXPECT_TRUE(index_delete(&e, &ix).ok());
    }
    EXPECT_TRUE(index_close(&ix).ok());
}

TEST(IndexRepoint, InPlaceGivesTheEntriesOfDeleteAndInsert) {
    std::string dir = store_test::make_scratch_dir();
    for (int seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(static_cast<unsigned>(seed));
        int keys = seed * seed * 40;  // from a root alone to several levels
        std::string stem = dir + "/" + std::to_string(seed);
        std::string original = stem + "original.idx";
        std::string moved = stem + "moved.idx", repointed = stem + "repointed.idx";
        make_random_index(original, rng, keys);
        store_test::write_file(moved, store_test::read_file(original));
        store_test::write_file(repointed, store_test::read_file(original));
        // The same new offsets, some of them unchanged, for both ways.
        std::uniform_int_distribution<int32_t> offset(0, 1 << 30);
        std::vector<int32_t> offsets;
        for (int i = 0; i < keys; i++) offsets.push_back(i % 7 == 0 ? -1 : offset(rng));

        IndexFile a;
        EXPECT_TRUE(index_open(moved.c_str(), &a, 0).ok());
        EXPECT_TRUE(index_first(&a).ok());
        IndexEntry e;
        size_t i = 0;
        while (index_next(&e, &a).ok()) {
            ASSERT_LT(i, offsets.size());
            if (offsets[i] >= 0) {
                EXPECT_TRUE(index_delete(&e, &a).ok());
                e.data_offset = offsets[i];
                EXPECT_TRUE(index_insert(&e, &a).ok());
            }
            i++;
        }
        Entries by_the_algorithm = walk(&a);

        EXPECT_TRUE(index_close(&a).ok());

        IndexFile b;
        EXPECT_TRUE(index_open(repointed.c_str(), &b, 0).ok());
        Entries before = walk(&b);
        EXPECT_TRUE(index_first(&b).ok());
        std::vector<std::string> met;
        i = 0;
        while (index_next(&e, &b).ok()) {
            met.push_back(e.key);
            ASSERT_LT(i, offsets.size());
            if (offsets[i] >= 0) {
                e.data_offset = offsets[i];
                ASSERT_TRUE(index_repoint(&e, &b).ok()) << e.key;
            }
            i++;
        }
        EXPECT_TRUE(index_close(&b).ok());
        EXPECT_TRUE(index_open(repointed.c_str(), &b, 0).ok());
        Entries in_place = walk(&b);  // as the file holds it
        EXPECT_TRUE(index_close(&b).ok());

        ASSERT_EQ(met.size(), before.size());
        for (size_t k = 0; k < met.size(); k++) ASSERT_EQ(met[k], before[k].first);
        EXPECT_EQ(in_place, by_the_algorithm);
        EXPECT_EQ(file_size(repointed), file_size(original));
        expect_sound(repointed);
        expect_sound(moved);
    }
    store_test::remove_scratch_dir(dir);
}

// The cursor on no entry, or on another key: nothing changes and nothing is written.
TEST(IndexRepoint, RefusedOffTheEntry) {
    std::string dir = store_test::make_scratch_dir();
    std::string path = dir + "/x.idx";
    std::mt19937 rng(7);
    make_random_index(path, rng, 300);
    std::vector<uint8_t> bytes = store_test::read_file(path);
    IndexFile ix;
    EXPECT_TRUE(index_open(path.c_str(), &ix, 0).ok());
    Entries all = walk(&ix);
    ASSERT_GE(all.size(), 2u);
    IndexEntry e;
    index_entry_set(&e, all[0].first.c_str(), 5);
    EXPECT_TRUE(index_first(&ix).ok());
    EXPECT_EQ(index_repoint(&e, &ix).code, StoreCode::kNotFound);  // before the lowest key
    EXPECT_TRUE(index_last(&ix).ok());
    EXPECT_EQ(index_repoint(&e, &ix).code, StoreCode::kNotFound);  // after the highest
    IndexEntry on;
    EXPECT_TRUE(index_first(&ix).ok());
    EXPECT_TRUE(index_next(&on, &ix).ok());
    EXPECT_TRUE(index_next(&on, &ix).ok());                        // on the second key
    EXPECT_EQ(index_repoint(&e, &ix).code, StoreCode::kNotFound);  // the first key's text
    std::string longer = all[1].first + "x";
    index_entry_set(&e, longer.c_str(), 5);
    EXPECT_EQ(index_repoint(&e, &ix).code,
              StoreCode::kNotFound);  // a key the stored one is a prefix of
    EXPECT_TRUE(index_close(&ix).ok());
    EXPECT_EQ(store_test::read_file(path), bytes);
    store_test::remove_scratch_dir(dir);
}

}  // namespace

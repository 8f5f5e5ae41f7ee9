// The store's faults: each gives kDamaged with the position and kind of the suite's fatal line
// (formatted as every program prints it), the index faulted from then on, and nothing ended
// or printed by the store.  Also the checks every node read passes before use, and the
// refusal of a ninth level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/fatal.h"
#include "store/index.h"
#include "store/store_io.h"
#include "tests/store_test_util.h"

namespace {

using store_test::raw_index;
using store_test::raw_node;
using store_test::RawEntry;

// Builds the exact text of a fatal error, blank first line and two-space indent included. For
// kReading at 1030 it gives a newline, then "  ERROR WHILE READING FILE - Record Number 1030" and
// a newline. The number after "Record Number" is a byte position in the file, not a count of
// records.
std::string fatal_text(const char* message, long position) {
    return "\n  " + std::string(message) + " - Record Number " + std::to_string(position) + "\n";
}

// These three texts are compared byte for byte with the child's output, so a change of wording in
// the store has to be made here too. This one covers both a failed open and a failed create.
const char* const kOpenClose = "ERROR - CANNOT OPEN/CLOSE FILE";
const char* const kReading = "ERROR WHILE READING FILE";
const char* const kWriting = "ERROR WHILE WRITING FILE";

class StoreFatal : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = store_test::make_scratch_dir();
        // Only the name is made here, not the file: a test that writes nothing starts with the
        // index missing.
        path_ = dir_ + "/KOV.idx";
    }
    void TearDown() override { store_test::remove_scratch_dir(dir_); }

    // Runs body, which gives the first status other than kOk that it met on `ix`, and expects
    // the fault of the fatal line; then every later operation on the index gives the same
    // fault, and its close gives it too.  The store prints nothing of it.
    void expect_fatal(const std::function<StoreStatus(IndexFile*)>& body, const char* message,
                      long position) {
        IndexFile ix;
        testing::internal::CaptureStdout();
        StoreStatus got = body(&ix);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(got.code, StoreCode::kDamaged);
        char line[256];
        store_fault_line(got, "\n", line, sizeof line);
        EXPECT_EQ(line, fatal_text(message, position));
        IndexEntry e;
        index_entry_set(&e, "1", 0);
        uint64_t transfers = store_stats.node_reads + store_stats.node_writes;
        for (StoreStatus again : {index_find(&e, &ix), index_next(&e, &ix), index_first(&ix),
                                  index_insert(&e, &ix), index_commit(&ix), index_close(&ix)}) {
            EXPECT_EQ(again.code, StoreCode::kDamaged);
            EXPECT_EQ(again.position, got.position);
            EXPECT_EQ(again.kind, got.kind);
        }
        EXPECT_EQ(store_stats.node_reads + store_stats.node_writes, transfers);
        store_fail_transfer = 0;
    }

    void expect_open_fatal(const std::vector<uint8_t>& file, long position) {
        store_test::write_file(path_, file);
        expect_fatal([&](IndexFile* ix) { return index_open(path_.c_str(), ix, 0); }, kReading,
                     position);
    }

    std::string dir_, path_;
};

// A root with one separator over two leaves at 1030 and 2054.
std::vector<uint8_t> small_tree(const std::vector<uint8_t>& first_leaf) {
    // The root's left child is 1030, for keys below "5", and the separator "5" leads to 2054, for
    // keys above it.
    return raw_index(raw_node(0, 1030, {{2054, 0, "5"}}), -1, 2,
                     {first_leaf, raw_node(2054, -1, {{-1, 0, "6"}, {-1, 0, "7"}})});
}

std::vector<uint8_t> good_first_leaf() {
    return raw_node(1030, -1, {{-1, 0, "1"}, {-1, 0, "2"}});
}

TEST_F(StoreFatal, MissingFileOrUncreatableFileCannotBeOpened) {
    expect_fatal([&](IndexFile* ix) { return index_open(path_.c_str(), ix, 0); }, kOpenClose, 0);
    expect_fatal(
        [&](IndexFile* ix) { return index_create((dir_ + "/no/such/dir.idx").c_str(), ix, 0); },
        kOpenClose, 0);
}

TEST_F(StoreFatal, FileShorterThanTheRootBlock) {
    store_test::write_file(path_, std::vector<uint8_t>(1029, 0));
    expect_fatal([&](IndexFile* ix) { return index_open(path_.c_str(), ix, 0); }, kReading, 0);
}

TEST_F(StoreFatal, NodeBeyondTheEndOfTheFile) {
    std::vector<uint8_t> file = small_tree(good_first_leaf());
    file.resize(kRootBlockSize + kNodeSize);  // the leaf at 2054 is gone
    store_test::write_file(path_, file);
    expect_fatal(
        [&](IndexFile* ix) {
            EXPECT_TRUE(index_open(path_.c_str(), ix, 0).ok());
            IndexEntry e;
            index_entry_set(&e, "7", 0);
            return index_find(&e, ix);
        },
        kReading, 2054);
}

TEST_F(StoreFatal, CorruptNodeIsRefusedWithItsPosition) {
    struct Case {
        const char* what;
        // Gets the vector itself, so that a case can either patch a field or replace the whole
        // node.
        std::function<void(std::vector<uint8_t>*)> spoil;  // on the leaf's 1024 bytes
    };
    // The good leaf uses 20 bytes, two entries of 4 + 4 + 2, so used = 19 cuts off the last key's
    // NUL. Node positions are 1030 plus a multiple of 1024, which rules out 1031. As a left_child,
    // -1 means no child and -2 marks a free node, while -7 is neither.
    const Case cases[] = {
        {"used above 1014", [](std::vector<uint8_t>* n) { put_le16(n->data() + 4, 1015); }},
        {"used below 0", [](std::vector<uint8_t>* n) { put_le16(n->data() + 4, -1); }},
        {"key without NUL inside used",
         [](std::vector<uint8_t>* n) { put_le16(n->data() + 4, 19); }},
        {"empty key",
         [](std::vector<uint8_t>* n) {
             *n = raw_node(1030, -1, {{-1, 0, ""}});
         }},
        {"key of 100 characters",
         [](std::vector<uint8_t>* n) {
             *n = raw_node(1030, -1, {{-1, 0, std::string(100, '1')}});
         }},
        {"child not a node position",
         [](std::vector<uint8_t>* n) { put_le32(n->data() + kNodeEntriesOffset, 1031); }},
        {"left_child of a free node", [](std::vector<uint8_t>* n) { put_le32(n->data() + 6, -2); }},
        {"left_child not a node position",
         [](std::vector<uint8_t>* n) { put_le32(n->data() + 6, -7); }},
        {"node_pos of another node", [](std::vector<uint8_t>* n) { put_le32(n->data(), 2054); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> leaf = good_first_leaf();
        c.spoil(&leaf);
        // The position expected is the one the node was read from, 1030, even in the case where
        // the node itself claims to be 2054.
        expect_open_fatal(small_tree(leaf), 1030);
    }
}

TEST_F(StoreFatal, CorruptRootBlockIsRefusedAtOpen) {
    std::vector<uint8_t> used_too_big = small_tree(good_first_leaf());
    put_le16(used_too_big.data() + kNodeUsedOffset, 2000);
    expect_open_fatal(used_too_big, 0);
    std::vector<uint8_t> bad_free_head = small_tree(good_first_leaf());
    // One past 1030, so not the start of any node.
    put_le32(bad_free_head.data() + kFreeHeadOffset, 1031);
    expect_open_fatal(bad_free_head, 0);
}

TEST_F(StoreFatal, WalkDeeperThanEightLevelsIsRefused) {
    // A chain root -> 1030 -> 2054 -> ... whose ninth level is at 1030 + 7 * 1024.
    std::vector<std::vector<uint8_t>> nodes;
    for (int d = 1; d <= 8; d++) {
        int32_t pos = 1030 + (d - 1) * 1024;
        int32_t below = d < 8 ? pos + 1024 : -1;
        // Both the left child and the entry's child lead down, so the chain is followed whichever
        // side is taken. The eighth node has -1 for both and is a leaf, nine levels down counting
        // the root.
        nodes.push_back(raw_node(pos, below, {{below, 0, "k"}}));
    }
    std::vector<uint8_t> file = raw_index(raw_node(0, 1030, {{1030, 0, "k"}}), -1, 9, nodes);
    expect_open_fatal(file, 1030 + 7 * 1024);
}

TEST_F(StoreFatal, WalkMeetingKeysOutOfOrderEnds) {
    // Both children of the root are the same leaf: a walk would return its
    // keys again after the root's key, and so on without end in a deeper tree.
    store_test::write_file(
        path_, raw_index(raw_node(0, 1030, {{1030, 0, "5"}}), -1, 2, {good_first_leaf()}));
    for (int forwards : {1, 0}) {
        // Forwards the leaf's "1" after the root's "5"; backwards the root's
        // "5" before the leaf's "1".
        expect_fatal(
            [&](IndexFile* ix) {
                EXPECT_TRUE(index_open(path_.c_str(), ix, 0).ok());
                IndexEntry e;
                StoreStatus stepped;
                if (forwards) {
                    while ((stepped = index_next(&e, ix)).ok()) {
                    }
                } else {
                    EXPECT_TRUE(index_last(ix).ok());
                    while ((stepped = index_prev(&e, ix)).ok()) {
                    }
                }
                return stepped;
            },
            kReading, forwards ? 1030 : 0);
    }
}

TEST_F(StoreFatal, BadFreeListLinkIsRefusedWhenANodeIsTaken) {
    std::vector<RawEntry> full;
    for (int i = 0; i < 53; i++) full.push_back({-1, 0, std::to_string(1600000000 + i)});
    std::vector<uint8_t> free_node = raw_node(1031, -2, {});
    store_test::write_file(path_, raw_index(raw_node(0, -1, full), 1030, 1, {free_node}));
    expect_fatal(
        [&](IndexFile* ix) {
            EXPECT_TRUE(index_open(path_.c_str(), ix, 0).ok());
            IndexEntry e;
            index_entry_set(&e, "1700000000", 0);
            return index_insert(&e, ix);
        },
        kReading, 1030);
}

TEST_F(StoreFatal, FailedTransfersAreFatalWithTheirPosition) {
    // The split's right half is the next transfer, written at 1030.
    std::vector<uint8_t> before;
    expect_fatal(
        [&](IndexFile* ix) {
            EXPECT_TRUE(index_create(path_.c_str(), ix, 0).ok());
            IndexEntry e;
            for (int i = 0; i < 53; i++) {
                index_entry_set(&e, std::to_string(1600000000 + i).c_str(), 0);
                EXPECT_TRUE(index_insert(&e, ix).ok());
            }
            before = store_test::read_file(path_);
            store_fail_transfer = store_stats.node_reads + store_stats.node_writes + 1;
            index_entry_set(&e, "1700000000", 0);
            return index_insert(&e, ix);
        },
        kWriting, 1030);
    // The close of the faulted index wrote nothing: the file is as the failed write left it.
    EXPECT_EQ(store_test::read_file(path_), before);
    // The root block is the first transfer of an open.
    IndexFile ix;
    EXPECT_TRUE(index_create(path_.c_str(), &ix, 0).ok());
    EXPECT_TRUE(index_close(&ix).ok());
    expect_fatal(
        [&](IndexFile* ix2) {
            store_fail_transfer = store_stats.node_reads + store_stats.node_writes + 1;
            return index_open(path_.c_str(), ix2, 0);
        },
        kReading, 0);
}

// A path of eight levels whose every node splits when the key "a" goes in:
// each holds nine 108-byte entries and one of 40 (1012 bytes).  With room in
// the leaf the insertion goes ahead.
std::vector<uint8_t> eight_full_levels(bool leaf_has_room) {
    auto node_entries = [](int32_t child, bool roomy) {
        std::vector<RawEntry> entries;
        int count = roomy ? 5 : 9;
        for (int i = 0; i < count; i++) {
            // The key has 1 + 97 + 1 = 99 characters; with its NUL and the two 4-byte fields the
            // entry takes 108 bytes. The last digit keeps the keys distinct and in order.
            entries.push_back({child, 0, "b" + std::string(97, 'x') + (char)('0' + i)});
        }
        if (!roomy) entries.push_back({child, 0, "c" + std::string(30, 'y')});
        return entries;
    };
    std::vector<std::vector<uint8_t>> nodes;
    for (int d = 1; d <= 7; d++) {
        int32_t pos = 1030 + (d - 1) * 1024;
        int32_t below = d < 7 ? pos + 1024 : -1;
        // Only the leaf, the seventh node below the root, is ever given room. With five entries it
        // uses 540 bytes, and the 10 for "a" fit; a full node would need 1022 of its 1014.
        bool roomy = d == 7 && leaf_has_room;
        nodes.push_back(raw_node(pos, below, node_entries(below, roomy)));
    }
    return raw_index(raw_node(0, 1030, node_entries(1030, false)), -1, 8, nodes);
}

TEST_F(StoreFatal, InsertionNeedingANinthLevelIsRefusedUnchanged) {
    struct Case {
        bool leaf_has_room;
        StoreCode inserted;
        StoreCode found;
    };
    for (const Case& c : {Case{false, StoreCode::kRefused, StoreCode::kNotFound},
                          Case{true, StoreCode::kOk, StoreCode::kOk}}) {
        std::vector<uint8_t> file = eight_full_levels(c.leaf_has_room);
        store_test::write_file(path_, file);
        IndexFile ix;
        EXPECT_TRUE(index_open(path_.c_str(), &ix, 0).ok());
        IndexEntry e;
        index_entry_set(&e, "a", 0);
        EXPECT_EQ(index_insert(&e, &ix).code, c.inserted);
        index_entry_set(&e, "a", 0);
        EXPECT_EQ(index_find(&e, &ix).code, c.found);
        EXPECT_TRUE(index_close(&ix).ok());
        if (c.inserted == StoreCode::kRefused) {
            EXPECT_EQ(store_test::read_file(path_), file);
        }
    }
}

}  // namespace

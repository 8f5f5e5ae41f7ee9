// The halving search inside a node against the walk from the first entry:
// random nodes (ascending, with repeated keys, and out of order as in a
// damaged file) changed entry by entry and in bulk, probed with keys that are
// there, between, before, after and prefixes; the result, the cursor place and
// the step back must be the walk's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/index_internal.h"
#include "store/store_io.h"

namespace {

// The step back as the walk from the first entry makes it.
int prev_by_walk(const IndexNode* node, int offset) {
    int prev = -1;
    for (int at = 0; at < offset && at < node->used; at += entry_size_at(node, at)) prev = at;
    return prev;
}

std::vector<int> entry_offsets(const IndexNode* node) {
    std::vector<int> out;
    for (int at = 0; at < node->used; at += entry_size_at(node, at)) out.push_back(at);
    return out;
}

std::string random_key(std::mt19937& rng) {
    static const char kAlphabet[] = "0123456789az\x7f\xe9";
    int length = 1 + (int)(rng() % 12);
    std::string key;
    for (int i = 0; i < length; i++) key += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return key;
}

class NodeSearch : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override {
        store_cache_reset();
        ix_ = IndexFile();
        ix_.handle = -1;
        ix_.root.left_child = kNoNode;
        make_current(&ix_);
        // The root, or a cache slot's node: the two places a table lives.
        if (GetParam()) {
            store_state.current_slot = 3;
            node_ = &store_state.slots[3].node;
            node_->node_pos = kRootBlockSize;
            node_->used = 0;
            node_->left_child = kNoNode;
        } else {
            node_ = &ix_.root;
        }
        store_state.current_node = node_;
    }

    // The offset where the entry goes: ordered by the search, or anywhere.
    void insert(const std::string& key, bool ordered, std::mt19937& rng) {
        IndexEntry e;
        index_entry_set(&e, key.c_str(), (int32_t)rng());
        if (node_->used + entry_size(&e) > kEntryAreaSize) return;
        int at = 0;
        if (ordered) {
            search_node_linear(key.c_str());
            int place = path_offset();
            at = place < 0 ? 0 : place + entry_size_at(node_, place);
        } else {
            std::vector<int> offsets = entry_offsets(node_);
            offsets.push_back(node_->used);
            at = offsets[rng() % offsets.size()];
        }
        insert_entry(node_, &e, at);
    }

    void remove_random(std::mt19937& rng) {
        std::vector<int> offsets = entry_offsets(node_);
        if (!offsets.empty()) remove_entry(node_, offsets[rng() % offsets.size()]);
    }

    void expect_same_as_walk(const std::string& key) {
        int walk_result = search_node_linear(key.c_str());
        int walk_place = path_offset();
        set_path_offset(12345);
        int result = search_node(key.c_str());
        ASSERT_EQ(result, walk_result) << key;
        ASSERT_EQ(path_offset(), walk_place) << key;
    }

    void expect_steps_back_as_walk() {
        std::vector<int> offsets = entry_offsets(node_);
        offsets.push_back(node_->used);
        offsets.push_back(0);
        offsets.push_back(node_->used / 2 + 4);  // the median's probe
        for (int offset : offsets) {
            ASSERT_EQ(prev_entry_offset(offset), prev_by_walk(node_, offset)) << offset;
            ASSERT_EQ(path_offset(), prev_by_walk(node_, offset));
        }
    }

    void probe_all(std::mt19937& rng) {
        for (int at : entry_offsets(node_)) {
            std::string key = entry_key_at(node_, at);
            expect_same_as_walk(key);
            expect_same_as_walk(key + "0");
            if (key.size() > 1) expect_same_as_walk(key.substr(0, key.size() - 1));
        }
        for (int i = 0; i < 20; i++) expect_same_as_walk(random_key(rng));
        expect_same_as_walk("\x01");
        expect_same_as_walk("\xff\xff");
        expect_steps_back_as_walk();
    }

    void reverse_entries() {
        std::vector<int> offsets = entry_offsets(node_);
        uint8_t reversed[kEntryAreaSize];
        int to = 0;
        for (size_t i = offsets.size(); i-- > 0;) {
            int size = entry_size_at(node_, offsets[i]);
            memcpy(reversed + to, node_->entries + offsets[i], (size_t)size);
            to += size;
        }
        memcpy(node_->entries, reversed, (size_t)to);
    }

    IndexFile ix_;
    IndexNode* node_ = nullptr;
};

TEST_P(NodeSearch, AscendingNodesChangedEntryByEntry) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        int action = (int)(rng() % 4);
        if (action < 2) {
            insert(random_key(rng), true, rng);
        } else if (action == 2) {
            remove_random(rng);
        } else if (node_->used > 0) {
            // Repeated keys: the search must name the first of them.
            std::vector<int> offsets = entry_offsets(node_);
            insert(entry_key_at(node_, offsets[rng() % offsets.size()]), true, rng);
        }
        probe_all(rng);
    }
}

TEST_P(NodeSearch, NodesOutOfOrderGiveTheWalksPlace) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        if (rng() % 3 == 0) {
            remove_random(rng);
        } else {
            insert(random_key(rng), rng() % 4 != 0, rng);
        }
        probe_all(rng);
    }
}

// The bulk changes of a split or a merge cut or join the entry area directly;
// the table is dropped with them, and the next search sees the new entries.
TEST_P(NodeSearch, BulkChangesDropTheTable) {
    std::mt19937 rng(5);
    for (int round = 0; round < 60; round++) {
        while (node_->used < kMinFill) insert(random_key(rng), true, rng);
        probe_all(rng);
        std::vector<int> offsets = entry_offsets(node_);
        int cut = offsets[offsets.size() / 2];
        if (round % 2 == 0) {
            node_->used = (int16_t)cut;  // a split keeps the left half
        } else {
            // A merge appends entries that all sort after the node's own.
            int room = kEntryAreaSize - node_->used;
            const char tail[] = "\x10\x00\x00\x00\x20\x00\x00\x00\xfe\xfe";
            if (room >= (int)sizeof tail) {
                memcpy(node_->entries + node_->used, tail, sizeof tail);
                node_->used = (int16_t)(node_->used + sizeof tail);
            }
        }
        node_table_drop(node_);
        probe_all(rng);
        // The same bytes in use, cut at other places: only the drop tells.
        reverse_entries();
        node_table_drop(node_);
        probe_all(rng);
        if (round % 5 == 4) {
            node_->used = 0;
            node_table_drop(node_);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RootAndSlot, NodeSearch, ::testing::Bool());

}  // namespace

// Byte-level fixtures of the index file for the layout edge cases: a new
// file, the first root split, an exact fill, the borrow and merge thresholds
// around 494/513/532 bytes, and the free list after a collapse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/index.h"
#include "store/layout.h"
#include "store/store_io.h"
#include "tests/store_test_util.h"

namespace {

using store_test::le16_at;
using store_test::le32_at;
using store_test::read_file;

constexpr size_t kRight = 1030;  // the first node handed out
constexpr size_t kLeft = 2054;   // the second

// Ten-digit keys with room between them: 1600000000, 1600000002, ...
std::string key_n(int n) {
    return std::to_string(1600000000L + 2L * n);
}

std::string key_in_node(const std::vector<uint8_t>& file, size_t node, int entry_offset) {
    return std::string((const char*)file.data() + node + kNodeEntriesOffset + entry_offset +
                       kEntryKeyOffset);
}

int32_t child_in_node(const std::vector<uint8_t>& file, size_t node, int entry_offset) {
    return le32_at(file, node + kNodeEntriesOffset + entry_offset + kEntryChildOffset);
}

std::vector<std::string> keys_of_node(const std::vector<uint8_t>& file, size_t node) {
    std::vector<std::string> keys;
    int used = le16_at(file, node + kNodeUsedOffset);
    for (int at = 0; at < used;) {
        keys.push_back(key_in_node(file, node, at));
        at += (int)keys.back().size() + kEntryOverhead;
    }
    return keys;
}

class StoreLayout : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = store_test::make_scratch_dir();
        path_ = dir_ + "/KOV.idx";
    }
    void TearDown() override { store_test::remove_scratch_dir(dir_); }

    void insert(const std::string& key, int32_t offset = 0) {
        IndexEntry e;
        index_entry_set(&e, key.c_str(), offset);
        ASSERT_TRUE(index_insert(&e, &ix_).ok()) << key;
    }
    void erase(const std::string& key) {
        IndexEntry e;
        index_entry_set(&e, key.c_str(), 0);
        ASSERT_TRUE(index_delete(&e, &ix_).ok()) << key;
    }
    // A tree of height 2 from 54 ascending keys: left leaf keys 0..25 (494
    // bytes, at 2054), separator 26 in the root, right leaf 27..53 (513, at 1030).
    // index_create opens an index that is already there, so each case starts from no file.
    void create_fresh() {
        std::remove(path_.c_str());
        EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    }
    void make_first_split() {
        create_fresh();
        for (int i = 0; i < 54; i++) insert(key_n(i), i * 100);
    }
    std::vector<uint8_t> close_and_read() {
        EXPECT_TRUE(index_close(&ix_).ok());
        return read_file(path_);
    }

    std::string dir_, path_;
    IndexFile ix_;
};

TEST_F(StoreLayout, NewFileIsAnEmptyRootBlockOf1030Bytes) {
    EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    for (const std::vector<uint8_t>& file : {read_file(path_), close_and_read()}) {
        ASSERT_EQ(file.size(), 1030u);
        EXPECT_EQ(le32_at(file, kNodePosOffset), 0);
        EXPECT_EQ(le16_at(file, kNodeUsedOffset), 0);
        EXPECT_EQ(le32_at(file, kNodeLeftChildOffset), -1);
        EXPECT_EQ(le32_at(file, kFreeHeadOffset), -1);
        EXPECT_EQ(le16_at(file, kHeightOffset), 1);
    }
}

// Two nodes posting the first bulletins at once both create the index; the
// later create must not wipe what the earlier one wrote.  Only a file too
// short to hold a root block is (re)initialised.
TEST_F(StoreLayout, CreateOpensAWholeIndexAndInitialisesOnlyAShortFile) {
    EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    insert("1700000000", 7);
    std::vector<uint8_t> one_key = close_and_read();
    ASSERT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    IndexEntry e;
    ASSERT_TRUE(index_next(&e, &ix_).ok());
    EXPECT_STREQ(e.key, "1700000000");
    EXPECT_EQ(close_and_read(), one_key);

    store_test::write_file(path_, std::vector<uint8_t>(500, 0xAB));
    EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    std::vector<uint8_t> file = close_and_read();
    ASSERT_EQ(file.size(), 1030u);
    EXPECT_EQ(le16_at(file, kNodeUsedOffset), 0);
    EXPECT_EQ(le32_at(file, kFreeHeadOffset), -1);
    EXPECT_EQ(le16_at(file, kHeightOffset), 1);
}

TEST_F(StoreLayout, FirstInsertReachesTheFileOnlyAtClose) {
    EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    std::vector<uint8_t> created = read_file(path_);
    insert("1700000000", 0x01020304);
    EXPECT_EQ(read_file(path_), created);
    std::vector<uint8_t> file = close_and_read();
    ASSERT_EQ(file.size(), 1030u);
    EXPECT_EQ(le16_at(file, kNodeUsedOffset), 19);
    const uint8_t want[19] = {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, '1', '7',
                              '0',  '0',  '0',  '0',  '0',  '0',  '0',  '0',  0};
    EXPECT_EQ(0, memcmp(file.data() + kNodeEntriesOffset, want, sizeof want));
}

TEST_F(StoreLayout, FirstRootSplitWritesRightHalfThenLeftCopy) {
    EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    for (int i = 0; i < 53; i++) insert(key_n(i), i * 100);
    EXPECT_EQ(read_file(path_).size(), 1030u);  // 53 entries: 1007 bytes, one node
    insert(key_n(53), 5300);
    // Both new nodes are written at once; the root block waits for the close.
    std::vector<uint8_t> early = read_file(path_);
    ASSERT_EQ(early.size(), 3078u);
    EXPECT_EQ(le16_at(early, kNodeUsedOffset), 0);

    std::vector<uint8_t> file = close_and_read();
    ASSERT_EQ(file.size(), 3078u);
    EXPECT_EQ(le16_at(file, kHeightOffset), 2);
    EXPECT_EQ(le32_at(file, kFreeHeadOffset), -1);
    EXPECT_EQ(le16_at(file, kNodeUsedOffset), 19);
    EXPECT_EQ(le32_at(file, kNodeLeftChildOffset), (int32_t)kLeft);
    EXPECT_EQ(child_in_node(file, 0, 0), (int32_t)kRight);
    EXPECT_EQ(key_in_node(file, 0, 0), key_n(26));

    EXPECT_EQ(le32_at(file, kRight + kNodePosOffset), (int32_t)kRight);
    EXPECT_EQ(le16_at(file, kRight + kNodeUsedOffset), 513);
    EXPECT_EQ(le32_at(file, kRight + kNodeLeftChildOffset), -1);
    EXPECT_EQ(key_in_node(file, kRight, 0), key_n(27));
    EXPECT_EQ(le32_at(file, kLeft + kNodePosOffset), (int32_t)kLeft);
    EXPECT_EQ(le16_at(file, kLeft + kNodeUsedOffset), 494);
    EXPECT_EQ(le32_at(file, kLeft + kNodeLeftChildOffset), -1);
    EXPECT_EQ(keys_of_node(file, kLeft).back(), key_n(25));
}

// The median of a full node is the last entry that starts before used / 2 + 4: with ten
// 99-byte entries (990 bytes) the one at 495 (f), not the one at 396 (e) that used / 2 would
// pick; with a first entry of 107 bytes (998) the one at 404 (e), not the one starting right at
// 503 that used / 2 + 5 would pick.
TEST_F(StoreLayout, ExactlyFullNodeDoesNotSplitOneByteMoreDoes) {
    struct Case {
        int first_key_length, last_key_length;
        int16_t height;
        size_t file_size;
        char median;  // first character of the key the split moves into the root
    };
    for (const Case& c :
         {Case{90, 15, 1, 1030, 0}, Case{90, 16, 2, 3078, 'f'}, Case{98, 16, 2, 3078, 'e'}}) {
        SCOPED_TRACE(std::to_string(c.first_key_length) + "/" + std::to_string(c.last_key_length));
        create_fresh();
        insert("a" + std::string((size_t)c.first_key_length - 1, 'x'));
        for (int i = 1; i < 10; i++) insert(std::string(1, (char)('a' + i)) + std::string(89, 'x'));
        insert(std::string((size_t)c.last_key_length, 'z'));  // 990 + 24 = 1014, or more
        std::vector<uint8_t> file = close_and_read();
        EXPECT_EQ(file.size(), c.file_size);
        EXPECT_EQ(le16_at(file, kHeightOffset), c.height);
        if (c.height == 1) {
            EXPECT_EQ(le16_at(file, kNodeUsedOffset), 1014);
        } else {
            EXPECT_EQ(key_in_node(file, 0, 0)[0], c.median);
        }
    }
}

// With 19-byte entries: a node of 494 bytes next to a sibling of 513 neither
// merges (1026 is not below 1014) nor borrows (513 is not below 513); next to
// a sibling of 532 it borrows one entry through the parent.  Shorter and longer
// keys bring the sums to the thresholds themselves: a node left at exactly 507
// bytes is not rebalanced at all, and two nodes and a separator of exactly 1014
// bytes do not merge (they borrow when the node is the smaller, else stay).
// Erasing key 53 first, or a long key last, leaves the right-hand node below 507
// instead, rebalanced with its left-hand sibling.
TEST_F(StoreLayout, UnderfullNodeBorrowsOnlyFromALargerSibling) {
    struct Case {
        const char* what;
        std::vector<std::string> inserted, erased;
        int16_t left_used, right_used;
        std::string separator, right_first, left_last;
    };
    const std::string long_right(17, '6');  // 26 bytes, after every key of the right leaf
    const std::string longer_right = "16000001070000000000000000000";  // 38 bytes
    const std::string long_left = "16000000010000000";                 // 26 bytes, in the left
    const Case cases[] = {
        {"494 beside 513", {"1600000001"}, {key_n(1)}, 494, 513, key_n(26), key_n(27), key_n(25)},
        {"494 beside 532",
         {"1600000001", "1600000107"},
         {key_n(1)},
         513,
         513,
         key_n(27),
         key_n(28),
         key_n(26)},
        {"507 is full enough",
         {"1600000001", "1500", "1600000107"},
         {key_n(1)},
         507,
         532,
         key_n(26),
         key_n(27),
         key_n(25)},
        {"475 + 19 + 520 = 1014 borrows",
         {long_right},
         {key_n(53), key_n(1)},
         494,
         501,
         key_n(27),
         key_n(28),
         key_n(26)},
        {"488 + 19 + 507 = 1014 stays",
         {"1500", "1601"},
         {key_n(53), key_n(1)},
         488,
         507,
         key_n(26),
         key_n(27),
         key_n(25)},
        {"520 + 19 + 475 = 1014 borrows from the left",
         {"1600000001", long_left, longer_right},
         {key_n(2), key_n(53), key_n(52), longer_right},
         501,
         494,
         key_n(25),
         key_n(26),
         key_n(24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_first_split();
        for (const std::string& k : c.inserted) insert(k);
        for (const std::string& k : c.erased) erase(k);
        std::vector<uint8_t> file = close_and_read();
        ASSERT_EQ(file.size(), 3078u);
        EXPECT_EQ(le16_at(file, kHeightOffset), 2);
        EXPECT_EQ(le16_at(file, kLeft + kNodeUsedOffset), c.left_used);
        EXPECT_EQ(le16_at(file, kRight + kNodeUsedOffset), c.right_used);
        EXPECT_EQ(key_in_node(file, 0, 0), c.separator);
        EXPECT_EQ(child_in_node(file, 0, 0), (int32_t)kRight);
        EXPECT_EQ(key_in_node(file, kRight, 0), c.right_first);
        EXPECT_EQ(keys_of_node(file, kLeft).back(), c.left_last);
        EXPECT_EQ(child_in_node(file, kLeft, c.left_used - 19), -1);
    }
}

// A merge below a root with one entry collapses the tree: the merged node's
// contents move into the root, and the free list starts with the node that
// took in the other, followed by the one it took in.  Both siblings are
// tried: the first child merges its right-hand sibling in, the last child
// merges into its left-hand sibling.
TEST_F(StoreLayout, MergeBelowTheRootCollapsesAndFreesBothNodes) {
    for (int removed : {0, 53}) {
        make_first_split();
        erase(key_n(removed));
        std::vector<uint8_t> file = close_and_read();
        ASSERT_EQ(file.size(), 3078u);
        EXPECT_EQ(le16_at(file, kHeightOffset), 1);
        EXPECT_EQ(le32_at(file, kNodePosOffset), (int32_t)kLeft);
        EXPECT_EQ(le16_at(file, kNodeUsedOffset), 53 * 19);
        EXPECT_EQ(le32_at(file, kNodeLeftChildOffset), -1);
        std::vector<std::string> want;
        for (int i = 0; i < 54; i++) {
            if (i != removed) want.push_back(key_n(i));
        }
        EXPECT_EQ(keys_of_node(file, 0), want);
        EXPECT_EQ(le32_at(file, kFreeHeadOffset), (int32_t)kLeft);
        EXPECT_EQ(le32_at(file, kLeft + kNodeLeftChildOffset), -2);
        EXPECT_EQ(le32_at(file, kLeft + kNodePosOffset), (int32_t)kRight);
        EXPECT_EQ(le32_at(file, kRight + kNodeLeftChildOffset), -2);
        EXPECT_EQ(le32_at(file, kRight + kNodePosOffset), -1);
    }
}

TEST_F(StoreLayout, SplitReusesFreedNodesBeforeTheFileGrows) {
    make_first_split();
    erase(key_n(0));
    EXPECT_TRUE(index_close(&ix_).ok());
    EXPECT_TRUE(index_open(path_.c_str(), &ix_, 0).ok());
    insert(key_n(54));  // 1007 + 19 bytes: the root splits again
    std::vector<uint8_t> file = close_and_read();
    ASSERT_EQ(file.size(), 3078u);
    EXPECT_EQ(le32_at(file, kFreeHeadOffset), -1);
    // The right half takes the head of the free list, the root's copy the next.
    EXPECT_EQ(child_in_node(file, 0, 0), (int32_t)kLeft);
    EXPECT_EQ(le32_at(file, kNodeLeftChildOffset), (int32_t)kRight);
    EXPECT_EQ(le32_at(file, kLeft + kNodePosOffset), (int32_t)kLeft);
    EXPECT_EQ(le32_at(file, kRight + kNodePosOffset), (int32_t)kRight);
    EXPECT_EQ(le32_at(file, kLeft + kNodeLeftChildOffset), -1);
    EXPECT_EQ(le32_at(file, kRight + kNodeLeftChildOffset), -1);
}

TEST_F(StoreLayout, KeysCompareAsTextNotAsNumbers) {
    EXPECT_TRUE(index_create(path_.c_str(), &ix_, 0).ok());
    for (const char* k : {"999999999", "1000000000", "1999999999", "200000000"}) insert(k);
    std::vector<std::string> walk;
    IndexEntry e;
    EXPECT_TRUE(index_first(&ix_).ok());
    while (index_next(&e, &ix_).ok()) walk.push_back(e.key);
    EXPECT_EQ(walk,
              (std::vector<std::string>{"1000000000", "1999999999", "200000000", "999999999"}));
    EXPECT_TRUE(index_close(&ix_).ok());
}

// A reader's close must not put its old root block over what another process
// wrote meanwhile: an index that nothing changed is left as the file holds it.
TEST_F(StoreLayout, CloseOfAnUnchangedIndexWritesNothing) {
    make_first_split();
    std::vector<uint8_t> written = close_and_read();
    EXPECT_TRUE(index_open(path_.c_str(), &ix_, 0).ok());
    IndexEntry e;
    while (index_next(&e, &ix_).ok()) {
    }
    std::vector<uint8_t> other = written;
    put_le16(other.data() + kHeightOffset, 7);
    store_test::write_file(path_, other);
    StoreStats before = store_stats;
    EXPECT_EQ(close_and_read(), other);
    EXPECT_EQ(store_stats.node_writes, before.node_writes);
}

TEST_F(StoreLayout, EachNodeTransferIsOneCountedCall) {
    make_first_split();
    EXPECT_TRUE(index_close(&ix_).ok());
    StoreStats before = store_stats;
    EXPECT_TRUE(index_open(path_.c_str(), &ix_, 0).ok());  // the root block, then the leftmost leaf
    EXPECT_EQ(store_stats.node_reads - before.node_reads, 2u);
    IndexEntry e;
    index_entry_set(&e, key_n(40).c_str(), 0);
    ASSERT_TRUE(index_find(&e, &ix_).ok());  // the right leaf
    EXPECT_EQ(store_stats.node_reads - before.node_reads, 3u);
    EXPECT_TRUE(index_close(&ix_).ok());  // nothing changed: nothing written
    EXPECT_EQ(store_stats.node_writes - before.node_writes, 0u);
}

// The one node-header reading the pager, the check walk and the repair share: a node is read
// only where it lies whole, and each field out of bounds makes the header one not to trust.
TEST(NodeHeader, ReadOnlyWhereWholeAndSoundOnlyWithEveryFieldInBounds) {
    std::vector<uint8_t> file(kRootBlockSize + kNodeSize, 0);
    NodeView n;
    EXPECT_EQ(node_view_at(file.data(), (int64_t)file.size(), kRootBlockSize, &n), 1);
    EXPECT_EQ(node_view_at(file.data(), (int64_t)file.size() - 1, kRootBlockSize, &n), 0);
    EXPECT_EQ(node_view_at(file.data(), (int64_t)file.size(), -1, &n), 0);
    struct Case {
        int64_t position;
        int32_t node_pos;
        int used;
        int32_t left_child;
        bool sound;
    } cases[] = {
        {kRootBlockSize, kRootBlockSize, kEntryAreaSize, kNoNode, true},
        {kRootBlockSize, kRootBlockSize, kEntryAreaSize + 1, kNoNode, false},
        {kRootBlockSize, kRootBlockSize, -1, kNoNode, false},
        {kRootBlockSize, kRootBlockSize + kNodeSize, 0, kNoNode, false},  // another's position
        {0, 12345, 0, kRootBlockSize, true},  // the root's own position is never read
        {kRootBlockSize, kRootBlockSize, 0, kFreeMark, false},
        {kRootBlockSize, kRootBlockSize, 0, kRootBlockSize + 1, false},
    };
    for (const Case& c : cases) {
        uint8_t* p = file.data() + c.position;
        put_le32(p + kNodePosOffset, c.node_pos);
        put_le16(p + kNodeUsedOffset, (int16_t)c.used);
        put_le32(p + kNodeLeftChildOffset, c.left_child);
        ASSERT_EQ(node_view_at(file.data(), (int64_t)file.size(), c.position, &n), 1);
        EXPECT_EQ(n.entries, p + kNodeEntriesOffset);
        EXPECT_EQ(node_header_sound(n, c.position), c.sound)
            << "used " << c.used << ", left child " << c.left_child << ", at " << c.position;
    }
}

}  // namespace

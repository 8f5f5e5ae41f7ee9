// The structural checker: a sound file passes with the right counts, and each
// kind of damage is reported under its check number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store/bulletin.h"
#include "store/check.h"
#include "tests/store_test_util.h"
#include "tests/support/stdio_records.h"

namespace {

using store_test::raw_index;
using store_test::raw_node;

// Root "5" over leaves "1 2" at 1030 and "6 7" at 2054, data offsets 0..4.
std::vector<uint8_t> sound_tree() {
    // An entry is a right child, a data offset and a key; the number before the entries is the
    // leftmost child, -1 in a leaf. After the root come the head of the free list, -1 for empty,
    // and the height. Nodes after the root lie 1024 bytes apart, so this file ends at 3078.
    return raw_index(raw_node(0, 1030, {{2054, 2, "5"}}), -1, 2,
                     {raw_node(1030, -1, {{-1, 0, "1"}, {-1, 1, "2"}}),
                      raw_node(2054, -1, {{-1, 3, "6"}, {-1, 4, "7"}})});
}

bool has_fault(const IndexCheckReport& r, const std::string& number) {
    // The second bound keeps the loop inside the array when more faults are counted than it has
    // room for.
    for (int i = 0; i < r.fault_count && i < kCheckMaxFaults; i++) {
        // The space after the number matters: without it, "1" would also match faults 10, 11 and
        // 12.
        if (std::string(r.faults[i]).rfind(number + " ", 0) == 0) return true;
    }
    return false;
}

class StoreCheck : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = store_test::make_scratch_dir();
        path_ = dir_ + "/KOV.idx";
    }
    void TearDown() override { store_test::remove_scratch_dir(dir_); }
    std::string dir_, path_;
};

TEST_F(StoreCheck, SoundFilePassesWithItsCounts) {
    store_test::write_file(path_, sound_tree());
    IndexCheckReport r;
    // Without a data file the entries' offsets are not held against records, so the made-up
    // offsets 0 to 4 pass.
    EXPECT_EQ(index_check(path_.c_str(), nullptr, 0, &r), 1);
    EXPECT_EQ(r.fault_count, 0);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.key_count, 5);
    EXPECT_EQ(r.node_count, 3);
    EXPECT_EQ(r.free_nodes, 0);
    EXPECT_EQ(r.leaked_nodes, 0);
    // The two leaves with two keys each count as underfull. The root, with a single key, does not,
    // and being underfull is no fault.
    EXPECT_EQ(r.underfull_nodes, 2);
}

TEST_F(StoreCheck, EachDamageIsReportedUnderItsNumber) {
    struct Case {
        const char* number;
        std::function<void(std::vector<uint8_t>*)> spoil;
    };
    const Case cases[] = {
        {"1", [](std::vector<uint8_t>* f) { f->resize(1000); }},
        {"1", [](std::vector<uint8_t>* f) { f->push_back(0); }},
        {"2", [](std::vector<uint8_t>* f) { put_le16(f->data() + kHeightOffset, 9); }},
        {"3", [](std::vector<uint8_t>* f) { put_le32(f->data() + 1030, 2054); }},
        {"3", [](std::vector<uint8_t>* f) { put_le32(f->data() + 6, 5126); }},
        {"4", [](std::vector<uint8_t>* f) { put_le16(f->data() + 1030 + 4, 1015); }},
        {"5", [](std::vector<uint8_t>* f) { put_le32(f->data() + 1030 + 10, 2054); }},
        {"6", [](std::vector<uint8_t>* f) { (*f)[1030 + 10 + 8] = '9'; }},
        // Without duplicates an equal key is as much out of order as a lower one.
        {"6", [](std::vector<uint8_t>* f) { (*f)[1030 + 10 + 10 + 8] = '1'; }},
        {"7", [](std::vector<uint8_t>* f) { put_le16(f->data() + kHeightOffset, 3); }},
        {"8", [](std::vector<uint8_t>* f) { put_le32(f->data() + 10, 1030); }},
        {"9", [](std::vector<uint8_t>* f) { put_le16(f->data() + 4, 0); }},
        {"10",
         [](std::vector<uint8_t>* f) {
             put_le32(f->data() + kFreeHeadOffset, 2054);  // a live node
         }},
        {"11",
         [](std::vector<uint8_t>* f) {
             std::vector<uint8_t> extra = raw_node(3078, -2, {});
             f->insert(f->end(), extra.begin(), extra.end());
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = sound_tree();
        c.spoil(&file);
        store_test::write_file(path_, file);
        IndexCheckReport r;
        EXPECT_EQ(index_check(path_.c_str(), nullptr, 0, &r), 0) << c.number;
        EXPECT_TRUE(has_fault(r, c.number)) << c.number << ": " << r.faults[0];
    }
}

TEST_F(StoreCheck, FreeListMembersCountAndLoopsAreFaults) {
    std::vector<uint8_t> file = sound_tree();
    // In a free node the first field is the link to the next one, and -2 in place of the leftmost
    // child marks it as free. The two nodes land at 3078 and 4102.
    std::vector<uint8_t> a = raw_node(4102, -2, {});  // 3078 -> 4102 -> -1
    std::vector<uint8_t> b = raw_node(-1, -2, {});
    file.insert(file.end(), a.begin(), a.end());
    file.insert(file.end(), b.begin(), b.end());
    put_le32(file.data() + kFreeHeadOffset, 3078);
    store_test::write_file(path_, file);
    IndexCheckReport r;
    EXPECT_EQ(index_check(path_.c_str(), nullptr, 0, &r), 1) << r.faults[0];
    EXPECT_EQ(r.free_nodes, 2);

    // This overwrites the link of the second free node, which now leads back to the first. The
    // walk must notice the repeat, or it would not end.
    put_le32(file.data() + 4102, 3078);  // a loop
    store_test::write_file(path_, file);
    EXPECT_EQ(index_check(path_.c_str(), nullptr, 0, &r), 0);
    EXPECT_TRUE(has_fault(r, "10"));
}

TEST_F(StoreCheck, EveryEntryMustPointAtAWholeRecord) {
    std::string data = dir_ + "/KOV.dat";
    // A sound record at 0 (118 + 4 bytes), one counting more lines than
    // follow at 122, one with a line longer than the readers take at 242.
    FILE* f = bulletin_open_append(data.c_str());
    BulletinHeader h;
    bulletin_header_clear(&h);
    int32_t at;
    const char* two[] = {"a", "b"};
    // The same header serves all three records, as each append sets the count from its own lines.
    // The records start at 0, 122 and 242, and the file ends at 242 + 118 + 90 = 450.
    bulletin_append(f, &h, two, 2, &at);
    const char* one[] = {"c"};
    bulletin_append(f, &h, one, 1, &at);
    std::string long_line(89, 'L');
    const char* overlong[] = {long_line.c_str()};
    bulletin_append(f, &h, overlong, 1, &at);
    EXPECT_EQ(at, 242);
    fclose(f);
    std::vector<uint8_t> bytes = store_test::read_file(data);
    // The record at 122 now claims five lines. Reading on through the next record finds only two
    // line feeds before the end of the file.
    put_le16(bytes.data() + 122, 5);
    store_test::write_file(data, bytes);

    store_test::write_file(path_, raw_index(raw_node(0, -1, {{-1, 0, "1"}}), -1, 1, {}));
    IndexCheckReport r;
    EXPECT_EQ(index_check(path_.c_str(), data.c_str(), 0, &r), 1) << r.faults[0];
    // A line longer than the readers take is still a whole record.
    store_test::write_file(path_, raw_index(raw_node(0, -1, {{-1, 242, "1"}}), -1, 1, {}));
    EXPECT_EQ(index_check(path_.c_str(), data.c_str(), 0, &r), 1) << r.faults[0];
    // At 122 the lines run out, at 440 only 10 bytes are left for a header, and -3 lies before the
    // file.
    for (int32_t bad : {122, 440, -3}) {
        store_test::write_file(path_, raw_index(raw_node(0, -1, {{-1, bad, "1"}}), -1, 1, {}));
        EXPECT_EQ(index_check(path_.c_str(), data.c_str(), 0, &r), 0) << bad;
        EXPECT_TRUE(has_fault(r, "12")) << bad << ": " << r.faults[0];
    }
}

// A read that fails is no end of the file: the check says so instead of counting what it
// could not read as absent.  /proc/self/mem is a regular file of this process whose reads at
// 0 fail.
TEST_F(StoreCheck, ADataFileThatCannotBeReadIsAFault) {
    const char* unreadable = "/proc/self/mem";
    if (access(unreadable, R_OK) != 0) GTEST_SKIP() << "no " << unreadable;
    store_test::write_file(path_, raw_index(raw_node(0, -1, {{-1, 0, "1"}}), -1, 1, {}));
    IndexCheckReport r;
    EXPECT_EQ(index_check(path_.c_str(), unreadable, 0, &r), 0);
    // Both faults are needed: the first alone would read as if the file were merely too short, and
    // the second gives the read error as the cause.
    ASSERT_EQ(r.fault_count, 2);
    EXPECT_EQ(std::string(r.faults[0]), "12 key 1: no whole header at data offset 0");
    EXPECT_EQ(std::string(r.faults[1]),
              std::string("12 the data file ") + unreadable + " cannot be read: " + strerror(EIO));
}

}  // namespace

// A last-read file far longer than its table, as a sparse file of 32 GB: kovchk calls the
// length a fault without reading past the table, and -R keeps a copy no larger than the
// largest table and rebuilds the file from the places in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/lastread.h"
#include "tests/reader_support.h"

namespace readertest {
namespace {

constexpr off_t kHugeLength = 32LL << 30;
constexpr off_t kTableOf64 = kLastReadHeaderSize + 64 * kLastReadRecordSize;
constexpr off_t kLargestTable =
    kLastReadHeaderSize + (off_t)kLastReadMaxSlots * kLastReadRecordSize;

kovtest::Result kovchk(Board& board, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    return kovtest::run(board.dir.program("kovchk"), opt, 60000);
}

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The table of Ann's place, then stretched to 32 GB of hole; with `lose_header` its header is
// zeros, as a lost sector leaves it.
void write_huge(Board& board, bool lose_header) {
    std::string path = board.dir.file("KOV.lrd");
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann Reader", numbered(2).key.c_str()).ok());
    if (lose_header) {
        std::string bytes = board.dir.read("KOV.lrd");
        bytes.replace(0, kLastReadHeaderSize, std::string(kLastReadHeaderSize, '\0'));
        board.dir.write("KOV.lrd", bytes);
    }
    ASSERT_EQ(truncate(path.c_str(), kHugeLength), 0);
}

TEST(LastReadHuge, ALongSparseFileIsAFaultAndItsRepairIsBounded) {
    struct Case {
        bool lose_header;
        const char* fault;
        off_t copy_length;  // the copy ends with the largest table the header allows
    };
    const Case cases[] = {
        {false, "Fault: the last-read file is 34359738368 bytes long; its table takes 32832.",
         kTableOf64},
        {true, "Fault: the last-read file's header does not verify.", kLargestTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Board board;
        board.bulletins(numbered_set(2));
        write_huge(board, c.lose_header);
        kovtest::Result r = kovchk(board, {});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.fault), std::string::npos) << r.out;

        r = kovchk(board, {"-R"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("The copy ends where the largest table could"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("kept 1 callers' places"), std::string::npos) << r.out;
        EXPECT_EQ(size_of(board.dir.file("KOV.lrd.damaged")), c.copy_length);
        EXPECT_EQ(size_of(board.dir.file("KOV.lrd")), kTableOf64);
        char key[32] = "";
        EXPECT_TRUE(
            last_read_get(board.dir.file("KOV.lrd").c_str(), "Ann Reader", key, sizeof key).ok());
        EXPECT_EQ(std::string(key), numbered(2).key);
    }
}

}  // namespace
}  // namespace readertest

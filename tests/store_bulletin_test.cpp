// The bulletin record: header bytes, bounded text fields, appending, reading
// lines with the readers' buffer, and the byte-for-byte copy of packing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/bulletin.h"
#include "store/data_file.h"
#include "tests/store_test_util.h"
#include "tests/support/stdio_records.h"

namespace {

using store_test::read_file;

// Checks the bulletin record from its encoded header up to whole files written and read back.
// Records go in through an appender and come out through a reader, which is first placed by
// reading a header at an offset and then hands out the lines one after another. The expected
// offsets are sums of the 118 header bytes and each line's length plus its line feed. Each test
// has a scratch directory of its own, removed afterwards.
class StoreBulletin : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = store_test::make_scratch_dir();
        path_ = dir_ + "/KOV.dat";
    }
    void TearDown() override { store_test::remove_scratch_dir(dir_); }

    // Each record through an appender of its own, which finds the file's end when it opens.
    int32_t append(const char* title, const char* author, const std::vector<const char*>& lines) {
        BulletinAppender a;
        EXPECT_TRUE(bulletin_appender_open(&a, path_.c_str()).ok());
        BulletinHeader h;
        bulletin_header_clear(&h);
        // The line count is not set here: the appender takes it from the number of lines passed,
        // as the 2 read back in a later test shows.
        bulletin_set_title(&h, title);
        bulletin_set_author(&h, author);
        int32_t offset = -1;
        EXPECT_TRUE(bulletin_appender_add(&a, &h, lines.data(), (int)lines.size(), &offset).ok());
        EXPECT_TRUE(bulletin_appender_close(&a).ok());
        return offset;
    }

    std::string dir_, path_;
};

TEST_F(StoreBulletin, HeaderIs118LittleEndianBytesWithNulPaddedFields) {
    BulletinHeader h;
    bulletin_header_clear(&h);
    // Two different bytes, so a swapped byte order would show.
    h.line_count = 0x0102;
    bulletin_set_title(&h, "Hi");
    bulletin_set_author(&h, "Bo");
    uint8_t bytes[kBulletinHeaderSize];
    // Filled with a value other than zero, so a padding byte the encoder failed to write would
    // differ from the zeros wanted.
    memset(bytes, 0xAA, sizeof bytes);
    bulletin_header_encode(&h, bytes);
    std::vector<uint8_t> want(kBulletinHeaderSize, 0);
    want[0] = 0x02;
    want[1] = 0x01;
    want[2] = 'H';
    want[3] = 'i';
    // The author starts at 77, behind 2 bytes of count and 75 of title; its own 41 bytes end the
    // header at 118.
    want[77] = 'B';
    want[78] = 'o';
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), want);
    BulletinHeader back;
    bulletin_header_decode(bytes, &back);
    EXPECT_EQ(back.line_count, 0x0102);
    EXPECT_EQ(0, memcmp(&back.title, &h.title, sizeof h.title));
}

TEST_F(StoreBulletin, TextFieldsAreCutToTheirWidthAndReadBackWhole) {
    struct Case {
        bool title;
        size_t length, stored;
    };
    // One below, at and above each width. A text of exactly 75 or 41 characters leaves no room for
    // a NUL in the field, so the getter has to end the string itself.
    for (const Case& c : {Case{true, 74, 74}, Case{true, 75, 75}, Case{true, 90, 75},
                          Case{false, 40, 40}, Case{false, 41, 41}, Case{false, 60, 41}}) {
        std::string text(c.length, 'q');
        BulletinHeader h;
        bulletin_header_clear(&h);
        char out[80];
        if (c.title) {
            bulletin_set_title(&h, text.c_str());
            bulletin_get_title(&h, out, (int)sizeof out);
        } else {
            bulletin_set_author(&h, text.c_str());
            bulletin_get_author(&h, out, (int)sizeof out);
        }
        EXPECT_EQ(std::string(out), text.substr(0, c.stored)) << c.length;
    }
    BulletinHeader h;
    bulletin_header_clear(&h);
    bulletin_set_title(&h, std::string(75, 't').c_str());
    // Ten bytes hold 9 characters and the NUL: a small buffer shortens the title instead of being
    // overrun.
    char small[10];
    bulletin_get_title(&h, small, (int)sizeof small);
    EXPECT_EQ(std::string(small), std::string(9, 't'));
}

TEST_F(StoreBulletin, RecordsFollowEachOtherFromOffsetZero) {
    EXPECT_EQ(append("empty", "a", {}), 0);
    EXPECT_EQ(append("two", "b", {"first", ""}), 118);
    // The second record starts at 118 and has 118 header bytes, 6 for "first" and 1 for the empty
    // line, so the third starts at 243.
    EXPECT_EQ(append("next", "c", {"x"}), 118 + 118 + 6 + 1);
    std::vector<uint8_t> file = read_file(path_);
    ASSERT_EQ(file.size(), 118u * 3 + 7 + 2);
    EXPECT_EQ(std::string(file.begin() + 236, file.begin() + 243), "first\n\n");

    BulletinReader r;
    ASSERT_TRUE(bulletin_reader_open(&r, path_.c_str()).ok());
    BulletinHeader h;
    ASSERT_TRUE(bulletin_reader_header(&r, 118, &h).ok());
    EXPECT_EQ(h.line_count, 2);
    char title[kBulletinTitleSize + 1];
    bulletin_get_title(&h, title, (int)sizeof title);
    EXPECT_EQ(std::string(title), "two");
    char line[kBulletinLineBufferSize];
    // The length returned includes the line feed, which is how an empty line (1) differs from the
    // end of the file (0).
    EXPECT_EQ(bulletin_reader_line(&r, line, (int)sizeof line), 6);
    EXPECT_STREQ(line, "first\n");
    EXPECT_EQ(bulletin_reader_line(&r, line, (int)sizeof line), 1);
    EXPECT_STREQ(line, "\n");
    bulletin_reader_close(&r);
}

TEST_F(StoreBulletin, ReaderSurvivesARecordThatDoesNotMatch) {
    std::string long_line(100, 'L');
    std::string line88(88, 'e');
    append("t", "a", {line88.c_str(), long_line.c_str()});
    BulletinReader r;
    ASSERT_TRUE(bulletin_reader_open(&r, path_.c_str()).ok());
    BulletinHeader h;
    char line[kBulletinLineBufferSize];
    ASSERT_TRUE(bulletin_reader_header(&r, 0, &h).ok());
    EXPECT_EQ(bulletin_reader_line(&r, line, (int)sizeof line), 89);  // 88 and the line feed
    EXPECT_EQ(line[88], '\n');
    // 100 characters and the line feed make 101 bytes, handed out as 89 and then 12.
    EXPECT_EQ(bulletin_reader_line(&r, line, (int)sizeof line), 89);  // a longer one in pieces
    EXPECT_EQ(bulletin_reader_line(&r, line, (int)sizeof line), 12);
    EXPECT_EQ(bulletin_reader_line(&r, line, (int)sizeof line), 0);  // fewer lines than counted
    EXPECT_EQ(line[0], '\0');
    // A header cut short, a header past the end, a negative offset.
    for (int32_t offset : {300, 5000, -1}) {
        EXPECT_EQ(bulletin_reader_header(&r, offset, &h).code, StoreCode::kRefused) << offset;
        // The good read before left 2 here, so the zero comes from the refused call.
        EXPECT_EQ(h.line_count, 0);
    }
    bulletin_reader_close(&r);
}

TEST_F(StoreBulletin, CopyIsByteForByteEvenWithOverlongLines) {
    std::string long_line(150, 'L');
    append("one", "a", {"short", long_line.c_str(), ""});
    int32_t second = append("two", "b", {"x"});
    std::string out_path = dir_ + "/packed.dat";
    BulletinReader from;
    ASSERT_TRUE(bulletin_reader_open(&from, path_.c_str()).ok());
    BulletinAppender to;
    ASSERT_TRUE(bulletin_appender_open(&to, out_path.c_str()).ok());
    int32_t at = -1;
    bool whole = false;
    // Copied in reverse order, so the offset returned must be the place in the new file, 0, and
    // not the one in the source, 276.
    ASSERT_TRUE(bulletin_reader_copy(&from, second, &to, &at, &whole).ok());
    EXPECT_TRUE(whole);
    EXPECT_EQ(at, 0);
    ASSERT_TRUE(bulletin_reader_copy(&from, 0, &to, &at, &whole).ok());
    EXPECT_TRUE(whole);
    EXPECT_EQ(at, 120);
    ASSERT_TRUE(bulletin_appender_close(&to).ok());
    std::vector<uint8_t> src = read_file(path_);
    std::vector<uint8_t> out = read_file(out_path);
    std::vector<uint8_t> want(src.begin() + second, src.end());
    want.insert(want.end(), src.begin(), src.begin() + second);
    EXPECT_EQ(out, want);

    // A record cut short at the end of the file is copied as far as it goes.
    FILE* cut = fopen(path_.c_str(), "ab");
    BulletinHeader h;
    bulletin_header_clear(&h);
    h.line_count = 3;
    int32_t last = -1;
    // Taken before the header is written, since this is where the cut record will start.
    bulletin_end_offset(cut, &last);
    bulletin_write_header(cut, &h);
    bulletin_write_line(cut, "only");
    fclose(cut);
    bulletin_reader_close(&from);
    ASSERT_TRUE(bulletin_reader_open(&from, path_.c_str()).ok());
    // Opened again on the same file, the appender goes on behind the 396 bytes already copied.
    ASSERT_TRUE(bulletin_appender_open(&to, out_path.c_str()).ok());
    EXPECT_TRUE(bulletin_reader_copy(&from, last, &to, &at, &whole).ok());
    EXPECT_FALSE(whole);
    EXPECT_EQ(bulletin_reader_copy(&from, last + 1000, &to, &at, &whole).code, StoreCode::kRefused);
    ASSERT_TRUE(bulletin_appender_close(&to).ok());
    bulletin_reader_close(&from);
    // The cut record adds its header and "only" with a line feed, 123 bytes; the refused copy adds
    // none.
    EXPECT_EQ(read_file(out_path).size(), out.size() + 118 + 5);
}

}  // namespace

// The buffered data-file appender and the windowed reader must produce and
// return exactly what the plain stdio steps of store/bulletin.h do: the same
// bytes in the file, the same offsets, the same lines (long ones in pieces),
// the same results at the end of the file.  The record extent the check and the
// repair share is held to hand-made records of every kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "store/data_file.h"
#include "tests/store_test_util.h"
#include "tests/support/stdio_records.h"

namespace {

using store_test::read_file;
using store_test::write_file;

struct Record {
    std::string title;
    std::vector<std::string> lines;
};

// Short, empty, many-lined (larger than the appender's buffer) and
// window-crossing records.
std::vector<Record> sample_records() {
    std::vector<Record> records;
    records.push_back({"first", {"one", "", "three"}});
    records.push_back({"no lines", {}});
    Record big{"big", {}};
    for (int i = 0; i < 1500; i++) big.lines.push_back(std::string(80, (char)('a' + i % 26)));
    records.push_back(big);
    for (int n = 0; n < 200; n++) {
        records.push_back({"r" + std::to_string(n), {std::string(70 + n % 9, 'x'), "tail"}});
    }
    return records;
}

std::vector<const char*> pointers(const Record& r) {
    std::vector<const char*> p;
    for (const std::string& s : r.lines) p.push_back(s.c_str());
    return p;
}

BulletinHeader header_of(const Record& r) {
    BulletinHeader h;
    bulletin_header_clear(&h);
    bulletin_set_title(&h, r.title.c_str());
    bulletin_set_author(&h, "Author");
    return h;
}

class DataFile : public ::testing::Test {
   protected:
    std::string dir = store_test::make_scratch_dir();
    ~DataFile() override { store_test::remove_scratch_dir(dir); }
    std::string path(const char* name) const { return dir + "/" + name; }

    // Writes the records with the stdio steps; returns their offsets.
    std::vector<int32_t> write_reference(const std::string& file,
                                         const std::vector<Record>& records) {
        std::vector<int32_t> offsets;
        FILE* f = bulletin_open_append(file.c_str());
        for (const Record& r : records) {
            BulletinHeader h = header_of(r);
            std::vector<const char*> lines = pointers(r);
            int32_t offset = -1;
            EXPECT_EQ(bulletin_append(f, &h, lines.data(), (int)lines.size(), &offset), 1);
            offsets.push_back(offset);
        }
        fclose(f);
        return offsets;
    }
};

TEST_F(DataFile, AppenderWritesTheSameBytesAndOffsetsAsTheStdioSteps) {
    std::vector<Record> records = sample_records();
    // An existing file: the appender starts at its end.
    write_file(path("ref.dat"), {'p', 'r', 'e'});
    write_file(path("new.dat"), {'p', 'r', 'e'});
    std::vector<int32_t> want = write_reference(path("ref.dat"), records);

    BulletinAppender a;
    ASSERT_TRUE(bulletin_appender_open(&a, path("new.dat").c_str()).ok());
    std::vector<int32_t> got;
    for (const Record& r : records) {
        BulletinHeader h = header_of(r);
        std::vector<const char*> lines = pointers(r);
        int32_t next = -1, offset = -1;
        ASSERT_TRUE(bulletin_appender_offset(&a, &next).ok());
        ASSERT_TRUE(bulletin_appender_add(&a, &h, lines.data(), (int)lines.size(), &offset).ok());
        EXPECT_EQ(next, offset);
        got.push_back(offset);
    }
    ASSERT_TRUE(bulletin_appender_close(&a).ok());
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_file(path("new.dat")), read_file(path("ref.dat")));
}

TEST_F(DataFile, RecordsReachTheFileAtFlushAndSync) {
    BulletinAppender a;
    ASSERT_TRUE(bulletin_appender_open(&a, path("d.dat").c_str()).ok());
    Record r{"t", {"line"}};
    BulletinHeader h = header_of(r);
    std::vector<const char*> lines = pointers(r);
    int32_t offset;
    ASSERT_TRUE(bulletin_appender_add(&a, &h, lines.data(), 1, &offset).ok());
    EXPECT_TRUE(read_file(path("d.dat")).empty());
    ASSERT_TRUE(bulletin_appender_flush(&a).ok());
    EXPECT_EQ(read_file(path("d.dat")).size(), (size_t)kBulletinHeaderSize + 5);
    ASSERT_TRUE(bulletin_appender_add(&a, &h, lines.data(), 1, &offset).ok());
    EXPECT_EQ(offset, kBulletinHeaderSize + 5);
    ASSERT_TRUE(bulletin_appender_sync(&a).ok());
    EXPECT_EQ(read_file(path("d.dat")).size(), 2u * (kBulletinHeaderSize + 5));
    // Taking the second record back, with a third one still in the buffer.
    int32_t third;
    ASSERT_TRUE(bulletin_appender_add(&a, &h, lines.data(), 1, &third).ok());
    ASSERT_TRUE(bulletin_appender_cut(&a, offset).ok());
    EXPECT_EQ(read_file(path("d.dat")).size(), (size_t)offset);
    int32_t next = -1;
    ASSERT_TRUE(bulletin_appender_offset(&a, &next).ok());
    EXPECT_EQ(next, offset);
    ASSERT_TRUE(bulletin_appender_close(&a).ok());
    EXPECT_EQ(read_file(path("d.dat")).size(), (size_t)offset);
}

TEST_F(DataFile, FailedWriteIsReportedAndLeavesNothingBehind) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    BulletinAppender a;
    // A device is no data file to open by name; the appender still takes one as a descriptor.
    ASSERT_TRUE(bulletin_appender_attach(&a, open("/dev/full", O_WRONLY | O_CLOEXEC)).ok());
    Record r{"t", {"line"}};
    BulletinHeader h = header_of(r);
    std::vector<const char*> lines = pointers(r);
    int32_t offset;
    ASSERT_TRUE(bulletin_appender_add(&a, &h, lines.data(), 1, &offset).ok());
    EXPECT_EQ(bulletin_appender_flush(&a).code, StoreCode::kFailed);
    int32_t next = -1;
    ASSERT_TRUE(bulletin_appender_offset(&a, &next).ok());
    EXPECT_EQ(next, 0);  // the lost record's bytes are not counted as written
    EXPECT_TRUE(bulletin_appender_close(&a).ok());  // nothing left to write
}

// The reader gives back what bulletin_read_header and bulletin_read_line
// give, walking forwards, backwards and with a buffer smaller than a line.
TEST_F(DataFile, ReaderReturnsWhatTheStdioReadersReturn) {
    std::vector<Record> records = sample_records();
    std::vector<int32_t> offsets = write_reference(path("d.dat"), records);
    std::vector<int32_t> order(offsets.rbegin(), offsets.rend());
    order.insert(order.end(), offsets.begin(), offsets.end());
    for (int buffer_size : {kBulletinLineBufferSize, 7}) {
        BulletinReader r;
        ASSERT_TRUE(bulletin_reader_open(&r, path("d.dat").c_str()).ok());
        FILE* f = bulletin_open_read(path("d.dat").c_str());
        for (int32_t offset : order) {
            BulletinHeader want, got;
            ASSERT_EQ(bulletin_read_header(f, offset, &want), 1);
            ASSERT_TRUE(bulletin_reader_header(&r, offset, &got).ok());
            ASSERT_EQ(got.line_count, want.line_count);
            ASSERT_EQ(std::string(got.title, kBulletinTitleSize),
                      std::string(want.title, kBulletinTitleSize));
            for (int i = 0; i < want.line_count + 2; i++) {  // two pieces past the record too
                std::vector<char> a(buffer_size), b(buffer_size);
                int na = bulletin_read_line(f, a.data(), buffer_size);
                int nb = bulletin_reader_line(&r, b.data(), buffer_size);
                ASSERT_EQ(nb, na) << "record at " << offset << " line " << i;
                ASSERT_EQ(std::string(b.data(), nb), std::string(a.data(), na));
            }
        }
        fclose(f);
        bulletin_reader_close(&r);
    }
}

TEST_F(DataFile, ReaderEndsAtTheEndOfTheFile) {
    // A header, one whole line and one cut short.
    std::vector<uint8_t> bytes(kBulletinHeaderSize, 0);
    bytes[0] = 3;
    for (char c : std::string("whole\ncut")) bytes.push_back((uint8_t)c);
    write_file(path("d.dat"), bytes);
    BulletinReader r;
    ASSERT_TRUE(bulletin_reader_open(&r, path("d.dat").c_str()).ok());
    BulletinHeader h;
    EXPECT_EQ(bulletin_reader_header(&r, -1, &h).code, StoreCode::kRefused);
    EXPECT_EQ(bulletin_reader_header(&r, 10, &h).code,
              StoreCode::kRefused);  // the file ends 1 byte short of 128
    EXPECT_EQ(h.line_count, 0);
    ASSERT_TRUE(bulletin_reader_header(&r, 0, &h).ok());
    EXPECT_EQ(h.line_count, 3);
    char line[kBulletinLineBufferSize];
    EXPECT_EQ(bulletin_reader_line(&r, line, sizeof line), 6);
    EXPECT_STREQ(line, "whole\n");
    EXPECT_EQ(bulletin_reader_line(&r, line, sizeof line), 3);
    EXPECT_STREQ(line, "cut");
    EXPECT_EQ(bulletin_reader_line(&r, line, sizeof line), 0);
    bulletin_reader_close(&r);
}

// Copying through the reader and appender matches bulletin_copy_record,
// results included, for whole, cut-short and missing records.
TEST_F(DataFile, CopyMatchesTheStdioCopy) {
    std::vector<Record> records = sample_records();
    std::vector<int32_t> offsets = write_reference(path("src.dat"), records);
    std::vector<uint8_t> src = read_file(path("src.dat"));
    src.resize(src.size() - 3);  // the last record cut short
    write_file(path("src.dat"), src);
    offsets.push_back((int32_t)src.size() + 10);  // past the end

    FILE* from = bulletin_open_read(path("src.dat").c_str());
    FILE* to = bulletin_open_append(path("ref.dat").c_str());
    BulletinReader r;
    BulletinAppender a;
    ASSERT_TRUE(bulletin_reader_open(&r, path("src.dat").c_str()).ok());
    ASSERT_TRUE(bulletin_appender_open(&a, path("new.dat").c_str()).ok());
    for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) {
        int32_t want_offset = -5, got_offset = -5;
        int want = bulletin_copy_record(from, *it, to, &want_offset);
        bool whole = false;
        StoreStatus copied = bulletin_reader_copy(&r, *it, &a, &got_offset, &whole);
        int got = !copied.ok() ? -1 : whole ? 1 : 0;  // as the oracle tells it
        ASSERT_EQ(got, want) << "record at " << *it;
        if (want >= 0) {
            EXPECT_EQ(got_offset, want_offset);
        }
    }
    fclose(from);
    fclose(to);
    bulletin_reader_close(&r);
    ASSERT_TRUE(bulletin_appender_close(&a).ok());
    EXPECT_EQ(read_file(path("new.dat")), read_file(path("ref.dat")));
}

// Runs of bytes copied whole: short ones from the window or not, ones larger than the buffer
// through the kernel, behind bytes still buffered, into an appending descriptor; the file is the
// file's bytes in that order.  A run the file does not hold, and a failed read of a long run,
// are read errors, and nothing of them is appended.
TEST_F(DataFile, RangesAreCopiedAsTheirBytes) {
    std::vector<Record> records = sample_records();
    std::vector<int32_t> offsets = write_reference(path("src.dat"), records);
    std::vector<uint8_t> src = read_file(path("src.dat"));
    const int64_t size = (int64_t)src.size();
    const int64_t near_end = offsets[offsets.size() - 5];
    ASSERT_GT(size, 2 * kDataBufferSize);
    BulletinReader r;
    BulletinAppender a;
    ASSERT_TRUE(bulletin_reader_open(&r, path("src.dat").c_str()).ok());
    ASSERT_TRUE(bulletin_appender_open(&a, path("new.dat").c_str()).ok());
    std::vector<uint8_t> want;
    auto copy = [&](int64_t from, int64_t end) {
        EXPECT_TRUE(bulletin_reader_copy_range(&r, from, end, &a).ok()) << from << " to " << end;
        want.insert(want.end(), src.begin() + from, src.begin() + end);
    };
    copy(near_end, near_end + 300);  // short, the window empty
    BulletinHeader h;
    ASSERT_TRUE(bulletin_reader_header(&r, (int32_t)near_end, &h).ok());
    copy(near_end + 10, near_end + 90);  // short, in the window
    copy(10, 11);
    copy(0, kDataBufferSize + 7);  // long, behind bytes in the buffer
    copy(5, size);                 // long, to the end
    copy(7, 7);
    int32_t end;
    ASSERT_TRUE(bulletin_appender_offset(&a, &end).ok());
    EXPECT_EQ(end, (int32_t)want.size());

    EXPECT_EQ(bulletin_reader_copy_range(&r, size - 10, size + 10, &a).code, StoreCode::kFailed);
    EXPECT_EQ(r.read_error, EIO);
    r.read_error = 0;
    data_file_fail_read = data_file_reads + 1;
    EXPECT_EQ(bulletin_reader_copy_range(&r, 0, 2 * kDataBufferSize, &a).code, StoreCode::kFailed);
    data_file_fail_read = 0;
    EXPECT_EQ(r.read_error, EIO);
    bulletin_reader_close(&r);
    ASSERT_TRUE(bulletin_appender_close(&a).ok());
    EXPECT_EQ(read_file(path("new.dat")), want);
}

// A header with this line_count, the rest of it NUL.
std::string header_bytes(int16_t line_count) {
    std::string h(kBulletinHeaderSize, '\0');
    put_le16(reinterpret_cast<uint8_t*>(&h[0]), line_count);
    return h;
}

// Every kind of record, back to back, asked for forwards and then backwards through one
// reader, so that answers served from a stale or refilled window show.
TEST_F(DataFile, ExtentOfEveryKindOfRecord) {
    struct Case {
        const char* name;
        std::string bytes;  // the record, or what stands in its place
        int state;
        int missing_line;  // for kRecordCutShort
    };
    std::string window_long(kDataWindowSize * 3 + 5, 'L');
    std::string many_windows;
    for (int i = 0; i < 1000; i++) many_windows += std::string(kBulletinLineMax, 'm') + "\n";
    const Case cases[] = {
        {"a header alone", header_bytes(0), kRecordWhole, 0},
        {"two lines, one empty", header_bytes(2) + "text\n\n", kRecordWhole, 0},
        {"a line longer than the readers take", header_bytes(1) + std::string(89, 'x') + "\n",
         kRecordWhole, 0},
        {"a line longer than the window", header_bytes(1) + window_long + "\n", kRecordWhole, 0},
        {"lines over many windows", header_bytes(1000) + many_windows, kRecordWhole, 0},
        {"NUL bytes in a line", header_bytes(1) + std::string("a\0b\n", 4), kRecordWhole, 0},
        {"a negative line_count", header_bytes(-1) + "x\n", kRecordNegativeCount, 0},
    };
    std::string file;
    std::vector<int64_t> offsets;
    for (const Case& c : cases) {
        offsets.push_back((int64_t)file.size());
        file += c.bytes;
    }
    // At the end: a record whose lines run out, and one whose last line has no line feed.
    int64_t cut_at = (int64_t)file.size();
    file += header_bytes(3) + "one\ntwo\n";
    int64_t no_feed_at = (int64_t)file.size();
    file += header_bytes(1) + "no feed";
    write_file(path("d.dat"), std::vector<uint8_t>(file.begin(), file.end()));

    BulletinReader r;
    ASSERT_TRUE(bulletin_reader_open(&r, path("d.dat").c_str()).ok());
    EXPECT_EQ(bulletin_reader_file_size(&r), (int64_t)file.size());
    for (int pass = 0; pass < 2; pass++) {
        for (size_t k = 0; k < offsets.size(); k++) {
            size_t i = pass == 0 ? k : offsets.size() - 1 - k;
            const Case& c = cases[i];
            RecordExtent x;
            EXPECT_EQ(bulletin_reader_extent(&r, offsets[i], &x), c.state) << c.name;
            EXPECT_EQ(x.state, c.state) << c.name;
            if (c.state == kRecordWhole) {
                EXPECT_EQ(x.end, offsets[i] + (int64_t)c.bytes.size()) << c.name;
            }
        }
        RecordExtent x;
        EXPECT_EQ(bulletin_reader_extent(&r, cut_at, &x), kRecordCutShort);
        EXPECT_EQ(x.line_count, 3);
        EXPECT_EQ(x.missing_line, 3);
        EXPECT_EQ(bulletin_reader_extent(&r, no_feed_at, &x), kRecordCutShort);
        EXPECT_EQ(x.missing_line, 1);
        EXPECT_EQ(bulletin_reader_extent(&r, offsets[6], &x), kRecordNegativeCount);
        EXPECT_EQ(x.line_count, -1);
        // No whole header: before the file, in its last 117 bytes, at and past its end.
        for (int64_t at : {(int64_t)-1, (int64_t)file.size() - kBulletinHeaderSize + 1,
                           (int64_t)file.size(), (int64_t)file.size() + 500}) {
            EXPECT_EQ(bulletin_reader_extent(&r, at, &x), kRecordNoHeader) << at;
        }
    }
    EXPECT_EQ(r.read_error, 0);
    bulletin_reader_close(&r);
}

// At offsets all over a file of bytes that read as small line counts, line feeds and
// negative counts, visited in file order and in long jumps, the extent is what the tests'
// byte-at-a-time stdio copy finds: whole with as many bytes, cut short, or no header.
TEST_F(DataFile, ExtentAgreesWithTheStdioCopyAtEveryOffset) {
    const uint8_t alphabet[] = {0, 0, 0, kBulletinLineEnd, 1, 2, 3, 0xFF};
    std::mt19937 random(18);
    std::vector<uint8_t> bytes(2 * kDataWindowSize + 777);
    for (uint8_t& b : bytes) b = alphabet[random() % sizeof alphabet];
    write_file(path("d.dat"), bytes);
    const int64_t size = (int64_t)bytes.size();
    std::vector<int64_t> offsets;
    for (int64_t at = 0; at <= size; at += 11) offsets.push_back(at);
    for (int64_t i = 0; i < size / 11; i++) offsets.push_back(i * 7919 % size);
    for (int64_t at = size - 2 * kBulletinHeaderSize; at <= size + 2; at++) offsets.push_back(at);

    FILE* from = bulletin_open_read(path("d.dat").c_str());
    FILE* copy = fopen(path("copy.dat").c_str(), "w+b");
    ASSERT_TRUE(from && copy);
    BulletinReader r;
    ASSERT_TRUE(bulletin_reader_open(&r, path("d.dat").c_str()).ok());
    int seen[3] = {0, 0, 0};  // whole, cut short, no header
    for (int64_t at : offsets) {
        ASSERT_EQ(ftruncate(fileno(copy), 0), 0);
        int32_t copied_at = 0;
        int want = bulletin_copy_record(from, (int32_t)at, copy, &copied_at);
        fflush(copy);
        int64_t copied = (int64_t)ftell(copy) - copied_at;
        RecordExtent x;
        int got = bulletin_reader_extent(&r, at, &x);
        if (got == kRecordNegativeCount) {
            // The copy takes a negative count as a header alone; the extent calls it damage.
            ASSERT_EQ(want, 1) << at;
            ASSERT_LT(get_le16(bytes.data() + at), 0) << at;
            continue;
        }
        ASSERT_EQ(got, want == 1   ? kRecordWhole
                       : want == 0 ? kRecordCutShort
                                   : kRecordNoHeader)
            << "at " << at;
        seen[want == 1 ? 0 : want == 0 ? 1 : 2]++;
        if (got == kRecordWhole) {
            ASSERT_EQ(x.end - at, copied) << "at " << at;
        }
    }
    for (int kind : seen) EXPECT_GT(kind, 100);  // every kind met often
    fclose(from);
    fclose(copy);
    bulletin_reader_close(&r);
}

// An index offset is 32 bits: a record that starts past them cannot be any entry's, even
// where the file holds one there (4 GiB on, it would read as the record at 0); one that starts
// at the last of them is read whole, though its bytes run past 2 GiB.  A sparse file holds
// the headers.
TEST_F(DataFile, ExtentEndsAtTheLast32BitOffset) {
    const int64_t wraps_to_0 = (int64_t)1 << 32;
    int fd = open(path("big.dat").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    std::string one = header_bytes(1) + "x\n";
    bool made = ftruncate(fd, (off_t)wraps_to_0 + 4096) == 0;
    for (int64_t at : {(int64_t)0, (int64_t)INT32_MAX, wraps_to_0}) {
        made = made && pwrite(fd, one.data(), one.size(), (off_t)at) == (ssize_t)one.size();
    }
    close(fd);
    if (!made) GTEST_SKIP() << "no room for a sparse file of 4 GiB here";
    BulletinReader r;
    ASSERT_TRUE(bulletin_reader_open(&r, path("big.dat").c_str()).ok());
    RecordExtent x;
    EXPECT_EQ(bulletin_reader_extent(&r, INT32_MAX, &x), kRecordWhole);
    EXPECT_EQ(x.end, (int64_t)INT32_MAX + (int64_t)one.size());
    EXPECT_EQ(bulletin_reader_extent(&r, (int64_t)INT32_MAX + 1, &x), kRecordNoHeader);
    EXPECT_EQ(bulletin_reader_extent(&r, wraps_to_0, &x), kRecordNoHeader);
    bulletin_reader_close(&r);
}

}  // namespace

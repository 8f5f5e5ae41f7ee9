// kov_addp on large inputs: tens of thousands of bulletins in one run, and a bulletin with more
// lines than its header can count.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/bulletin.h"
#include "tests/import_support.h"
#include "tests/support/stdio_reader.h"

using namespace importtest;
using kovtest::TestDir;

namespace {

// More bulletins than a signed 16-bit count holds, so the run's count and keys must not wrap.
constexpr int kBulletins = 40000;

TEST(ImportLarge, EveryBulletinIndexedAndEveryEntryPointsAtItsHeader) {
    TestDir dir;
    dir.write("kov.ctl", "sysop Owl\n");
    std::string input;
    for (int i = 1; i <= kBulletins; ++i) {
        input += "\\\\\\Bulletin " + std::to_string(i) + "\n";
        for (int l = 0; l < i % 3; ++l) input += "line " + std::to_string(l) + "\n";
    }
    dir.write("big.txt", input);
    const kovtest::Result r = run_addp(dir, {"-Ibig.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 500);
    expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));

    const std::vector<Entry> entries = index_entries(dir.file("KOV.idx"));
    ASSERT_EQ(entries.size(), static_cast<size_t>(kBulletins));
    FILE *data = bulletin_open_read(dir.file("KOV.dat").c_str());
    ASSERT_NE(data, nullptr);
    for (int i = 1; i <= kBulletins; ++i) {
        const Entry &e = entries[i - 1];
        ASSERT_EQ(e.key, std::to_string(kClock + i));
        BulletinHeader h;
        ASSERT_EQ(bulletin_read_header(data, e.offset, &h), 1) << e;
        char title[kTitleField + 1];
        bulletin_get_title(&h, title, sizeof title);
        ASSERT_EQ(std::string(title), "Bulletin " + std::to_string(i)) << e;
        ASSERT_EQ(h.line_count, i % 3) << e;
    }
    std::fclose(data);
}

// The header counts lines in 16 bits: the lines past 32767 are dropped, so the record and the
// next one stay in step.
TEST(ImportLarge, LinesBeyondWhatTheHeaderCountsAreDropped) {
    constexpr int kMaxLines = 32767;
    TestDir dir;
    dir.write("kov.ctl", "sysop Owl\n");
    std::string input = "\\\\\\Long\n";
    for (int l = 0; l < kMaxLines + 5; ++l) input += (l < kMaxLines ? "k\n" : "dropped\n");
    input += "\\\\\\Next\nn\n";
    dir.write("long.txt", input);
    ASSERT_EQ(run_addp(dir, {"-Ilong.txt"}).exit_code, 0);
    const Bulletin longest = {"Long", std::vector<std::string>(kMaxLines, "k")};
    const std::vector<Bulletin> want = {longest, {"Next", {"n"}}};
    EXPECT_EQ(dir.read("KOV.dat"), data_bytes(want, "Owl"));
    EXPECT_EQ(index_entries(dir.file("KOV.idx")), entries_for(want, "Owl", kClock + 1));
    expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));
}

}  // namespace

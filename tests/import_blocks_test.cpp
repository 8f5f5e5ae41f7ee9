// kov_addp writes its records in large blocks: a block that cannot be written whole (here the
// file-size limit cuts the second block short) is taken off the data file again, and every
// bulletin whose record was in it loses its index entry, while the blocks before stay whole and
// indexed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/import_support.h"
#include "tests/support/harness.h"

namespace {

using importtest::Bulletin;
using importtest::kClock;

constexpr char kControl[] = "sysop Sys Op\n";
constexpr int kBulletins = 600;              // about 113 KB of records
constexpr long kFileSizeLimit = 100 * 1024;  // the first 64 KiB block fits, the second does not

TEST(ImportBlocks, ABlockCutShortLosesItsRecordsAndTheirEntries) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    kovtest::TestDir dir;
    dir.write("kov.ctl", kControl);
    std::vector<Bulletin> all;
    std::string text;
    for (int i = 0; i < kBulletins; i++) {
        Bulletin b{"T" + std::to_string(1000 + i), {std::string(70, (char)('a' + i % 26))}};
        text += "\\\\\\" + b.title + "\n" + b.lines[0] + "\n";
        all.push_back(b);
    }
    dir.write("news.txt", text);

    kovtest::RunOptions opt;
    opt.fake_time = kClock;
    opt.clock_speed = 0;
    opt.cwd = dir.path;
    // Ignored, the size limit's signal leaves the write to fail with EFBIG.
    opt.args = {"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=" +
                          std::to_string(kFileSizeLimit) + " ./kov_addp -Inews.txt"};
    const kovtest::Result r = kovtest::run("/bin/sh", opt, 60000);
    EXPECT_EQ(r.exit_code, 1) << kovtest::visible(r.out.substr(r.out.size() - 200));
    EXPECT_NE(r.out.find("\n  Trouble writing the data file '"), std::string::npos);

    const std::string data = dir.read("KOV.dat");
    const size_t record = importtest::record_bytes(all[0], "Sys Op").size();
    ASSERT_EQ(data.size() % record, 0u) << "a record cut short stayed in the file";
    const size_t kept = data.size() / record;
    EXPECT_GT(kept, 1u);
    EXPECT_LT(kept, static_cast<size_t>(kBulletins));
    std::vector<Bulletin> stored(all.begin(), all.begin() + static_cast<long>(kept));
    EXPECT_EQ(data, importtest::data_bytes(stored, "Sys Op"));
    EXPECT_EQ(importtest::index_entries(dir.file("KOV.idx")),
              importtest::entries_for(stored, "Sys Op", kClock + 1));
    importtest::expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));
}

}  // namespace

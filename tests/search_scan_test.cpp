// The search's one pass over the data file, on files the pass must not be fooled by: a record
// larger than its read buffer, records that straddle the buffer's end, a damaged record that
// breaks the chain of records, and killed records between live ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reader/bulletin_search.h"
#include "store/index.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"

namespace {

using kovtest::FixtureBulletin;

FixtureBulletin bulletin(int n, std::vector<std::string> lines, bool indexed = true) {
    FixtureBulletin b;
    b.key = std::to_string(1700000000LL + n);
    b.title = "Title " + std::to_string(n);
    b.lines = std::move(lines);
    b.indexed = indexed;
    return b;
}

std::vector<std::string> hits_of(const kovtest::TestDir& dir, const char* phrase) {
    IndexFile ix;
    EXPECT_TRUE(index_open(dir.file("KOV.idx").c_str(), &ix, 0).ok());
    int fd = open(dir.file("KOV.dat").c_str(), O_RDONLY);
    std::string folded = phrase;
    search_fold(&folded[0], folded.size());
    SearchHits hits;
    search_board(&ix, fd, folded.c_str(), &hits);
    close(fd);
    EXPECT_TRUE(index_close(&ix).ok());
    std::vector<std::string> numbers;
    for (const std::string& key : hits.keys) numbers.push_back(key.substr(key.size() - 1));
    return numbers;
}

TEST(SearchScan, FindsEveryLiveHolderWhateverTheRecordsSizesAndPlaces) {
    kovtest::TestDir dir;
    // Records of about 300 KB each, so that several straddle the 1 MB buffer's end; one of
    // 1.8 MB, larger than the buffer, holding the phrase in its last line.
    std::vector<std::string> filler(3500, std::string(80, 'f'));
    std::vector<std::string> huge(21000, std::string(85, 'g'));
    huge.back() = "the NEEDLE at the end";
    std::vector<FixtureBulletin> set;
    for (int n = 1; n <= 8; n++) {
        std::vector<std::string> lines = filler;
        if (n % 2 == 0) lines[n * 400] = "a needle in " + std::to_string(n);
        set.push_back(bulletin(n, lines, n != 6));  // 6 killed: its record stays
    }
    set.push_back(bulletin(9, huge));
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), set);
    EXPECT_EQ(hits_of(dir, "Needle"), (std::vector<std::string>{"9", "8", "4", "2"}));
}

TEST(SearchScan, RecordsPastADamagedOneAreStillSearched) {
    kovtest::TestDir dir;
    auto db = kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"),
                                      {bulletin(1, {"needle one"}), bulletin(2, {"hay"}),
                                       bulletin(3, {"needle three"}), bulletin(4, {"hay"})});
    // Bulletin 2's line count made negative: the chain breaks there.
    std::string data = dir.read("KOV.dat");
    data[db.offsets[1]] = '\xff';
    data[db.offsets[1] + 1] = '\xff';
    dir.write("KOV.dat", data);
    EXPECT_EQ(hits_of(dir, "NEEDLE"), (std::vector<std::string>{"3", "1"}));
}

}  // namespace

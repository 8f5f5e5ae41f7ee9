// The last-read file: places kept per caller and only ever moved forward, names matched
// without regard to case and cut to the record, a record torn at any byte never read as
// another caller's place, a board of 10,000 callers, and the check and repair kovchk runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/checksum.h"
#include "store/lastread.h"
#include "tests/store_test_util.h"

namespace {

using store_test::read_file;
using store_test::write_file;

// Each test gets a fresh fixture with its own scratch directory. Only the path is made here, not
// the file, so a test starts with no last-read file unless it writes one. `dir` must stay declared
// before `path`, since members are initialised in declaration order and `path` is built from it.
struct LastReadFile : ::testing::Test {
    std::string dir = store_test::make_scratch_dir();
    std::string path = dir + "/KOV.lrd";
    ~LastReadFile() override { store_test::remove_scratch_dir(dir); }

    // Gives the stored key as text, or "(none)" when the lookup finds no place. The buffer starts
    // empty, so a lookup that writes nothing also reads as "(none)". A caller without a place is
    // still expected to give an ok status; a failed status is counted against the test here.
    std::string place(const std::string& name) {
        char key[64] = "";
        StoreStatus got = last_read_get(path.c_str(), name.c_str(), key, sizeof key);
        EXPECT_TRUE(got.ok());
        return got.ok() && key[0] != '\0' ? key : "(none)";
    }
};

// The file offset of the record that holds `name` as written, or -1.
long record_of(const std::vector<uint8_t>& bytes, const std::string& name) {
    // Steps slot by slot from the end of the header. The bound takes in whole slots only, so a
    // file that ends inside a record is not read past its end.
    for (size_t at = kLastReadHeaderSize; at + kLastReadRecordSize <= bytes.size();
         at += kLastReadRecordSize) {
        // The comparison is exact, so case matters here, unlike in the lookups under test. The
        // zero byte after the name keeps "Ann" from matching "Anna"; a name that fills the field
        // has no room for that byte and is accepted without it. The name passed in must not be
        // longer than the field.
        if (memcmp(&bytes[at + kLastReadNameOffset], name.c_str(), name.size()) == 0 &&
            (name.size() == (size_t)kLastReadNameSize ||
             bytes[at + kLastReadNameOffset + name.size()] == 0)) {
            return (long)at;
        }
    }
    return -1;
}

TEST_F(LastReadFile, PlacesMoveOnlyForwardAndNamesMatchWithoutCase) {
    EXPECT_EQ(place("Jane Caller"), "(none)") << "no file yet";
    struct Step {
        const char* name;
        const char* key;
        StoreCode result;
        // Jane's expected place after the step, whichever caller the step was for.
        const char* jane_after;
    };
    constexpr StoreCode kWritten = StoreCode::kOk;
    // The same code covers a key that would not move the place forward and a name or key that
    // cannot be kept at all.
    constexpr StoreCode kStayed = StoreCode::kRefused;
    // The steps run in order over one file, so each result depends on the ones before. After
    // 1700003000 is stored, 1700002000 is refused as lower and a second 1700003000 as equal.
    const Step steps[] = {
        {"Jane Caller", "1700001000", kWritten, "1700001000"},
        {"JANE caller", "1700003000", kWritten, "1700003000"},
        {"jane CALLER", "1700002000", kStayed, "1700003000"},  // never back
        {"Jane Caller", "1700003000", kStayed, "1700003000"},
        {"Bob Other", "1700009000", kWritten, "1700003000"},
        {"", "1700009999", kStayed, "1700003000"},  // an empty name keeps no place
        {"Jane Caller", "0123", kStayed, "1700003000"},
        {"Jane Caller", "17x", kStayed, "1700003000"},
        {"Jane Caller", "", kStayed, "1700003000"},
        {"Jane Caller", "12345678901234567", kStayed, "1700003000"},  // longer than the record
    };
    for (const Step& s : steps) {
        EXPECT_EQ(last_read_advance(path.c_str(), s.name, s.key).code, s.result) << s.name << s.key;
        // Jane is looked up after every step, so a write for Bob or a refused key that disturbed
        // her record would show at once.
        EXPECT_EQ(place("Jane Caller"), s.jane_after) << s.name << " " << s.key;
    }
    EXPECT_EQ(place("bob other"), "1700009000");
    // One letter short of a stored name: a prefix must not match.
    EXPECT_EQ(place("Bob Othe"), "(none)");
}

TEST_F(LastReadFile, ANameLongerThanTheRecordIsCutAsTheDoorCutsNames) {
    std::string long_name(60, 'x');
    ASSERT_TRUE(last_read_advance(path.c_str(), long_name.c_str(), "1700001000").ok());
    // The first kLastReadNameSize characters of the 60, which is all the record can hold.
    std::string cut = long_name.substr(0, kLastReadNameSize);
    EXPECT_EQ(place(cut), "1700001000") << "the same caller once the name is cut";
    EXPECT_EQ(place(cut + "yyyy"), "1700001000");
    // One character shorter than the stored name, so this is a different caller.
    EXPECT_EQ(place(cut.substr(1)), "(none)");
    std::vector<uint8_t> bytes = read_file(path);
    EXPECT_GE(record_of(bytes, cut), 0) << "the record holds the 41 characters";
}

// A record cut off after any number of bytes of its new image (the rest still old, or still
// empty) gives the old place or none: never the new name with the old key, never another's.
TEST_F(LastReadFile, ARecordTornAtAnyByteReadsAsAbsentOrAsItWas) {
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700001000").ok());
    ASSERT_TRUE(last_read_advance(path.c_str(), "Bob", "1700002000").ok());
    const std::vector<uint8_t> before = read_file(path);
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700005000").ok());
    const std::vector<uint8_t> after = read_file(path);
    // Ann's offset is taken from the old image and used for the new one too, so the test relies on
    // her update landing in the slot she already had.
    long ann = record_of(before, "Ann");
    long bob = record_of(before, "Bob");
    ASSERT_GE(ann, 0);
    ASSERT_GE(bob, 0);
    for (int cut = 1; cut < kLastReadRecordSize; cut++) {
        // Each cut starts again from the old image, so only the first `cut` bytes of Ann's slot
        // are new.
        std::vector<uint8_t> torn = before;
        memcpy(&torn[ann], &after[ann], cut);
        write_file(path, torn);
        std::string got = place("Ann");
        // Once the bytes that differ are all written the write is whole.
        bool whole = memcmp(&torn[ann], &after[ann], kLastReadRecordSize) == 0;
        EXPECT_TRUE(got == "1700001000" || got == "(none)" || (whole && got == "1700005000"))
            << "cut " << cut << ": " << got;
        EXPECT_EQ(place("Bob"), "1700002000") << "cut " << cut;
    }
    // Bob's record written into Ann's slot and torn there: neither takes the other's place.
    for (int cut = 1; cut < kLastReadRecordSize; cut++) {
        std::vector<uint8_t> torn = before;
        // If the two records end in the same bytes, Bob's record is already whole in Ann's slot
        // before the last cut. Both copies then hold the same key, so the answer for Bob does not
        // change.
        memcpy(&torn[ann], &before[bob], cut);
        write_file(path, torn);
        std::string got = place("Ann");
        EXPECT_TRUE(got == "1700001000" || got == "(none)") << "cut " << cut << ": " << got;
        EXPECT_EQ(place("Bob"), "1700002000") << "cut " << cut;
    }
    // A torn slot is reused: the next place of Ann is kept.
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700007000").ok());
    // The file is still the last torn image from the loop above, so this advance had to succeed
    // over a slot holding most of Bob's record.
    EXPECT_EQ(place("Ann"), "1700007000");
}

TEST_F(LastReadFile, TenThousandCallersEachKeepTheirOwnPlace) {
    const int kCallers = 10000;
    for (int i = 0; i < kCallers; i++) {
        std::string name = "Caller " + std::to_string(i);
        ASSERT_TRUE(
            last_read_advance(path.c_str(), name.c_str(), std::to_string(1700000000 + i).c_str())
                .ok())
            << name;
    }
    // Every seventh caller is looked up, in capitals, so the large table is searched by names that
    // differ in case from the stored ones.
    for (int i = 0; i < kCallers; i += 7) {
        EXPECT_EQ(place("CALLER " + std::to_string(i)), std::to_string(1700000000 + i));
    }
    EXPECT_EQ(place("Caller 10000"), "(none)");
    LastReadReport report;
    EXPECT_TRUE(last_read_check(path.c_str(), &report).ok());
    EXPECT_EQ(report.damaged, 0) << report.faults.size();
    // An exact count also shows that no caller was given a second record while the table grew.
    EXPECT_EQ(report.places, kCallers);
    // A table that doubles when it passes half full is just over a quarter full afterwards, which
    // gives four slots a caller as the limit: 40000 for these 10000.
    EXPECT_LE(report.slots, 4 * kCallers) << "the table grows by doubling, at most half full";
}

TEST_F(LastReadFile, AnEmptyFileIsNoTableYetButAHeaderThatFailsIsNeverWrittenOver) {
    write_file(path, {});
    EXPECT_EQ(place("Ann"), "(none)");
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700001000").ok());
    EXPECT_EQ(place("Ann"), "1700001000");
    std::vector<uint8_t> bytes = read_file(path);
    bytes[0] = 'X';
    write_file(path, bytes);
    // With a bad header a lookup still returns an ok status and no place, although Ann's record
    // bytes are untouched.
    EXPECT_EQ(place("Ann"), "(none)");
    // A table that cannot be used gives kFailed, distinct from the kRefused of a place that does
    // not move.
    EXPECT_EQ(last_read_advance(path.c_str(), "Bob", "1700002000").code, StoreCode::kFailed);
    EXPECT_EQ(read_file(path), bytes) << "left for kovchk -R";
}

TEST_F(LastReadFile, ForgettingOneCallerOrEveryone) {
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700001000").ok());
    ASSERT_TRUE(last_read_advance(path.c_str(), "Bob", "1700002000").ok());
    EXPECT_TRUE(last_read_forget(path.c_str(), "ANN").ok());
    // Nothing is left to forget the second time, which is a refusal and not a failure.
    EXPECT_EQ(last_read_forget(path.c_str(), "Ann").code, StoreCode::kRefused);
    EXPECT_EQ(place("Ann"), "(none)");
    EXPECT_EQ(place("Bob"), "1700002000");
    // This key is lower than the forgotten 1700001000; it is accepted because no old place remains
    // to hold it back.
    ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700000500").ok())
        << "from the start again";
    EXPECT_EQ(place("Ann"), "1700000500");
    LastReadReport report;
    EXPECT_TRUE(last_read_check(path.c_str(), &report).ok());
    EXPECT_EQ(report.damaged, 0);
    EXPECT_TRUE(last_read_forget_all(path.c_str()).ok());
    EXPECT_EQ(place("Ann"), "(none)");
    EXPECT_EQ(place("Bob"), "(none)");
    EXPECT_TRUE(last_read_check(path.c_str(), &report).ok());
    EXPECT_EQ(report.damaged, 0);
    // The report was already filled by the earlier check, when Ann and Bob had places, so the
    // check has to set its counts afresh.
    EXPECT_EQ(report.places, 0);
}

// Each kind of damage is found by the check, and the repair keeps exactly the sound places.
TEST_F(LastReadFile, CheckFindsDamageAndRepairDropsOnlyIt) {
    struct Case {
        const char* what;
        // Damages the file image in memory; `ann` is the offset of Ann's record in it.
        void (*harm)(std::vector<uint8_t>&, long ann);
        const char* ann_after_repair;
    };
    // Ann loses her place only in the first two cases, where the harm is in her own record. The
    // others hit the header, the last 10 bytes of the file, or Bob's slot.
    const Case cases[] = {
        {"torn record", [](std::vector<uint8_t>& b, long a) { b[a + 50] ^= 1; }, "(none)"},
        {"key not digits",
         [](std::vector<uint8_t>& b, long a) {
             std::vector<uint8_t> rec(b.begin() + a, b.begin() + a + kLastReadRecordSize);
             rec[kLastReadKeyOffset] = 'x';
             // The sum covers everything after the record's first four bytes, where it is stored.
             // Working it out again over the altered key makes the record pass its checksum, so
             // only a check of the key's own characters can find this damage.
             uint32_t sum = checksum_update(kChecksumStart, &rec[4], kLastReadRecordSize - 4);
             put_le32(&b[a], (int32_t)sum);
             b[a + kLastReadKeyOffset] = 'x';
         },
         "(none)"},
        {"header", [](std::vector<uint8_t>& b, long) { b[9] ^= 0x40; }, "1700001000"},
        {"short file", [](std::vector<uint8_t>& b, long) { b.resize(b.size() - 10); },
         "1700001000"},
        {"name twice",
         [](std::vector<uint8_t>& b, long a) {
             // Bob's record copied over by Ann's, so Ann is there twice.
             long bob = record_of(b, "Bob");
             // Both copies are whole and carry valid sums, so the fault lies only in the name
             // being there twice. The copies hold the same key, so Ann's place is the same
             // whichever one the repair keeps.
             memcpy(&b[bob], &b[a], kLastReadRecordSize);
         },
         "1700001000"},
    };
    for (const Case& c : cases) {
        // Clears what the case before left. On the first pass there is no file yet, and forgetting
        // everyone must succeed then too.
        ASSERT_TRUE(last_read_forget_all(path.c_str()).ok());
        ASSERT_TRUE(last_read_advance(path.c_str(), "Ann", "1700001000").ok());
        ASSERT_TRUE(last_read_advance(path.c_str(), "Bob", "1700002000").ok());
        ASSERT_TRUE(last_read_advance(path.c_str(), "Cy", "1700003000").ok());
        std::vector<uint8_t> bytes = read_file(path);
        c.harm(bytes, record_of(bytes, "Ann"));
        write_file(path, bytes);
        LastReadReport report;
        // The status tells whether the check could run; the damage it finds is told only in the
        // report.
        EXPECT_TRUE(last_read_check(path.c_str(), &report).ok());
        EXPECT_GT(report.damaged, 0) << c.what;
        EXPECT_FALSE(report.faults.empty()) << c.what;
        EXPECT_TRUE(last_read_repair(path.c_str(), &report).ok()) << c.what;
        EXPECT_TRUE(last_read_check(path.c_str(), &report).ok());
        EXPECT_EQ(report.damaged, 0) << c.what;
        EXPECT_EQ(place("Ann"), c.ann_after_repair) << c.what;
        // No case harms Cy's record, so the repair must keep this place every time.
        EXPECT_EQ(place("Cy"), "1700003000") << c.what;
    }
}

// The rules of a place in memory: what counts as read, the read keys kept ascending and
// bounded to the lowest, a move that drops the keys it passes; and the record round trip.
TEST_F(LastReadFile, ReadKeysAreKeptAscendingBoundedAndDroppedAsThePlacePasses) {
    LastReadPlace p;
    EXPECT_EQ(last_read_note_read(&p, "1700005000"), 1);
    // Noted second but lower, so it goes in front of 1700005000. The result is 1 when the key was
    // added and 0 when nothing changed.
    EXPECT_EQ(last_read_note_read(&p, "1700003000"), 1);
    EXPECT_EQ(last_read_note_read(&p, "1700005000"), 0) << "already read";
    EXPECT_EQ(last_read_note_read(&p, "017"), 0) << "not a key";
    EXPECT_EQ(p.count, 2);
    EXPECT_STREQ(p.read[0], "1700003000");
    // There is no place key yet, so only the keys noted one by one count as read, and this one
    // lies between them.
    EXPECT_EQ(last_read_has_read(p, "1700004000"), 0);
    EXPECT_EQ(last_read_move_to(&p, "1700004000"), 1);
    EXPECT_STREQ(p.key, "1700004000");
    EXPECT_EQ(p.count, 1) << "the key it passed is dropped";
    // Never noted by itself: it counts as read because it is below the place key 1700004000.
    EXPECT_EQ(last_read_has_read(p, "1700003500"), 1) << "below the place";
    EXPECT_EQ(last_read_move_to(&p, "1700001000"), 0) << "never back";
    EXPECT_EQ(last_read_note_read(&p, "1700002000"), 0) << "below the place";

    LastReadPlace full;
    for (int i = 1; i <= kLastReadMaxReadKeys; i++) {
        // The keys are ten apart, starting at 1700000010, which leaves room for the lower
        // 1700000005 below.
        ASSERT_EQ(last_read_note_read(&full, std::to_string(1700000000 + 10 * i).c_str()), 1);
    }
    // This key is above every kept one only while kLastReadMaxReadKeys is under 1000; a larger
    // limit needs a higher key here.
    EXPECT_EQ(last_read_note_read(&full, "1700009999"), 0) << "above every kept key: stays new";
    EXPECT_EQ(last_read_note_read(&full, "1700000005"), 1) << "a lower one pushes the highest out";
    EXPECT_EQ(full.count, kLastReadMaxReadKeys);
    EXPECT_STREQ(full.read[0], "1700000005");
    // The highest key noted in the loop is the one that made room, so it counts as new again.
    EXPECT_EQ(
        last_read_has_read(full, std::to_string(1700000000 + 10 * kLastReadMaxReadKeys).c_str()),
        0);
    EXPECT_EQ(last_read_place_well_formed(full), 1);

    ASSERT_TRUE(last_read_put_place(path.c_str(), "Ann", full).ok());
    LastReadPlace back;
    ASSERT_TRUE(last_read_get_place(path.c_str(), "ANN", &back).ok());
    EXPECT_STREQ(back.key, full.key);
    ASSERT_EQ(back.count, full.count);
    for (int i = 0; i < full.count; i++) EXPECT_STREQ(back.read[i], full.read[i]) << i;
    EXPECT_EQ(place("Ann"), "(none)") << "read keys but no place key";
    LastReadReport report;
    EXPECT_TRUE(last_read_check(path.c_str(), &report).ok());
    EXPECT_EQ(report.damaged, 0);

    LastReadPlace unordered = full;
    // Swapping two neighbours breaks the ascending order and leaves the count and the keys
    // themselves as they were.
    std::swap(unordered.read[0], unordered.read[1]);
    EXPECT_EQ(last_read_place_well_formed(unordered), 0);
    EXPECT_EQ(last_read_put_place(path.c_str(), "Bob", unordered).code, StoreCode::kRefused);
    // A default place has neither a place key nor read keys.
    EXPECT_EQ(last_read_put_place(path.c_str(), "Bob", LastReadPlace()).code, StoreCode::kRefused)
        << "nothing to keep";
}

}  // namespace

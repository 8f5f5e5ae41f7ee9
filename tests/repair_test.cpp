// kovchk -R on hand-broken databases: what it salvages from every node of the
// old index, what it drops and why, a pack cut short finished without losing
// a bulletin, a work file that is not this database's refused, and the old
// index kept beside the new one.
#include <fcntl.h>

#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kCount = 80;  // a root over three leaves

struct Damaged : ::testing::Test {
    Board board;
    Bulletins before;

    void SetUp() override { before = board.fill(0, kCount); }

    std::string index_bytes() const { return board.dir.read("KOV.idx"); }
    void put_index(const std::string& bytes) const { board.dir.write("KOV.idx", bytes); }

    RepairReport repaired() const {
        RepairReport report;
        EXPECT_EQ(board.repair(&report), 1) << report.error;
        std::string why;
        EXPECT_TRUE(board.sound(&why)) << why;
        return report;
    }

    static void set_le32(std::string* bytes, size_t at, int32_t v) {
        put_le32(reinterpret_cast<uint8_t*>(&(*bytes)[at]), v);
    }
    static void set_le16(std::string* bytes, size_t at, int16_t v) {
        put_le16(reinterpret_cast<uint8_t*>(&(*bytes)[at]), v);
    }
};

TEST_F(Damaged, EntriesOfNodesTheTreeNoLongerReachesComeBack) {
    std::string idx = index_bytes();
    set_le32(&idx, kNodeLeftChildOffset, kNoNode);  // the root forgets its children
    for (size_t at = kNodeEntriesOffset; at < (size_t)kNodeEntriesOffset + (uint8_t)idx[4];) {
        set_le32(&idx, at, kNoNode);
        at += kEntryOverhead + strlen(idx.c_str() + at + kEntryKeyOffset);
    }
    put_index(idx);
    ASSERT_FALSE(board.sound());
    RepairReport r = repaired();
    EXPECT_EQ(r.kept, kCount);
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {}));
}

TEST_F(Damaged, AMalformedNodeLosesOnlyItsOwnEntriesAndACopyCountsOnce) {
    std::string idx = index_bytes();
    std::string leaf = idx.substr(kRootBlockSize, kNodeSize);
    int leaf_keys = 0;
    for (size_t at = 0; at < (size_t)get_le16((const uint8_t*)leaf.data() + kNodeUsedOffset);) {
        at += kEntryOverhead + strlen(leaf.c_str() + kNodeEntriesOffset + at + kEntryKeyOffset);
        leaf_keys++;
    }
    // A leaked copy of the first leaf at the end, then the second leaf broken.
    set_le32(&leaf, kNodePosOffset, (int32_t)idx.size());
    idx += leaf;
    set_le16(&idx, kRootBlockSize + kNodeSize + kNodeUsedOffset, 2000);
    put_index(idx);
    RepairReport r = repaired();
    EXPECT_EQ(r.nodes_malformed, 1);
    EXPECT_EQ(r.dropped_duplicates, leaf_keys);
    Bulletins after = board.bulletins();
    EXPECT_LT(after.size(), before.size());
    EXPECT_EQ(r.kept, (int64_t)after.size());
    std::vector<std::string> all;
    for (const auto& b : before) all.push_back(b.first);
    EXPECT_TRUE(holds_every_bulletin(before, after, all));  // nothing changed or invented
}

TEST_F(Damaged, AnEntryWithNoWholeRecordIsDroppedAndNamed) {
    std::string dat = board.dir.read("KOV.dat");
    board.dir.write("KOV.dat", dat.substr(0, dat.size() - 1));  // the last line loses its end
    std::string last = before.rbegin()->first;
    RepairReport r = repaired();
    EXPECT_EQ(r.dropped_not_whole, 1);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0], last + ": no whole record at its offset");
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {last}));
    EXPECT_EQ(board.bulletins().count(last), 0u);
}

TEST_F(Damaged, TwoKeysOnOneRecordKeepTheFirst) {
    kovtest::IndexEntries entries = kovtest::read_index(board.index());
    entries[1].second = entries[0].second;
    unlink(board.index().c_str());
    kovtest::write_index(board.index(), entries);
    RepairReport r = repaired();
    EXPECT_EQ(r.dropped_overlapping, 1);
    EXPECT_EQ(r.kept, kCount - 1);
}

TEST_F(Damaged, TheOldIndexIsKeptBesideTheNewUnderItsOwnName) {
    std::string old = index_bytes();
    repaired();
    EXPECT_EQ(board.dir.read("KOV.idx.damaged"), old);
    repaired();
    EXPECT_TRUE(board.dir.exists("KOV.idx.damaged.1"));
    EXPECT_FALSE(board.dir.exists("KOV.idx.new"));
}

// A pack cut short: the old data file is the work file, the new one holds the
// first records copied, and the index holds new offsets for some of them and
// old ones for the rest (its nodes were not all written).
struct CutShortPack : ::testing::Test {
    Board board;
    std::vector<FixtureBulletin> all;
    Bulletins live;

    void SetUp() override {
        for (int i = 0; i < 8; i++) all.push_back(numbered_bulletin(kRecentBase + i, i + 1));
        all[2].indexed = false;  // killed before the pack
        kovtest::FixtureDatabase db =
            kovtest::write_database(board.dir.file("kov_dat.bak"), board.index(), all);
        std::string work = board.dir.read("kov_dat.bak");
        // Copied so far: bulletins 0, 1 and 3; the index still has 3's old offset.
        std::string copied;
        kovtest::IndexEntries entries;
        for (int i : {0, 1, 3}) {
            entries.emplace_back(all[i].key, (int32_t)copied.size());
            copied += kovtest::record_bytes(all[i]);
        }
        entries[2].second = db.offsets[3];
        copied += kovtest::record_bytes(all[4]).substr(0, 50);  // the next copy, cut short
        board.dir.write("KOV.dat", copied);
        for (int i : {4, 5, 6, 7}) entries.emplace_back(all[i].key, db.offsets[i]);
        unlink(board.index().c_str());
        kovtest::write_index(board.index(), entries);
        for (const FixtureBulletin& b : all) {
            if (b.indexed) live[b.key] = kovtest::record_bytes(b);
        }
    }
};

TEST_F(CutShortPack, IsFinishedWithEveryBulletinInKeyOrder) {
    RepairReport report;
    ASSERT_EQ(board.repair(&report), 1) << report.error;
    EXPECT_EQ(report.pack_finished, 1);
    EXPECT_EQ(report.copied_from_work_file, 4);
    EXPECT_FALSE(board.dir.exists("kov_dat.bak"));
    std::string why;
    ASSERT_TRUE(board.sound(&why)) << why;
    EXPECT_TRUE(holds_every_bulletin(live, board.bulletins(), {}));
    std::string packed;
    for (const auto& b : live) packed += b.second;
    EXPECT_EQ(board.dir.read("KOV.dat"), packed);
}

TEST_F(CutShortPack, AWorkFileOfAnotherDatabaseIsRefusedAndNothingChanges) {
    board.dir.write("kov_dat.bak", kovtest::record_bytes(numbered_bulletin(1, 5)));
    std::string idx = board.dir.read("KOV.idx"), dat = board.dir.read("KOV.dat");
    RepairReport report;
    EXPECT_EQ(board.repair(&report), 0);
    EXPECT_NE(report.error.find("holds no pack of this database"), std::string::npos);
    EXPECT_EQ(board.dir.read("KOV.idx"), idx);
    EXPECT_EQ(board.dir.read("KOV.dat"), dat);
}

TEST_F(CutShortPack, KovchkNamesItAndKovchkRRepairsIt) {
    kovtest::Result check = board.run("kovchk", {});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.out.find("Fault: a pack was cut short; its work file kov_dat.bak is in the "
                             "current directory.\nRun KOVCHK -R to repair the database.\n"),
              std::string::npos)
        << check.out;
    kovtest::Result repair = board.run("kovchk", {"-r"});
    EXPECT_EQ(repair.exit_code, 0) << repair.out;
    for (const char* line :
         {"\nRepairing database 'KOV'\n",
          "Finished the pack that was cut short: 4 bulletins copied from kov_dat.bak.\n",
          "Kept 7 bulletins.\n", "The old index is kept as ", "No fault found.\n"}) {
        EXPECT_NE(repair.out.find(line), std::string::npos) << line << "\n" << repair.out;
    }
}

}  // namespace
}  // namespace hostile

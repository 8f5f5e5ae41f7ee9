// kovchk -R: a sound database left byte for byte; copies kept before anything changes; what
// the salvage takes from a damaged index (nodes the tree no longer reaches, nodes whose header
// is damaged) and never takes (free nodes); an index lost outright rebuilt from the data file
// in file order; and the sysop's sequences end to end with the real programs.
#include <fcntl.h>

#include <algorithm>

#include "store/index.h"
#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kCount = 80;  // a root over three leaves

void set_le32(std::string* bytes, size_t at, int32_t v) {
    put_le32(reinterpret_cast<uint8_t*>(&(*bytes)[at]), v);
}
void set_le16(std::string* bytes, size_t at, int16_t v) {
    put_le16(reinterpret_cast<uint8_t*>(&(*bytes)[at]), v);
}
int16_t le16_at(const std::string& bytes, size_t at) {
    return get_le16(reinterpret_cast<const uint8_t*>(bytes.data() + at));
}

// The number of entries the node at `node` holds by its own header.
int entries_of(const std::string& idx, size_t node) {
    int n = 0;
    size_t area = node + kNodeEntriesOffset;
    for (size_t at = 0; at < (size_t)le16_at(idx, node + kNodeUsedOffset); n++) {
        at += kEntryOverhead + strlen(idx.c_str() + area + at + kEntryKeyOffset);
    }
    return n;
}

// Every record of the data file in file order, by its bytes.
std::vector<std::string> records_of(const std::string& data) {
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size();) {
        std::string r = Board::record_at(data, (int64_t)at);
        if (r.empty()) break;
        out.push_back(r);
        at += r.size();
    }
    return out;
}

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
};

TEST_F(Damaged, ASoundDatabaseIsLeftByteForByteAndNoCopyIsMade) {
    std::string idx = index_bytes(), dat = board.dir.read("KOV.dat");
    RepairReport r = repaired();
    EXPECT_EQ(r.was_sound, 1);
    EXPECT_TRUE(r.copies.empty());
    EXPECT_EQ(index_bytes(), idx);
    EXPECT_EQ(board.dir.read("KOV.dat"), dat);
    EXPECT_FALSE(board.dir.exists("KOV.idx.damaged"));
}

TEST_F(Damaged, EntriesOfNodesTheTreeNoLongerReachesComeBackAndAreCounted) {
    std::string idx = index_bytes();
    int in_root = entries_of(idx, 0);
    set_le32(&idx, kNodeLeftChildOffset, kNoNode);  // the root forgets its children
    for (size_t at = kNodeEntriesOffset; at < (size_t)kNodeEntriesOffset + le16_at(idx, 4);) {
        set_le32(&idx, at, kNoNode);
        at += kEntryOverhead + strlen(idx.c_str() + at + kEntryKeyOffset);
    }
    put_index(idx);
    ASSERT_FALSE(board.sound());
    RepairReport r = repaired();
    EXPECT_EQ(r.kept, kCount);
    EXPECT_EQ(r.unreachable_kept, kCount - in_root);
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {}));
}

// A damaged header no longer costs the node's entries: those at the start of its entry area
// are read as far as they are well formed.
TEST_F(Damaged, ANodeWithADamagedHeaderStillGivesTheEntriesOfItsArea) {
    struct Case {
        const char* name;
        void (*damage)(std::string* idx);
    };
    const Case cases[] = {
        {"the root's first 8 bytes overwritten",
         [](std::string* idx) { idx->replace(0, 8, std::string(8, '\xFF')); }},
        {"a leaf's used out of bounds",
         [](std::string* idx) { set_le16(idx, kRootBlockSize + kNodeUsedOffset, 2000); }},
        {"a leaf's used cut to one entry and its own position wrong",
         [](std::string* idx) {
             set_le16(idx, kRootBlockSize + kNodeUsedOffset, 19);
             set_le32(idx, kRootBlockSize + kNodePosOffset, 7);
         }},
    };
    std::string sound_index = index_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string idx = sound_index;
        c.damage(&idx);
        put_index(idx);
        ASSERT_FALSE(board.sound());
        RepairReport r = repaired();
        EXPECT_EQ(r.nodes_malformed, 1);
        EXPECT_EQ(r.kept, kCount);
        EXPECT_EQ(r.index_lost, kIndexPresent);
        EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {}));
    }
}

// A split leaves the half it moved out as stale bytes after the left node's entries; past a
// damaged header only the parent's key range tells them from live entries, and a bulletin
// killed since must not come back from them.
TEST_F(Damaged, AStaleTailPastADamagedHeaderBringsNoKilledBulletinBack) {
    std::string idx = index_bytes();
    size_t leaf = (size_t)get_le32((const uint8_t*)idx.data() + kNodeLeftChildOffset);
    size_t stale = leaf + kNodeEntriesOffset + (size_t)le16_at(idx, leaf + kNodeUsedOffset);
    std::string killed(idx.c_str() + stale + kEntryOverhead + 10 + kEntryKeyOffset);
    ASSERT_EQ(killed.size(), 10u) << "no stale entry after the first leaf";
    ASSERT_TRUE(before.count(killed));
    IndexFile ix;
    ASSERT_TRUE(index_open(board.index().c_str(), &ix, 0).ok());
    IndexEntry entry;
    index_entry_set(&entry, killed.c_str(), 0);
    ASSERT_TRUE(index_find(&entry, &ix).ok());
    ASSERT_TRUE(index_delete(&entry, &ix).ok());
    EXPECT_TRUE(index_close(&ix).ok());
    idx = index_bytes();
    set_le16(&idx, leaf + kNodeUsedOffset, 2000);
    put_index(idx);
    RepairReport r = repaired();
    EXPECT_EQ(r.nodes_malformed, 1);
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {killed}));
    EXPECT_EQ(board.bulletins().count(killed), 0u);
}

TEST_F(Damaged, AnEntryAreaBrokenHalfWayLosesOnlyWhatFollowsAndACopyCountsOnce) {
    std::string idx = index_bytes();
    std::string leaf = idx.substr(kRootBlockSize, kNodeSize);
    int leaf_keys = entries_of(leaf, 0);
    // A leaked copy of the first leaf at the end, then the second leaf's fifth key broken.
    set_le32(&leaf, kNodePosOffset, (int32_t)idx.size());
    idx += leaf;
    size_t second = kRootBlockSize + kNodeSize + kNodeEntriesOffset;
    idx[second + 4 * 19 + kEntryKeyOffset + 10] = 'x';  // runs into the next entry
    put_index(idx);
    RepairReport r = repaired();
    EXPECT_EQ(r.nodes_malformed, 1);
    EXPECT_EQ(r.dropped_duplicates, leaf_keys);
    Bulletins after = board.bulletins();
    EXPECT_EQ(r.kept, (int64_t)after.size());
    std::vector<std::string> all;
    for (const auto& b : before) all.push_back(b.first);
    EXPECT_TRUE(holds_every_bulletin(before, after, all));  // nothing changed or invented
    EXPECT_GE(after.size(), before.size() - (size_t)entries_of(idx, kRootBlockSize + kNodeSize));
    EXPECT_LT(after.size(), before.size());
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

TEST_F(Damaged, AMissingDataFileIsRefusedAndTheIndexKept) {
    std::string idx = index_bytes();
    set_le16(&idx, kHeightOffset, 5);
    put_index(idx);
    unlink(board.data().c_str());
    RepairReport r;
    EXPECT_EQ(board.repair(&r), 0);
    EXPECT_NE(r.error.find("is missing"), std::string::npos) << r.error;
    EXPECT_EQ(index_bytes(), idx);
}

// A read of the data file that fails must not pass for its end: every entry past it would be
// dropped.  /proc/self/mem is a regular file of this process whose reads at 0 fail.
TEST_F(Damaged, ADataFileThatCannotBeReadIsRefusedAndTheIndexKept) {
    const char* unreadable = "/proc/self/mem";
    if (access(unreadable, R_OK) != 0) GTEST_SKIP() << "no " << unreadable;
    std::string idx = index_bytes();
    set_le16(&idx, kHeightOffset, 5);
    put_index(idx);
    RepairReport r;
    EXPECT_EQ(repair_database(board.index().c_str(), unreadable, &r), 0);
    EXPECT_EQ(r.error, std::string("cannot read the data file ") + unreadable);
    EXPECT_EQ(index_bytes(), idx);
}

TEST_F(Damaged, TheDamagedIndexIsCopiedBeforeTheRepairUnderAFreeName) {
    std::string idx = index_bytes();
    set_le16(&idx, kHeightOffset, 5);
    put_index(idx);
    RepairReport r = repaired();
    ASSERT_EQ(r.copies, std::vector<std::string>{board.index() + ".damaged"});
    EXPECT_EQ(board.dir.read("KOV.idx.damaged"), idx);
    put_index(idx);
    r = repaired();
    ASSERT_EQ(r.copies, std::vector<std::string>{board.index() + ".damaged.1"});
    EXPECT_EQ(board.dir.read("KOV.idx.damaged.1"), idx);
    EXPECT_FALSE(board.dir.exists("KOV.idx.new"));
}

// After age deletions the free list holds nodes full of stale entries: none may come back,
// whether the node still carries its free mark or only the free list's link names it.
TEST(Salvage, NeverTakesTheEntriesOfFreeNodes) {
    Board board;
    board.fill(300, 5);
    ASSERT_EQ(board.run("kovdelp", {"-K1"}).exit_code, 0);
    Bulletins live = board.bulletins();
    ASSERT_EQ(live.size(), 5u);
    std::string idx = board.dir.read("KOV.idx");
    int32_t head = get_le32((const uint8_t*)idx.data() + kFreeHeadOffset);
    ASSERT_NE(head, kNoNode);
    set_le32(&idx, (size_t)head + kNodeLeftChildOffset, kNoNode);  // the mark lost
    set_le16(&idx, kHeightOffset, 4);                              // and the index unsound
    board.dir.write("KOV.idx", idx);
    RepairReport r;
    ASSERT_EQ(board.repair(&r), 1) << r.error;
    EXPECT_GT(r.free_nodes_skipped, 1);
    EXPECT_TRUE(holds_every_bulletin(live, board.bulletins(), {}));
}

// An index lost outright: every whole record comes back in file order, the killed one too;
// keys an entry of a readable node still holds are kept, the others are chosen in order.
TEST(Rebuild, ALostIndexIsRebuiltFromTheDataFileInFileOrder) {
    struct Case {
        const char* name;
        void (*damage)(Board& board);
        int lost;
        bool keys_known;  // the leaves still give the true keys
    };
    const Case cases[] = {
        {"missing", [](Board& b) { unlink(b.index().c_str()); }, kIndexMissing, false},
        {"cut below the root block",
         [](Board& b) { b.dir.write("KOV.idx", b.dir.read("KOV.idx").substr(0, 700)); },
         kIndexTooShort, false},
        {"the root block zeroed",
         [](Board& b) {
             std::string idx = b.dir.read("KOV.idx");
             b.dir.write("KOV.idx", std::string(kRootBlockSize, '\0') + idx.substr(kRootBlockSize));
         },
         kIndexRootUnreadable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        std::vector<FixtureBulletin> all;
        for (int i = 0; i < kCount; i++) all.push_back(numbered_bulletin(kRecentBase + i, i));
        all[40].indexed = false;  // killed since the last pack
        kovtest::write_database(board.data(), board.index(), all);
        c.damage(board);
        kovtest::Result run = board.run("kovchk", {"-R"});
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_NE(run.out.find("What could not be known"), std::string::npos) << run.out;
        ASSERT_TRUE(board.sound());
        kovtest::IndexEntries entries = kovtest::read_index(board.index());
        ASSERT_EQ(entries.size(), (size_t)kCount);  // the killed one is back
        std::vector<std::string> in_key_order;
        std::string dat = board.dir.read("KOV.dat");
        for (const auto& e : entries) in_key_order.push_back(Board::record_at(dat, e.second));
        EXPECT_EQ(in_key_order, records_of(dat));
        if (c.keys_known) {
            for (int i = 0; i < kCount; i++)
                EXPECT_EQ(entries[(size_t)i].first, all[(size_t)i].key);
        } else {
            EXPECT_EQ(entries.front().first, kovtest::key_of(kNow - kCount));
            EXPECT_EQ(entries.back().first, kovtest::key_of(kNow - 1));
            EXPECT_NE(run.out.find("0 with the date their old entry still held, 80 with a date "
                                   "chosen to keep the order of the data file"),
                      std::string::npos)
                << run.out;
        }
    }
}

// A lost index and one record whose line count is damaged: every other bulletin comes back,
// also those after it, which a walk that stopped at the damage would leave out for the next
// pack to drop.
TEST(Rebuild, ARecordWithADamagedLineCountLosesNoBulletinAfterIt) {
    struct Case {
        const char* name;
        int16_t line_count;
    };
    const Case cases[] = {
        {"a negative count", -3},
        {"a count past the end of the file", 0x4005},
    };
    constexpr int kDamaged = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        std::vector<FixtureBulletin> all;
        for (int i = 0; i < kCount; i++) all.push_back(numbered_bulletin(kRecentBase + i, i));
        kovtest::write_database(board.data(), board.index(), all);
        std::string dat = board.dir.read("KOV.dat");
        std::vector<std::string> intact = records_of(dat);
        ASSERT_EQ(intact.size(), (size_t)kCount);
        size_t damaged_at = 0;
        for (int i = 0; i < kDamaged; i++) damaged_at += intact[(size_t)i].size();
        intact.erase(intact.begin() + kDamaged);
        dat[damaged_at] = (char)(c.line_count & 0xFF);
        dat[damaged_at + 1] = (char)((c.line_count >> 8) & 0xFF);
        board.dir.write("KOV.dat", dat);
        unlink(board.index().c_str());
        kovtest::Result run = board.run("kovchk", {"-R"});
        EXPECT_EQ(run.exit_code, 0) << run.out;
        ASSERT_TRUE(board.sound());
        std::vector<std::string> back;
        for (const auto& e : kovtest::read_index(board.index()))
            back.push_back(Board::record_at(dat, e.second));
        EXPECT_EQ(back.size(), intact.size());
        EXPECT_TRUE(back == intact);
        EXPECT_NE(run.out.find(" bytes of the data file lie in no whole record"), std::string::npos)
            << run.out;
    }
}

// --- End to end, with the real programs ---

// Bulletins imported by kov_addp at `when`, with `n` bulletins.
void import_at(const Board& board, long long when, int n) {
    std::string text;
    for (int i = 1; i <= n; i++) text += "\\\\\\Imported " + std::to_string(i) + "\nline\n";
    board.dir.write("import.txt", text);
    RunOptions opt = board.options({"-Iimport.txt"});
    opt.fake_time = when;
    kovtest::Result r = kovtest::run(board.dir.program("kov_addp"), opt);
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

// Issue row 5: a sound database after everything was deleted stays as it is.
TEST(RepairEndToEnd, AfterDeletingEverythingRepairChangesNothing) {
    Board board;
    import_at(board, kOldBase, 600);
    kovtest::Result del = board.run("kovdelp", {"-K0"});
    ASSERT_EQ(del.exit_code, 0) << del.out;
    kovtest::Result check = board.run("kovchk", {"-v"});
    ASSERT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("600 records of the data file have no index entry: bulletins killed "
                             "or deleted since the last pack"),
              std::string::npos)
        << check.out;
    std::string idx = board.dir.read("KOV.idx"), dat = board.dir.read("KOV.dat");
    kovtest::Result repair = board.run("kovchk", {"-R"});
    EXPECT_EQ(repair.exit_code, 0) << repair.out;
    EXPECT_NE(repair.out.find("nothing was changed"), std::string::npos) << repair.out;
    EXPECT_EQ(board.dir.read("KOV.idx"), idx);
    EXPECT_EQ(board.dir.read("KOV.dat"), dat);
    EXPECT_TRUE(board.bulletins().empty());
}

// Issue row 7: nine bulletins in a one-leaf root whose first 8 bytes are lost; the repair
// keeps all nine and the nightly deletion and pack after it keep them too.
TEST(RepairEndToEnd, ARootWithADamagedHeaderKeepsItsBulletinsThroughTheNightlyPack) {
    Board board;
    import_at(board, kRecentBase, 9);
    Bulletins before = board.bulletins();
    ASSERT_EQ(before.size(), 9u);
    std::string idx = board.dir.read("KOV.idx");
    board.dir.write("KOV.idx", std::string(8, '\xFF') + idx.substr(8));
    kovtest::Result check = board.run("kovchk", {});
    EXPECT_EQ(check.exit_code, 1) << check.out;
    kovtest::Result repair = board.run("kovchk", {"-R"});
    EXPECT_EQ(repair.exit_code, 0) << repair.out;
    for (const char* line :
         {"Kept a copy as ", "(1 damaged)", "Kept 9 bulletins.\n", "No fault found.\n"}) {
        EXPECT_NE(repair.out.find(line), std::string::npos) << line << "\n" << repair.out;
    }
    EXPECT_EQ(board.dir.read("KOV.idx.damaged"), std::string(8, '\xFF') + idx.substr(8));
    kovtest::Result nightly = board.run("kovdelp", {"-K30", "-P"});
    EXPECT_EQ(nightly.exit_code, 0) << nightly.out;
    EXPECT_NE(nightly.out.find("Retaining 9 bulletins"), std::string::npos) << nightly.out;
    ASSERT_TRUE(board.sound());
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {}));
}

// The transfers of the index file a run of `program` makes when left alone.
int transfers_of(const Board& board, const char* program, std::vector<std::string> args) {
    std::string log = board.dir.file("transfers.log");
    unlink(log.c_str());
    kovtest::Result r = board.run(program, std::move(args), {"KOVTEST_TRANSFER_LOG=" + log});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return atoi(board.dir.read("transfers.log").c_str());
}

// A deletion killed half way leaves its journal: kovchk names it and changes nothing; -R keeps
// the index and the journal as they were, then undoes the deletion whole.
TEST(RepairEndToEnd, ACutShortChangeIsCopiedThenUndone) {
    Board board;
    Bulletins before = board.fill(150, 150);
    board.save("template.");
    int total = transfers_of(board, "kovdelp", {"-K1"});
    ASSERT_GT(total, 4);
    board.restore("template.");
    board.run("kovdelp", {"-K1"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(total / 2)});
    ASSERT_TRUE(board.dir.exists("KOV.idx.jnl"));
    std::string idx = board.dir.read("KOV.idx"), jnl = board.dir.read("KOV.idx.jnl");
    kovtest::Result check = board.run("kovchk", {});
    EXPECT_EQ(check.exit_code, 1) << check.out;
    EXPECT_NE(check.out.find("Run KOVCHK -R to repair the database.\n"), std::string::npos)
        << check.out;
    EXPECT_EQ(board.dir.read("KOV.idx"), idx);
    EXPECT_EQ(board.dir.read("KOV.idx.jnl"), jnl);
    kovtest::Result repair = board.run("kovchk", {"-R"});
    EXPECT_EQ(repair.exit_code, 0) << repair.out;
    EXPECT_NE(repair.out.find("Undone: "), std::string::npos) << repair.out;
    EXPECT_EQ(board.dir.read("KOV.idx.damaged"), idx);
    EXPECT_EQ(board.dir.read("KOV.idx.damaged.jnl"), jnl);
    EXPECT_FALSE(board.dir.exists("KOV.idx.jnl"));
    ASSERT_TRUE(board.sound());
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), {}));
}

// A node the tree does not reach after a rollback is left out: the journal accounted for the
// damage, and the node's entry (here of a bulletin killed before) must not come back.
TEST(RepairEndToEnd, AfterARollbackNodesTheTreeDoesNotReachAreLeftOut) {
    Board board;
    std::vector<FixtureBulletin> all;
    for (int i = 0; i < 300; i++) all.push_back(numbered_bulletin(kOldBase + i, i));
    all[7].indexed = false;  // killed; a leaked node below still holds its entry
    kovtest::FixtureDatabase db = kovtest::write_database(board.data(), board.index(), all);
    std::string idx = board.dir.read("KOV.idx");
    std::string leaked(kNodeSize, '\0');
    set_le32(&leaked, kNodePosOffset, (int32_t)idx.size());
    set_le16(&leaked, kNodeUsedOffset, (int16_t)(all[7].key.size() + kEntryOverhead));
    set_le32(&leaked, kNodeLeftChildOffset, kNoNode);
    set_le32(&leaked, kNodeEntriesOffset + kEntryChildOffset, kNoNode);
    set_le32(&leaked, kNodeEntriesOffset + kEntryDataOffset, db.offsets[7]);
    leaked.replace(kNodeEntriesOffset + kEntryKeyOffset, all[7].key.size(), all[7].key);
    board.dir.write("KOV.idx", idx + leaked);
    Bulletins before;
    for (const auto& e : kovtest::read_index(board.index()))
        before[e.first] = Board::record_at(board.dir.read("KOV.dat"), e.second);
    board.save("template.");
    int total = transfers_of(board, "kovdelp", {"-K1"});
    board.restore("template.");
    board.run("kovdelp", {"-K1"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(total / 2)});
    ASSERT_TRUE(board.dir.exists("KOV.idx.jnl"));
    kovtest::Result repair = board.run("kovchk", {"-R"});
    EXPECT_EQ(repair.exit_code, 0) << repair.out;
    EXPECT_NE(repair.out.find("1 entries of nodes the tree does not reach were left out, since a "
                              "change that was cut short was undone"),
              std::string::npos)
        << repair.out;
    ASSERT_TRUE(board.sound());
    Bulletins after = board.bulletins();
    EXPECT_EQ(after.count(all[7].key), 0u);
    EXPECT_TRUE(holds_every_bulletin(before, after, {}));
}

// Issue row 3: two databases in one directory; news's pack is cut short.  KOV's check and
// repair neither report nor touch news's files; news's repair undoes its pack whole.
TEST(RepairEndToEnd, APackCutShortIsUndoneAndAnotherDatabaseNeverTouched) {
    Board board;
    Bulletins kov = board.fill(10, 10);
    std::vector<FixtureBulletin> news;
    for (int i = 0; i < 300; i++) news.push_back(numbered_bulletin(kOldBase + 7 * i, i));
    for (int i = 0; i < 300; i += 3) news[(size_t)i].indexed = false;  // killed: the pack has work
    kovtest::write_database(board.dir.file("news.dat"), board.dir.file("news.idx"), news);
    board.dir.write("kov_dat.bak", "the work file of some other pack");
    std::string kov_idx = board.dir.read("KOV.idx");
    for (const char* args : {"", "-R"}) {
        kovtest::Result r = board.run(
            "kovchk", *args ? std::vector<std::string>{args} : std::vector<std::string>{});
        EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.out;
        EXPECT_EQ(r.out.find("kov_dat.bak"), std::string::npos) << r.out;
    }
    EXPECT_EQ(board.dir.read("kov_dat.bak"), "the work file of some other pack");
    EXPECT_EQ(board.dir.read("KOV.idx"), kov_idx);
    unlink(board.dir.file("kov_dat.bak").c_str());
    std::string news_dat = board.dir.read("news.dat");
    std::vector<std::string> news_live;
    for (const auto& e : kovtest::read_index(board.dir.file("news.idx")))
        news_live.push_back(Board::record_at(news_dat, e.second));
    int total = transfers_of(board, "kovdelp", {"-Dnews", "-P"});
    ASSERT_GT(total, 4);
    for (int at : {1, total / 2, total - 1}) {
        SCOPED_TRACE("killed at transfer " + std::to_string(at));
        for (const char* f : {"news.dat", "news.idx", "news.pak", "kov_dat.bak"})
            unlink(board.dir.file(f).c_str());
        kovtest::write_database(board.dir.file("news.dat"), board.dir.file("news.idx"), news);
        board.run("kovdelp", {"-Dnews", "-P"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(at)});
        kovtest::Result kov_check = board.run("kovchk", {});
        EXPECT_EQ(kov_check.exit_code, 0) << kov_check.out;
        kovtest::Result check = board.run("kovchk", {"-Dnews"});  // 0: killed before or after
        if (check.exit_code != 0) {
            EXPECT_EQ(check.exit_code, 1) << check.out;
            EXPECT_NE(check.out.find("Run KOVCHK -R"), std::string::npos) << check.out;
        }
        kovtest::Result repair = board.run("kovchk", {"-Dnews", "-R"});
        EXPECT_EQ(repair.exit_code, 0) << repair.out;
        std::string dat = board.dir.read("news.dat");
        std::vector<std::string> live;
        for (const auto& e : kovtest::read_index(board.dir.file("news.idx")))
            live.push_back(Board::record_at(dat, e.second));
        EXPECT_TRUE(live == news_live)
            << live.size() << " bulletins, not the " << news_live.size() << " from before the pack";
    }
    EXPECT_TRUE(holds_every_bulletin(kov, board.bulletins(), {}));
}

}  // namespace
}  // namespace hostile

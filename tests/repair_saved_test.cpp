// kovchk -R after a salvage that keeps only part of the index loses nothing whole: where the
// tree shows the loss the records of the lost key range are indexed again, and every whole
// record no entry reaches then goes to a new file that kov_addp imports, so that the nightly
// pack after the repair loses nothing that has no copy.  A pack cut short whose old data file
// is gone is repaired the same way instead of being refused for ever.
#include "check/repair_saved.h"

#include <sys/stat.h>

#include <algorithm>

#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kCount = 150;
constexpr char kSaved[] = "KOV.unindexed.txt";

// The records of a data file, back to back from its start, by their bytes, sorted: what the
// board holds whatever keys and offsets they have now.
std::vector<std::string> sorted_records(const std::string& data) {
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size();) {
        std::string r = Board::record_at(data, (int64_t)at);
        if (r.empty()) break;
        out.push_back(r);
        at += r.size();
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted_values(const Bulletins& b) {
    std::vector<std::string> out;
    for (const auto& e : b) out.push_back(e.second);
    std::sort(out.begin(), out.end());
    return out;
}

// The count a line of the report starts with ("Saved " before it where the line says so),
// for the line that holds `phrase`; 0 when no line does.
long long count_before(const std::string& text, const std::string& phrase) {
    size_t at = text.find(phrase);
    if (at == std::string::npos) return 0;
    size_t line = text.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    if (text.compare(line, 6, "Saved ") == 0) line += 6;
    return atoll(text.c_str() + line);
}

struct Loss {
    const char* name;
    void (*damage)(std::string* idx);
};

void fill_first_leaf(std::string* idx, char byte) {
    size_t leaf = (size_t)get_le32((const uint8_t*)idx->data() + kNodeLeftChildOffset);
    idx->replace(leaf, kNodeSize, std::string(kNodeSize, byte));
}

// The tree shows these: a child past the end of the file, a node of zeros.
const Loss kShownLosses[] = {
    {"the index's tail cut off", [](std::string* idx) { idx->resize(kRootBlockSize + kNodeSize); }},
    {"a leaf zeroed", [](std::string* idx) { fill_first_leaf(idx, '\0'); }},
};

// Nothing shows what these held.
const Loss kHiddenLosses[] = {
    {"a leaf of 0xFF bytes", [](std::string* idx) { fill_first_leaf(idx, '\xFF'); }},
    {"a leaf of text", [](std::string* idx) { fill_first_leaf(idx, 'x'); }},
};

// The records of a lost key range come back under keys between their neighbours', in the order
// of the data file, and stay through the nightly pack.
TEST(SavedRecords, AKeyRangeTheTreeShowsLostIsIndexedAgainBetweenItsNeighbours) {
    for (const Loss& loss : kShownLosses) {
        SCOPED_TRACE(loss.name);
        Board board;
        Bulletins before = board.fill(0, kCount);
        std::string idx = board.dir.read("KOV.idx");
        loss.damage(&idx);
        board.dir.write("KOV.idx", idx);
        kovtest::Result repair = board.run("kovchk", {"-R"});
        ASSERT_EQ(repair.exit_code, 0) << repair.out;
        EXPECT_NE(repair.out.find("Kept 150 bulletins.\n"), std::string::npos) << repair.out;
        EXPECT_NE(repair.out.find(" of them lay in the key range of a lost node (a child past the "
                                  "end of the index, or a node of zeros) and were indexed again "
                                  "from the data file, dated between the bulletins around them: "
                                  "those dates are estimates"),
                  std::string::npos)
            << repair.out;
        EXPECT_FALSE(board.dir.exists(kSaved));
        std::vector<int32_t> offsets;  // in key order
        for (const auto& e : kovtest::read_index(board.index())) offsets.push_back(e.second);
        EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
        EXPECT_TRUE(sorted_values(board.bulletins()) == sorted_values(before));
        ASSERT_EQ(board.run("kovdelp", {"-K30", "-P"}).exit_code, 0);
        EXPECT_TRUE(sorted_values(board.bulletins()) == sorted_values(before));
    }
}

// The sequence of the report: kovchk -R on the partly lost index, the nightly pack, then the
// sysop imports the saved file.  Every bulletin is back, title and text byte for byte.
TEST(SavedRecords, APartlyLostIndexThenTheNightlyPackLosesNoBulletin) {
    for (const Loss& loss : kHiddenLosses) {
        SCOPED_TRACE(loss.name);
        Board board;
        Bulletins before = board.fill(0, kCount);
        std::string idx = board.dir.read("KOV.idx");
        loss.damage(&idx);
        board.dir.write("KOV.idx", idx);
        kovtest::Result repair = board.run("kovchk", {"-R"});
        ASSERT_EQ(repair.exit_code, 0) << repair.out;
        size_t kept = board.bulletins().size();
        ASSERT_LT(kept, (size_t)kCount) << repair.out;
        std::string said = "Saved " + std::to_string(kCount - (long long)kept) +
                           " bulletins that no entry reaches to " + board.dir.file(kSaved) +
                           ", in data file order";
        EXPECT_NE(repair.out.find(said), std::string::npos) << repair.out;
        EXPECT_NE(
            repair.out.find("then run KOV_ADDP -DKOV -I" + board.dir.file(kSaved) + " -Ccp437"),
            std::string::npos)
            << repair.out;
        kovtest::Result check = board.run("kovchk", {"-v"});
        EXPECT_EQ(check.exit_code, 0) << check.out;
        EXPECT_NE(check.out.find("or bulletins whose entries a repair lost (it saved those to a "
                                 "file first)"),
                  std::string::npos)
            << check.out;
        EXPECT_NE(check.out.find(board.dir.file(kSaved) + " holds bulletins a repair saved"),
                  std::string::npos)
            << check.out;
        kovtest::Result pack = board.run("kovdelp", {"-P"});
        ASSERT_EQ(pack.exit_code, 0) << pack.out;
        kovtest::Result import = board.run("kov_addp", {"-IKOV.unindexed.txt", "-Ccp437"});
        ASSERT_EQ(import.exit_code, 0) << import.out;
        ASSERT_TRUE(board.sound());
        EXPECT_EQ(board.bulletins().size(), (size_t)kCount);
        EXPECT_TRUE(sorted_records(board.dir.read("KOV.dat")) == sorted_values(before));
    }
}

// What the import would read otherwise is marked in the file and changed as little as it can
// be; an empty last bulletin still comes back.
TEST(SavedRecords, LinesTheImportWouldMisreadComeBackAsCloseAsTheFormatAllows) {
    Board board;
    std::vector<FixtureBulletin> all;
    const std::vector<std::vector<std::string>> texts = {
        {";-) a comment to the import", "\\\\\\ a separator to the import", "a \x1A mark"},
        {"plain", "", "  indented"},
        {},
    };
    for (size_t i = 0; i < texts.size(); i++) {
        FixtureBulletin b = numbered_bulletin(kRecentBase + (long long)i, (int)i);
        b.lines = texts[i];
        b.indexed = false;  // no entry reaches it
        all.push_back(b);
    }
    all.push_back(numbered_bulletin(kRecentBase + 10, 10));
    kovtest::write_database(board.data(), board.index(), all);
    BulletinReader data;
    ASSERT_TRUE(bulletin_reader_open(&data, board.data().c_str()).ok());
    std::string name, error;
    std::vector<int64_t> offsets;
    for (size_t at = 0, i = 0; i < texts.size(); i++) {
        offsets.push_back((int64_t)at);
        at += kovtest::record_bytes(all[i]).size();
    }
    ASSERT_EQ(save_records(board.index().c_str(), &data, offsets, &name, &error), 1) << error;
    bulletin_reader_close(&data);
    EXPECT_EQ(name, board.dir.file(kSaved));
    std::string text = board.dir.read(kSaved);
    for (const char* line : {"\n\\\\\\Bulletin 0\n; by Sysop, at offset 0 of the data file\n"
                             " ;-) a comment to the import\n \\\\\\ a separator to the import\n"
                             "a ? mark\n\\\\\\Bulletin 1\n",
                             "\nplain\n\n  indented\n\\\\\\Bulletin 2\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.substr(text.size() - 3), "e\n\n") << "the empty last bulletin has one line";
    kovtest::Result import = board.run("kov_addp", {"-IKOV.unindexed.txt", "-Ccp437"});
    ASSERT_EQ(import.exit_code, 0) << import.out;
    EXPECT_EQ(board.bulletins().size(), 4u) << import.out;
}

// An earlier file, a symbolic link or anything else under a name is never written: the next
// free name is taken.
TEST(SavedRecords, NeverOverwritesAFileOrWritesThroughALink) {
    Board board;
    board.fill(0, kCount);
    board.dir.write(kSaved, "the sysop's own notes");
    board.dir.write("elsewhere", "outside the board's names");
    ASSERT_EQ(
        symlink(board.dir.file("elsewhere").c_str(), board.dir.file("KOV.unindexed.1.txt").c_str()),
        0);
    std::string idx = board.dir.read("KOV.idx");
    kHiddenLosses[0].damage(&idx);
    board.dir.write("KOV.idx", idx);
    kovtest::Result repair = board.run("kovchk", {"-R"});
    ASSERT_EQ(repair.exit_code, 0) << repair.out;
    EXPECT_NE(repair.out.find(" to " + board.dir.file("KOV.unindexed.2.txt") + ","),
              std::string::npos)
        << repair.out;
    EXPECT_EQ(board.dir.read(kSaved), "the sysop's own notes");
    EXPECT_EQ(board.dir.read("elsewhere"), "outside the board's names");
    struct stat st;
    ASSERT_EQ(lstat(board.dir.file("KOV.unindexed.2.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The journal of an import of another board, killed part-way: one that verifies but was
// made for no index of this board.
std::string another_boards_journal() {
    Board other;
    other.fill(0, 90);
    std::string news;
    for (int n = 1; n <= 300; n++) news += "\\\\\\News " + std::to_string(n) + "\nline\n";
    other.dir.write("news.txt", news);
    other.run("kov_addp", {"-Inews.txt"}, {"KOVTEST_CRASH_AT_TRANSFER=10"});
    EXPECT_TRUE(other.dir.exists("KOV.idx.jnl"));
    return other.dir.read("KOV.idx.jnl");
}

// A pack killed while copying, its work file then deleted: every -R used to say "run again"
// and every program refused.  Now -R sets the pack record aside, keeps the entries whose
// records the pack had copied, saves every other record and names what is lost.  The
// journal beside the record is judged against it, not against the data file the pack
// replaced; and whatever the journal is (the pack's own, another board's, one that does not
// verify), no kept entry names another bulletin's record.  A pack record that does not
// verify cannot say whether the pack had replaced the data file, so it is repaired the same
// way, whether its work file is still there or not.  The pack is one of the earlier kind, which
// repointed the index in place under its journal: its leftovers are still met on old boards.
TEST(SavedRecords, APackCutShortWhoseWorkFileIsGoneIsRepaired) {
    Board board;
    std::vector<FixtureBulletin> all;
    for (int i = 0; i < 300; i++) all.push_back(numbered_bulletin(kOldBase + 7 * i, i));
    for (int i = 0; i < 300; i += 3) all[(size_t)i].indexed = false;  // killed: the pack has work
    kovtest::write_database(board.data(), board.index(), all);
    Bulletins before = board.bulletins();
    board.save("template.");
    // Entries the pack had repointed when it was cut short (of the 200 it keeps).
    const int total = 200;
    const std::string foreign = another_boards_journal();
    struct Record {
        const char* name;
        bool garbled;    // the pack record does not verify
        bool work_kept;  // its work file is left where the pack put it
    };
    const Record records[] = {
        {"a record that verifies, its work file deleted", false, false},
        {"a record that does not verify, its work file deleted", true, false},
        {"a record that does not verify, its work file there", true, true},
    };
    enum Journal { kOwn, kForeign, kGarbled };
    for (const Record& record : records) {
        for (Journal journal : {kOwn, kForeign, kGarbled}) {
            for (int at : {total / 4, total / 2, total - 2}) {
                SCOPED_TRACE(std::string(record.name) +
                             ", cut after entries: " + std::to_string(at) + ", journal " +
                             (journal == kOwn       ? "its own"
                              : journal == kForeign ? "foreign"
                                                    : "garbled"));
                board.restore("template.");
                for (const char* f : {kSaved, "KOV.pak.damaged", "KOV.idx.jnl.damaged",
                                      "KOV.idx.jnl.foreign", "kov_dat.bak"})
                    unlink(board.dir.file(f).c_str());
                board.cut_short_old_kind_pack(at);
                ASSERT_TRUE(board.dir.exists("kov_dat.bak"));
                ASSERT_TRUE(board.dir.exists("KOV.pak"));
                std::string jnl = board.dir.read("KOV.idx.jnl");
                ASSERT_GT(jnl.size(), 16u);
                if (journal == kForeign) jnl = foreign;
                if (journal == kGarbled) jnl[9] ^= 0x5A;
                board.dir.write("KOV.idx.jnl", jnl);
                std::string pak = board.dir.read("KOV.pak");
                if (record.garbled) pak[9] ^= 0x5A;
                board.dir.write("KOV.pak", pak);
                if (!record.work_kept) unlink(board.dir.file("kov_dat.bak").c_str());
                // Every writer refuses it alike, changing nothing.
                std::string idx = board.dir.read("KOV.idx");
                kovtest::Result writer = board.run("kovdelp", {"-K30000"});
                EXPECT_EQ(writer.exit_code, 1) << writer.out;
                std::string why =
                    !record.garbled ? "old data file " + board.dir.file("kov_dat.bak") + " is gone"
                    : journal == kGarbled ? "the journal of the index does not verify"
                                          : "the pack record does not verify";
                EXPECT_NE(writer.out.find(why), std::string::npos) << writer.out;
                EXPECT_FALSE(board.dir.exists("KOV.idx.jnl.foreign"));
                EXPECT_EQ(board.dir.read("KOV.idx.jnl"), jnl);
                EXPECT_EQ(board.dir.read("KOV.idx"), idx);

                kovtest::Result repair = board.run("kovchk", {"-R"});
                ASSERT_EQ(repair.exit_code, 0) << repair.out;
                std::string said =
                    record.garbled
                        ? "A pack record lay beside the index's journal, so the pack may have "
                          "replaced the data file: only the entries that lie where the pack "
                          "puts their records were kept."
                        : "A pack was cut short and its old data file is gone, so it cannot be "
                          "undone: its record was set aside as " +
                              board.dir.file("KOV.pak.damaged");
                EXPECT_NE(repair.out.find(said), std::string::npos) << repair.out;
                EXPECT_TRUE(board.dir.read("KOV.pak.damaged") == pak);
                // Without a record to judge it by, the journal is judged against the data file
                // the pack replaced, and may be called another index's.
                const char* jnl_aside = record.garbled && board.dir.exists("KOV.idx.jnl.foreign")
                                            ? "KOV.idx.jnl.foreign"
                                            : "KOV.idx.jnl.damaged";
                EXPECT_TRUE(board.dir.read(jnl_aside) == jnl) << jnl_aside << "\n" << repair.out;
                EXPECT_FALSE(board.dir.exists("KOV.pak"));
                EXPECT_FALSE(board.dir.exists("KOV.idx.jnl"));
                EXPECT_EQ(board.dir.exists("kov_dat.bak"), record.work_kept);
                ASSERT_TRUE(board.sound());
                // Each kept entry still names its own bulletin; with the saved ones and those
                // named lost, every bulletin is accounted for.
                Bulletins after = board.bulletins();
                for (const auto& a : after) EXPECT_EQ(a.second, before.at(a.first)) << a.first;
                long long saved = count_before(repair.out, " bulletins that no entry reaches to");
                long long lost = count_before(
                    repair.out, record.garbled ? " bulletins have entries past the last record"
                                               : " bulletins the pack had not copied yet");
                EXPECT_EQ((long long)after.size() + saved + lost, (long long)before.size())
                    << repair.out;
                if (record.work_kept) unlink(board.dir.file("kov_dat.bak").c_str());
                kovtest::Result again = board.run("kovdelp", {"-P"});
                EXPECT_EQ(again.exit_code, 0) << again.out;
                EXPECT_EQ(board.run("kovchk", {}).exit_code, 0);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The same for a pack that writes its new index whole, killed at transfers across its walk
// with its work file then deleted: it had not renamed its new index into place, so the index
// under the name is the old one, untouched, over the pack's new data file.  The record goes
// aside, the new index's work file goes, the journal's mark of an earlier change stays, and the
// salvage keeps each entry only where the pack put its record.
TEST(SavedRecords, APackWritingItsIndexWholeCutShortWhoseWorkFileIsGoneIsRepaired) {
    Board board;
    std::vector<FixtureBulletin> all;
    for (int i = 0; i < 300; i++) all.push_back(numbered_bulletin(kOldBase + 7 * i, i));
    for (int i = 0; i < 300; i += 3) all[(size_t)i].indexed = false;
    kovtest::write_database(board.data(), board.index(), all);
    Bulletins before = board.bulletins();
    board.save("template.");
    std::string log = board.dir.file("transfers.log");
    ASSERT_EQ(board.run("kovdelp", {"-P"}, {"KOVTEST_TRANSFER_LOG=" + log}).exit_code, 0);
    int total = atoi(board.dir.read("transfers.log").c_str());
    ASSERT_GT(total, 4);
    for (int at : {total / 2, (3 * total) / 4, total - 1}) {  // the new data file made
        SCOPED_TRACE("killed at transfer " + std::to_string(at));
        board.restore("template.");
        for (const char* f : {kSaved, "KOV.pak.damaged", "KOV.idx.jnl.damaged"})
            unlink(board.dir.file(f).c_str());
        board.run("kovdelp", {"-P"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(at)});
        ASSERT_TRUE(board.dir.exists("KOV.idx.pack"));
        ASSERT_TRUE(board.dir.exists("KOV.pak"));
        unlink(board.dir.file("kov_dat.bak").c_str());
        const std::string idx = board.dir.read("KOV.idx");
        const std::string jnl = board.dir.read("KOV.idx.jnl");
        kovtest::Result writer = board.run("kovdelp", {"-K30000"});
        EXPECT_EQ(writer.exit_code, 1) << writer.out;
        EXPECT_NE(writer.out.find("old data file " + board.dir.file("kov_dat.bak") + " is gone"),
                  std::string::npos)
            << writer.out;
        EXPECT_EQ(board.dir.read("KOV.idx"), idx);

        kovtest::Result repair = board.run("kovchk", {"-R"});
        ASSERT_EQ(repair.exit_code, 0) << repair.out;
        EXPECT_NE(repair.out.find("its record was set aside as " +
                                  board.dir.file("KOV.pak.damaged") + ".  Kept:"),
                  std::string::npos)
            << repair.out;
        EXPECT_FALSE(board.dir.exists("KOV.pak"));
        EXPECT_FALSE(board.dir.exists("KOV.idx.pack"));
        EXPECT_FALSE(board.dir.exists("KOV.idx.jnl.damaged"));
        EXPECT_EQ(board.dir.read("KOV.idx.jnl"), jnl);
        ASSERT_TRUE(board.sound());
        Bulletins after = board.bulletins();
        for (const auto& a : after) EXPECT_EQ(a.second, before.at(a.first)) << a.first;
        long long saved = count_before(repair.out, " bulletins that no entry reaches to");
        long long lost = count_before(repair.out, " bulletins the pack had not copied yet");
        EXPECT_EQ((long long)after.size() + saved + lost, (long long)before.size()) << repair.out;
        EXPECT_EQ(board.run("kovdelp", {"-P"}).exit_code, 0);
        EXPECT_EQ(board.run("kovchk", {}).exit_code, 0);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace hostile

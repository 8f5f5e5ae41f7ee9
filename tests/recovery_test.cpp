// Recovery end to end, through the real programs (their test builds, which can be stopped at
// a chosen index transfer or write): whatever a dead writer left, the next program that takes
// the database lock brings the database back to its last committed state before it does
// anything else, or refuses with a sentence naming KOVCHK -R and changes nothing.  Every
// bulletin acknowledged before the crash is there once, byte for byte; nothing the crashed
// run had not acknowledged is left half done; and one database's leftovers are never
// another's business.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tests/hostile_support.h"
#include "tests/support/journal_oracle.h"

namespace hostile {
namespace {

constexpr int kKilled = 128 + SIGKILL;
constexpr int kRefusedExit = 1;

std::string news_text(int count, const std::string& title) {
    std::string text;
    for (int n = 1; n <= count; n++) {
        text += "\\\\\\" + title + " " + std::to_string(n) + "\n";
        for (int i = 0; i <= n % 3; i++) text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

// The bulletins an import of news_text(count) adds with the programs' clock pinned at kNow.
Bulletins news_bulletins(int count, const std::string& title) {
    Bulletins b;
    for (int n = 1; n <= count; n++) {
        FixtureBulletin f;
        f.key = kovtest::key_of(kNow + n);
        f.title = title + " " + std::to_string(n);
        f.author = "Sysop";
        for (int i = 0; i <= n % 3; i++) f.lines.push_back("line " + std::to_string(i));
        b[f.key] = kovtest::record_bytes(f);
    }
    return b;
}

Bulletins joined(Bulletins a, const Bulletins& b) {
    a.insert(b.begin(), b.end());
    return a;
}

int transfers_of(const Board& board, const std::string& program, std::vector<std::string> args) {
    std::string log = board.dir.file("transfers.log");
    EXPECT_EQ(board.run(program, std::move(args), {"KOVTEST_TRANSFER_LOG=" + log}).exit_code, 0);
    return atoi(board.dir.read("transfers.log").c_str());
}

// The next program of the sysop's day: an age deletion that finds nothing to delete.
void next_writer_runs(const Board& board, const std::string& prefix = "KOV") {
    kovtest::Result r = board.run("kovdelp", {"-D" + prefix, "-K30000"});
    ASSERT_EQ(r.exit_code, 0) << kovtest::visible(r.out);
}

::testing::AssertionResult sound_with_exactly(const Board& board, const Bulletins& want) {
    std::string why;
    if (!board.sound(&why)) return ::testing::AssertionFailure() << "not sound: " << why;
    if (board.dir.exists("KOV.pak")) return ::testing::AssertionFailure() << "pack record left";
    return holds_every_bulletin(want, board.bulletins(), {});
}

// A reader keeps the index open at its prompt; another node imports 3,000 bulletins, which
// grows the index far past its length when the reader opened it; the reader's kill dies at
// its first write.  The rollback undoes the kill only: the index keeps its new length.
TEST(Recovery, AKillCutShortAfterAnotherNodeGrewTheIndexLosesNothing) {
    Board board;
    Bulletins before = board.fill(0, 3);
    RunOptions opt = board.options({"-K", "-X+"});
    opt.mode = kovtest::Mode::Pty;
    opt.env = {"KOVTEST_CRASH_AT_WRITE=1"};
    Proc door;
    ASSERT_TRUE(door.start(board.dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_screen("[ENTER] for Next", kWaitMs));
    board.dir.write("news.txt", news_text(3000, "News"));
    kovtest::Result import = board.run("kov_addp", {"-Inews.txt"});
    ASSERT_EQ(import.exit_code, 0) << kovtest::visible(import.out.substr(import.out.size() - 300));
    door.send("k");
    ASSERT_TRUE(door.wait_screen("Sure", kWaitMs));
    door.send("y");
    ASSERT_EQ(door.wait_exit(kWaitMs), kKilled);
    ASSERT_TRUE(journal_present(board.index().c_str()));
    next_writer_runs(board);
    EXPECT_TRUE(sound_with_exactly(board, joined(before, news_bulletins(3000, "News"))));
}

// A reader at its prompt is the next to take the lock after an import died part-way: its next
// step rolls the import back (trading its shared hold for an exclusive one to do so) and reads
// on through the database as it was.
TEST(Recovery, AReaderRollsBackWhatADeadWriterLeftAndReadsOn) {
    Board board;
    Bulletins before = board.fill(0, 3);
    board.dir.write("news.txt", news_text(3000, "News"));
    RunOptions opt = board.options({"-K", "-X+}"});
    opt.mode = kovtest::Mode::Pty;
    Proc door;
    ASSERT_TRUE(door.start(board.dir.program("kovp"), opt));
    ASSERT_TRUE(door.wait_screen("[ENTER] for Next", kWaitMs));  // the oldest, Bulletin 0
    kovtest::Result cut = board.run("kov_addp", {"-Inews.txt"}, {"KOVTEST_CRASH_AT_TRANSFER=60"});
    ASSERT_EQ(cut.exit_code, kKilled);
    ASSERT_TRUE(journal_present(board.index().c_str()));
    door.send("\r");
    ASSERT_TRUE(door.wait_screen("Bulletin 1", kWaitMs)) << kovtest::visible(door.screen);
    EXPECT_FALSE(journal_present(board.index().c_str()));
    EXPECT_TRUE(sound_with_exactly(board, before));
    EXPECT_EQ(board.bulletins().size(), before.size());
    door.kill_now();
}

// A pack dies part-way; the next writer (a posting, an import) first undoes the pack whole,
// then does its own work on the database as it was.
TEST(Recovery, APackCutShortIsUndoneByTheNextPostingOrImport) {
    Board board;
    Bulletins before = board.fill(300, 300);
    board.save("template.");
    int total = transfers_of(board, "kovdelp", {"-P"});
    ASSERT_GT(total, 10);
    for (bool posting : {true, false}) {
        for (int n : {2, total / 3, (2 * total) / 3, total - 1}) {
            SCOPED_TRACE(
                (posting ? "posting after a pack cut at " : "import after a pack cut at ") +
                std::to_string(n));
            board.restore("template.");
            kovtest::Result cut =
                board.run("kovdelp", {"-P"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(n)});
            ASSERT_EQ(cut.exit_code, kKilled);
            Bulletins added;
            if (posting) {
                ASSERT_EQ(post_bulletin(board, {}).exit_code, 0);
                added[posted_bulletin().key] = kovtest::record_bytes(posted_bulletin());
            } else {
                board.dir.write("news.txt", news_text(5, "News"));
                ASSERT_EQ(board.run("kov_addp", {"-Inews.txt"}).exit_code, 0);
                added = news_bulletins(5, "News");
            }
            EXPECT_FALSE(board.dir.exists("kov_dat.bak"));
            EXPECT_TRUE(sound_with_exactly(board, joined(before, added)));
        }
    }
}

// A pack is undone while its new index is not in place, and finished once it is, whichever
// step it stopped at; a pack of the earlier kind (the index repointed under its journal) is
// undone by its journal, or finished when that was committed.  The next writer leaves the
// database as before the pack or as after it, with nothing of the pack left.
TEST(Recovery, APackIsUndoneBeforeItsRenameAndFinishedAfterIt) {
    Board board;
    std::vector<FixtureBulletin> all;
    for (int i = 0; i < 300; i++) all.push_back(numbered_bulletin(kOldBase + 7 * i, i));
    for (int i = 0; i < 300; i += 3) all[(size_t)i].indexed = false;  // killed: the pack has work
    kovtest::write_database(board.data(), board.index(), all);
    const Bulletins before = board.bulletins();
    board.save("template.");
    const std::string old_data = board.dir.read("KOV.dat");
    int total = transfers_of(board, "kovdelp", {"-P"});
    ASSERT_GT(total, 10);
    struct Case {
        const char* name;
        void (*leave)(Board& board, const std::string& old_data, int total);
        bool finished;  // else undone
    };
    const Case cases[] = {
        {"killed while repointing its new index",
         [](Board& b, const std::string&, int cut_total) {
             b.run("kovdelp", {"-P"},
                   {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(cut_total / 2)});
             ASSERT_TRUE(b.dir.exists("KOV.idx.pack"));
         },
         false},
        {"stopped between the rename and the work file's removal",
         [](Board& b, const std::string& old, int) {
             ASSERT_EQ(b.run("kovdelp", {"-P"}).exit_code, 0);
             b.write_pack_record("KOVPAK2", old);
             b.dir.write("kov_dat.bak", old);
         },
         true},
        {"an undo stopped after the old data file went back",
         [](Board& b, const std::string& old, int) { b.write_pack_record("KOVPAK2", old); }, false},
        {"of the earlier kind, cut short",
         [](Board& b, const std::string&, int) { b.cut_short_old_kind_pack(150); }, false},
        {"of the earlier kind, committed, its work file left",
         [](Board& b, const std::string& old, int) {
             ASSERT_EQ(b.run("kovdelp", {"-P"}).exit_code, 0);
             b.write_pack_record("KOVPAK1", old);
             b.dir.write("kov_dat.bak", old);
         },
         true},
    };
    board.restore("template.");
    ASSERT_EQ(board.run("kovdelp", {"-P"}).exit_code, 0);
    const std::string packed_data = board.dir.read("KOV.dat");
    const std::string packed_index = board.dir.read("KOV.idx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.restore("template.");
        c.leave(board, old_data, total);
        if (::testing::Test::HasFatalFailure()) return;
        next_writer_runs(board);
        EXPECT_TRUE(sound_with_exactly(board, before));
        EXPECT_EQ(board.bulletins().size(), before.size());
        EXPECT_TRUE(board.dir.read("KOV.dat") == (c.finished ? packed_data : old_data));
        EXPECT_TRUE(!c.finished || board.dir.read("KOV.idx") == packed_index);
        for (const char* left : {"kov_dat.bak", "KOV.idx.pack"})
            EXPECT_FALSE(board.dir.exists(left)) << left;
        EXPECT_FALSE(journal_present(board.index().c_str()));
    }
}

// Two databases in one directory: news's pack dies mid-way.  KOV's programs neither see nor
// touch news's work file; news's next writer undoes news's pack.
// A pack moves the data file only once its record is whole and synced, so a record cut short
// while it was being made (empty, zeros, a part of its magic) means that nothing moved: the
// next writer removes it and goes on, instead of refusing until kovchk -R.
TEST(Recovery, APackRecordThatWasNeverMadeWholeIsRemovedByTheNextWriter) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"zeros", std::string(40, '\0')},
        {"a part of its magic", "KOVP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Board board;
        Bulletins before = board.fill(0, 6);
        board.dir.write("KOV.pak", c.second);
        next_writer_runs(board);
        EXPECT_TRUE(sound_with_exactly(board, before));
    }
}

TEST(Recovery, AnotherDatabasesCutShortPackIsNoneOfThisOnesBusiness) {
    Board board;
    Bulletins kov = board.fill(0, 100);
    std::vector<FixtureBulletin> news;
    for (int i = 0; i < 300; i++) news.push_back(numbered_bulletin(kOldBase + i, i));
    kovtest::write_database(board.dir.file("news.dat"), board.dir.file("news.idx"), news);
    const std::string news_data = board.dir.read("news.dat");
    const std::string news_index = board.dir.read("news.idx");
    int total = transfers_of(board, "kovdelp", {"-Dnews", "-P"});
    board.dir.write("news.dat", news_data);
    board.dir.write("news.idx", news_index);
    kovtest::Result cut = board.run("kovdelp", {"-Dnews", "-P"},
                                    {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(total / 2)});
    ASSERT_EQ(cut.exit_code, kKilled);
    ASSERT_TRUE(board.dir.exists("kov_dat.bak"));
    const std::string work = board.dir.read("kov_dat.bak");
    next_writer_runs(board, "KOV");
    EXPECT_TRUE(board.dir.read("kov_dat.bak") == work);
    EXPECT_TRUE(sound_with_exactly(board, kov));
    next_writer_runs(board, "news");
    EXPECT_FALSE(board.dir.exists("kov_dat.bak"));
    EXPECT_FALSE(board.dir.exists("news.pak"));
    EXPECT_TRUE(board.dir.read("news.dat") == news_data);
    EXPECT_TRUE(board.dir.read("news.idx") == news_index);
}

// An import killed early had written only new nodes and the root: no bulletin of it may come
// back, since it never said "done!".
TEST(Recovery, AnImportCutShortEarlyLeavesNoneOfItsBulletins) {
    Board board;
    Bulletins before = board.fill(100, 100);
    board.save("template.");
    board.dir.write("news.txt", news_text(3000, "News"));
    int total = transfers_of(board, "kov_addp", {"-Inews.txt"});
    for (int n : {3, 50, total / 2}) {
        SCOPED_TRACE("import cut at transfer " + std::to_string(n));
        board.restore("template.");
        kovtest::Result cut = board.run("kov_addp", {"-Inews.txt"},
                                        {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(n)});
        ASSERT_EQ(cut.exit_code, kKilled);
        next_writer_runs(board);
        EXPECT_TRUE(sound_with_exactly(board, before));
        EXPECT_EQ(board.bulletins().size(), before.size());
    }
}

// The files a cut-short pack leaves and the database's own, as they are on the disk.
using Image = std::map<std::string, std::string>;

const char* const kPackFiles[] = {"KOV.dat",     "KOV.idx",     "KOV.pak",
                                  "KOV.idx.jnl", "kov_dat.bak", "KOV.idx.pack"};

Image image_of(const Board& board) {
    Image image;
    for (const char* f : kPackFiles) {
        if (board.dir.exists(f)) image[f] = board.dir.read(f);
    }
    return image;
}

void put_image(const Board& board, const Image& image) {
    for (const char* f : kPackFiles) unlink(board.dir.file(f).c_str());
    unlink(board.dir.file("KOV.lck").c_str());
    for (const auto& f : image) board.dir.write(f.first, f.second);
}

// A pack killed while copying: its record, its new index's work file and the old data file
// under the work name are all there.
Image cut_short_pack(Board& board) {
    board.save("template.");
    int total = transfers_of(board, "kovdelp", {"-P"});
    board.restore("template.");
    kovtest::Result cut =
        board.run("kovdelp", {"-P"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(total / 2)});
    EXPECT_EQ(cut.exit_code, kKilled);
    Image image = image_of(board);
    EXPECT_EQ(image.count("KOV.pak") + image.count("KOV.idx.pack") + image.count("kov_dat.bak"),
              3u);
    return image;
}

// A recovery file that cannot be looked at (EIO on a disk, ESTALE on a network share), at any
// of the next writer's looks at it: the writer either refuses and changes nothing, or, when
// the look it missed came after its recovery, the database is whole.  Either way a run after
// it finds every bulletin, and the old data file is never removed while the pack is undone.
TEST(Recovery, ALookAtARecoveryFileThatFailsLosesNoBulletin) {
    Board board;
    Bulletins before = board.fill(300, 300);
    const Image cut = cut_short_pack(board);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string log = board.dir.file("looks.log");
    for (const char* name : {"KOV.pak", "KOV.idx.pack", "kov_dat.bak", "KOV.dat"}) {
        put_image(board, cut);
        board.run("kovdelp", {"-K30000"},
                  {std::string("KOVTEST_LOOK_FAIL=") + name + ":0:5", "KOVTEST_LOOK_LOG=" + log});
        int looks = atoi(board.dir.read("looks.log").c_str());
        EXPECT_GT(looks, 0) << name;
        for (int error : {EIO, ESTALE}) {
            for (int n = 1; n <= looks; n++) {
                std::string how = std::string(name) + " look " + std::to_string(n) + " fails (" +
                                  strerror(error) + ")";
                SCOPED_TRACE(how);
                put_image(board, cut);
                kovtest::Result r = board.run("kovdelp", {"-K30000"},
                                              {std::string("KOVTEST_LOOK_FAIL=") + name + ":" +
                                               std::to_string(n) + ":" + std::to_string(error)});
                Image after = image_of(board);
                if (after == cut) {
                    EXPECT_EQ(r.exit_code, kRefusedExit) << kovtest::visible(r.out);
                    EXPECT_NE(r.out.find("Nothing was changed"), std::string::npos)
                        << kovtest::visible(r.out);
                } else {
                    EXPECT_TRUE(sound_with_exactly(board, before)) << kovtest::visible(r.out);
                    EXPECT_FALSE(board.dir.exists("kov_dat.bak"));
                    EXPECT_FALSE(board.dir.exists("KOV.idx.pack"));
                }
                next_writer_runs(board);
                EXPECT_TRUE(sound_with_exactly(board, before));
                EXPECT_EQ(board.bulletins().size(), before.size());
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// kovchk -R whose look at a recovery file or the index fails: when it cannot tell what was
// left, or what its copy step would copy, it makes no copy and changes nothing, and says so;
// when the look it missed came after its recovery, the database is whole, and nothing was
// undone or set aside without its copy.
TEST(Recovery, ARepairWhoseLookFailsMakesNoCopyAndChangesNothing) {
    Board board;
    Bulletins before = board.fill(300, 300);
    const Image cut = cut_short_pack(board);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string log = board.dir.file("looks.log");
    for (const char* name : {"KOV.pak", "KOV.idx.pack", "kov_dat.bak", "KOV.idx"}) {
        put_image(board, cut);
        board.run("kovchk", {"-R"},
                  {std::string("KOVTEST_LOOK_FAIL=") + name + ":0:5", "KOVTEST_LOOK_LOG=" + log});
        int looks = atoi(board.dir.read("looks.log").c_str());
        int refused = 0;
        for (int n = 1; n <= looks; n++) {
            SCOPED_TRACE(std::string(name) + " look " + std::to_string(n) + " fails");
            for (const char* copy :
                 {"KOV.idx.damaged", "KOV.idx.damaged.jnl", "KOV.idx.damaged.pak"})
                unlink(board.dir.file(copy).c_str());
            put_image(board, cut);
            kovtest::Result r = board.run(
                "kovchk", {"-R"},
                {std::string("KOVTEST_LOOK_FAIL=") + name + ":" + std::to_string(n) + ":5"});
            if (r.out.find("Repair refused: ") != std::string::npos) {
                refused++;
                EXPECT_NE(r.exit_code, 0);
                EXPECT_NE(r.out.find("cannot be told. Nothing was changed and no copy was made"),
                          std::string::npos)
                    << kovtest::visible(r.out);
                EXPECT_FALSE(board.dir.exists("KOV.idx.damaged"));
                EXPECT_TRUE(image_of(board) == cut);
            } else if (image_of(board) == cut) {
                EXPECT_NE(r.out.find("Nothing was changed"), std::string::npos)
                    << kovtest::visible(r.out);
            } else if (r.out.find("Repair failed: undoing the change that was cut short failed") !=
                       std::string::npos) {
                EXPECT_NE(r.out.find("Part of the undo may be done"), std::string::npos)
                    << kovtest::visible(r.out);
            } else {
                EXPECT_TRUE(sound_with_exactly(board, before)) << kovtest::visible(r.out);
                for (const char* copy : {"KOV.idx.damaged", "KOV.idx.damaged.pak"})
                    EXPECT_TRUE(board.dir.exists(copy)) << copy << "\n" << kovtest::visible(r.out);
            }
            next_writer_runs(board);
            EXPECT_TRUE(sound_with_exactly(board, before));
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(refused, 0) << name;
    }
}

// A hot journal left by an import killed part-way on `board`.
std::string hot_journal_of_an_import(Board& board, const std::string& title, int transfer) {
    board.dir.write("news.txt", news_text(400, title));
    kovtest::Result cut = board.run("kov_addp", {"-Inews.txt"},
                                    {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(transfer)});
    EXPECT_EQ(cut.exit_code, kKilled);
    EXPECT_TRUE(board.dir.exists("KOV.idx.jnl"));
    return board.dir.read("KOV.idx.jnl");
}

// A hot journal that verifies but was made for another index (another board's, or this
// board's own from after the backup now restored) is never rolled back: the next writer sets
// it aside as KOV.idx.jnl.foreign, says so, and goes on with the index as it is.  The same
// journal beside the files it was made for, copied elsewhere whole, is rolled back.
TEST(Recovery, AJournalMadeForAnotherIndexIsSetAsideNotRolledBack) {
    struct Case {
        const char* name;
        bool same_board;  // the journal is this board's own, from after its backup
        int transfer;     // where the import that left it was killed
    };
    const Case cases[] = {
        {"another board's import, cut early", false, 5},
        {"another board's import, cut late", false, 30},
        {"this board's own, beside an older backup", true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board other;
        other.fill(40, 40);
        Board board;
        Bulletins before = board.fill(c.same_board ? 40 : 0, c.same_board ? 40 : 90);
        board.save("backup.");
        Board& maker = c.same_board ? board : other;
        if (c.same_board) post_bulletin(board, {});
        const std::string journal = hot_journal_of_an_import(maker, "News", c.transfer);
        if (c.same_board) board.restore("backup.");
        board.dir.write("KOV.idx.jnl", journal);
        const std::string index = board.dir.read("KOV.idx");
        kovtest::Result r = board.run("kovdelp", {"-K30000"});
        EXPECT_EQ(r.exit_code, 0) << kovtest::visible(r.out);
        EXPECT_NE(r.out.find("was not made for the index"), std::string::npos)
            << kovtest::visible(r.out);
        EXPECT_FALSE(board.dir.exists("KOV.idx.jnl"));
        EXPECT_TRUE(board.dir.read("KOV.idx.jnl.foreign") == journal);
        EXPECT_TRUE(board.dir.read("KOV.idx") == index);
        EXPECT_TRUE(sound_with_exactly(board, before));
        EXPECT_EQ(board.bulletins().size(), before.size());
    }
}

TEST(Recovery, AJournalCopiedWithItsOwnBoardIsRolledBack) {
    Board board;
    Bulletins before = board.fill(40, 40);
    hot_journal_of_an_import(board, "News", 25);
    Board copy;
    for (const char* f : {"KOV.dat", "KOV.idx", "KOV.idx.jnl"})
        copy.dir.write(f, board.dir.read(f));
    next_writer_runs(copy);
    EXPECT_FALSE(copy.dir.exists("KOV.idx.jnl.foreign"));
    EXPECT_TRUE(sound_with_exactly(copy, before));
    EXPECT_EQ(copy.bulletins().size(), before.size());
}

// A journal that does not verify is not trusted by any program: each refuses, naming
// KOVCHK -R, and changes nothing.  Nor is a pack's work file that another file of the same size
// took the place of: the old data file is known by its contents, not by its size.
TEST(Recovery, AJournalOrWorkFileThatDoesNotVerifyIsRefusedByEveryWriter) {
    struct Case {
        const char* name;
        std::vector<uint8_t> journal;
        bool foreign_work_file;  // else the journal above is written over the index's
    };
    std::vector<uint8_t> old_format = {'K', 'O', 'V', 'J', 'N', 'L', '1', 0};
    journal_oracle::le(&old_format, 0, 8);
    const std::vector<Case> cases = {
        {"the earlier format, length 0", old_format, false},
        {"length 2^40", journal_oracle::header(7, 1ull << 40), false},
        {"a pack's work file of the same size that is not the old data file", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.fill(0, 250);
        if (c.foreign_work_file) {
            board.save("template.");
            int total = transfers_of(board, "kovdelp", {"-P"});
            board.restore("template.");
            kovtest::Result cut = board.run(
                "kovdelp", {"-P"}, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(total / 2)});
            ASSERT_EQ(cut.exit_code, kKilled);
            ASSERT_TRUE(board.dir.exists("kov_dat.bak"));
            board.dir.write("kov_dat.bak", std::string(board.dir.read("kov_dat.bak").size(), 'F'));
        } else {
            board.dir.write("KOV.idx.jnl", std::string(c.journal.begin(), c.journal.end()));
        }
        const std::string work = c.foreign_work_file ? board.dir.read("kov_dat.bak") : "";
        const std::string data = board.dir.read("KOV.dat");
        const std::string index = board.dir.read("KOV.idx");
        board.dir.write("news.txt", news_text(2, "News"));
        for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
                 {"kov_addp", "-Inews.txt"}, {"kovdelp", "-K1"}, {"kovdelp", "-P"}}) {
            kovtest::Result r =
                board.run(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
            EXPECT_EQ(r.exit_code, kRefusedExit) << run[0] << ": " << kovtest::visible(r.out);
            EXPECT_NE(r.out.find("needs repair"), std::string::npos) << kovtest::visible(r.out);
            EXPECT_NE(r.out.find("run KOVCHK -R"), std::string::npos);
            EXPECT_TRUE(board.dir.read("KOV.dat") == data);
            EXPECT_TRUE(board.dir.read("KOV.idx") == index);
            EXPECT_TRUE(board.dir.exists(c.foreign_work_file ? "KOV.idx.pack" : "KOV.idx.jnl"));
            if (c.foreign_work_file) {
                EXPECT_TRUE(board.dir.read("kov_dat.bak") == work);
            }
        }
    }
}

// A FIFO or a directory where a database file belongs is refused at once: nothing hangs.
TEST(Recovery, AFileThatIsNotRegularIsRefusedAtOnce) {
    struct Case {
        const char* file;
        bool fifo;  // else a directory
        std::vector<std::string> run;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"KOV.idx", true, {"kov_addp", "-Inews.txt"}, 1},
        {"KOV.idx", true, {"kovdelp", "-K1"}, 1},
        {"KOV.idx", true, {"kovdelp", "-P"}, 1},
        {"KOV.idx", false, {"kovdelp", "-K1"}, 1},
        {"KOV.idx", true, {"kovp", "-K", "-X+"}, 1},
        {"KOV.dat", true, {"kov_addp", "-Inews.txt"}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO, " : " directory, ") + c.run[0] + " " +
                     c.run[1]);
        Board board;
        board.dir.write("news.txt", news_text(2, "News"));
        std::string path = board.dir.file(c.file);
        ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
        RunOptions opt = board.options(std::vector<std::string>(c.run.begin() + 1, c.run.end()));
        if (c.run[0] == "kovp") opt.mode = kovtest::Mode::Pty;
        kovtest::Result r = kovtest::run(board.dir.program(c.run[0]), opt, kWaitMs);
        EXPECT_EQ(r.exit_code, c.exit_code) << kovtest::visible(r.out);
        if (c.fifo)
            unlink(path.c_str());
        else
            rmdir(path.c_str());
    }
}

}  // namespace
}  // namespace hostile

// kovchk end to end: the report of a sound database, each kind of damage in hand-broken
// files reported with exit code 1, a database that has no files, the command line, and
// that a check changes neither file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/layout.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"

namespace {

using kovtest::FixtureBulletin;
using kovtest::RunOptions;
using kovtest::TestDir;

// Builds small databases in a fresh directory, breaks chosen bytes by hand, runs the real kovchk
// on them and matches its exit code and report. Db holds the directory and the written files;
// patch, patch32 and read32 work on raw file offsets, and entry_at turns a node and an entry
// number into such an offset. That sum holds because bulletin gives each key ten digits, which
// makes every index entry 19 bytes long. Where a test shows that a check changes nothing, it reads
// both files after any damage and before the run, then compares them afterwards.
constexpr int kKeyEntrySize = 19;  // a 10-digit key and the 9 bytes around it
constexpr int32_t kFirstNode = kRootBlockSize;

// Keys lie 1000 apart: n = 5 gives 1700005000 and n = 1500 gives 1701500000. All have ten digits,
// so their order as text is their order as numbers. The fault lines expected below spell these
// keys out.
FixtureBulletin bulletin(int n) {
    FixtureBulletin b;
    b.key = std::to_string(1700000000LL + n * 1000LL);
    b.title = "Bulletin " + std::to_string(n);
    b.lines = {"first line of " + std::to_string(n), "second line"};
    return b;
}

// Numbers start at 1 while the vector starts at 0, so set[10] is bulletin 11 and entry 4 of a
// single-node index is bulletin 5.
std::vector<FixtureBulletin> bulletins(int count) {
    std::vector<FixtureBulletin> set;
    for (int n = 1; n <= count; n++) set.push_back(bulletin(n));
    return set;
}

// One database in its own directory. Each case that does damage makes a new Db, so no damage
// carries over to the next case.
struct Db {
    TestDir dir;
    kovtest::FixtureDatabase made;

    explicit Db(const std::vector<FixtureBulletin>& set, const std::string& prefix = "KOV") {
        made = kovtest::write_database(dir.file(prefix + ".dat"), dir.file(prefix + ".idx"), set);
    }
    kovtest::Result check(std::vector<std::string> args = {}) {
        RunOptions opt;
        opt.args = std::move(args);
        return kovtest::run(dir.program("kovchk"), opt);
    }
    // Rewrites bytes of a file in place.
    void patch(const std::string& name, size_t at, const std::string& bytes) {
        std::string file = dir.read(name);
        // The bytes must lie within the file, so a patch keeps the file's length. A failed
        // assertion leaves only this function and the calling test runs on, although it is marked
        // as failed.
        ASSERT_LE(at + bytes.size(), file.size());
        file.replace(at, bytes.size(), bytes);
        dir.write(name, file);
    }
    void patch32(const std::string& name, size_t at, int32_t value) {
        uint8_t b[4];
        put_le32(b, value);
        // The length of 4 is given because small values contain zero bytes, which would otherwise
        // end the string early.
        patch(name, at, std::string((const char*)b, 4));
    }
    // The caller must give an offset with four bytes of the file after it. The values read here
    // are file offsets of nodes or records, or kNoNode.
    int32_t read32(const std::string& name, size_t at) {
        std::string file = dir.read(name);
        return get_le32((const uint8_t*)file.data() + at);
    }
};

// Offset in the file of entry i of the node at `node`.
size_t entry_at(int32_t node, int i) {
    // A node is named by its own offset in the file, so the root is node 0. Entry 4 starts 4 * 19
    // = 76 bytes into the entry area, the number in the malformed entry's fault. With a key of
    // another length, the entries after it would not be found this way.
    return (size_t)node + kNodeEntriesOffset + (size_t)i * kKeyEntrySize;
}

// Counts that are no fault: the records a kill left and the underfull node beside "No fault
// found".  A plain report gives the counts and says once that none is a fault; -v says what
// each means, so that it must not read as damage to a sysop, and the plain report does not
// repeat that every night.
TEST(Kovchk, ASoundDatabaseGivesItsShapeAndExitCode0AndExplainsWhatIsNoFaultWithV) {
    std::vector<FixtureBulletin> set = bulletins(60);  // two leaves under the root, one
                                                       // of them below half full
    set[10].indexed = false;                           // left behind by a kill
    Db db(set);
    std::string idx = db.dir.read("KOV.idx"), dat = db.dir.read("KOV.dat");
    const std::string underfull_note =
        "1 underfull nodes: not a fault (a node that can neither merge nor borrow stays "
        "below half full)\n";
    const std::string records_note =
        "1 records of the data file have no index entry: bulletins killed or deleted since "
        "the last pack, the records of a change that was cut short, or bulletins whose "
        "entries a repair lost (it saved those to a file first).  Not a fault: no reader "
        "reaches them, and kovdelp -P removes them.\n";
    const std::string once = "None of these counts is a fault; kovchk -v says what each means.\n";
    // The plain run must have the short line and lack both long notes; with -v or -V it is the
    // other way round. Checking what is absent catches a report that prints both forms.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {{}, {"\n1 underfull nodes\n", once}, {underfull_note, records_note}},
        {{"-v"}, {underfull_note, records_note}, {once}},
        {{"-V"}, {underfull_note, records_note}, {once}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "plain" : c.args[0]);
        kovtest::Result r = db.check(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        std::vector<std::string> has = {
            "Checking database 'KOV'\n",
            "Height 2, 59 keys in 3 nodes, 0 free nodes kept for reuse, 0 leaked nodes\n",
            "Data file: 1 records no entry points at, 0 bytes of no whole record\n",
            "No fault found.\n"};
        has.insert(has.end(), c.has.begin(), c.has.end());
        for (const std::string& line : has)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        for (const std::string& line : c.lacks)
            EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // The files were read before the first of the three runs, so this covers all of them.
    EXPECT_EQ(db.dir.read("KOV.idx"), idx);
    EXPECT_EQ(db.dir.read("KOV.dat"), dat);
}

TEST(Kovchk, ASoundDatabaseWithNothingToExplainSaysNothingOfIt) {
    Db db(bulletins(3));
    kovtest::Result r = db.check();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The phrase matches the closing line of a plain report with counts, "None of these counts is
    // a fault", which must be left out when there is nothing to explain.
    EXPECT_EQ(r.out.find("is a fault"), std::string::npos) << r.out;
}

TEST(Kovchk, AnAppendCutShortAtTheEndIsNoFault) {
    Db db(bulletins(3));
    std::string dat = db.dir.read("KOV.dat");
    // The explicit length 2 keeps the zero byte in the string. With the 60 letters that makes the
    // 62 bytes the report must count.
    db.dir.write("KOV.dat", dat + std::string("\x02\x00", 2) + std::string(60, 'x'));
    kovtest::Result r = db.check({"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("0 records no entry points at, 62 bytes of no whole record"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("62 bytes of the data file belong to no whole record: an append that "
                         "was cut short.  Not a fault"),
              std::string::npos)
        << r.out;
}

// Each damage, made by hand in otherwise sound files, and the fault line it must give.
TEST(Kovchk, EachDamageIsAFaultWithExitCode1AndNothingIsChanged) {
    struct Case {
        const char* name;
        int count;  // bulletins in the database
        // The lambdas capture nothing, so they convert to a plain function pointer and work only
        // on the Db they are given.
        void (*damage)(Db&);
        const char* fault;
    };
    const Case cases[] = {
        {"keys out of order", 5,
         [](Db& db) {
             // Entries 0 and 1 trade keys. Both keys have the same length, so the entries stay
             // well formed and only the order is wrong.
             db.patch("KOV.idx", entry_at(0, 0) + kEntryKeyOffset, bulletin(2).key);
             db.patch("KOV.idx", entry_at(0, 1) + kEntryKeyOffset, bulletin(1).key);
         },
         "Fault 6 key 1700001000 does not ascend after 1700002000"},
        {"a node overfull", 5,
         [](Db& db) {
             uint8_t used[2];
             // The entry area holds 1014 bytes, so 1015 is the smallest count that is too large.
             put_le16(used, kEntryAreaSize + 1);
             db.patch("KOV.idx", kNodeUsedOffset, std::string((const char*)used, 2));
         },
         "Fault 4 node 0: used 1015 outside 0..1014"},
        {"a key running into the next entry", 5,
         [](Db& db) { db.patch("KOV.idx", entry_at(0, 4) + kEntryKeyOffset + 10, "x"); },
         "Fault 4 node 0: entry at 76 malformed"},
        {"a node reachable twice", 60,
         [](Db& db) {
             // The first child of the root is replaced by the child of its entry 0, so two
             // pointers lead to the same leaf.
             db.patch32("KOV.idx", kNodeLeftChildOffset, db.read32("KOV.idx", entry_at(0, 0)));
         },
         "reached twice"},
        {"a leaf one level too deep", 60,
         [](Db& db) {
             uint8_t h[2];
             // The tree keeps its two levels and only the recorded height changes to 3, so the
             // leaves no longer lie at the depth it calls for.
             put_le16(h, 3);
             db.patch("KOV.idx", kHeightOffset, std::string((const char*)h, 2));
         },
         "Fault 7 leaf"},
        {"an entry whose record is missing", 5,
         [](Db& db) {
             // The size of the data file is the offset just past its last byte, so not even a
             // header can be read there.
             db.patch32("KOV.idx", entry_at(0, 4) + kEntryDataOffset,
                        (int32_t)db.dir.read("KOV.dat").size());
         },
         "Fault 12 key 1700005000: no whole header"},
        {"an entry whose record is cut short", 5,
         [](Db& db) {
             std::string dat = db.dir.read("KOV.dat");
             // The record of bulletin 5 ends the file. Losing 5 bytes cuts into its second line
             // and leaves the header and first line whole.
             db.dir.write("KOV.dat", dat.substr(0, dat.size() - 5));
         },
         "Fault 12 key 1700005000: line 2 of 2 missing"},
        {"two entries on one record", 5,
         [](Db& db) {
             // Bulletin 4's entry takes the record offset of bulletin 3's, so the fault names keys
             // 1700003000 and 1700004000.
             db.patch32("KOV.idx", entry_at(0, 3) + kEntryDataOffset,
                        db.read32("KOV.idx", entry_at(0, 2) + kEntryDataOffset));
         },
         "Fault 13 the records of keys 1700003000 and 1700004000 overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db db(bulletins(c.count));
        c.damage(db);
        // Read after the damage, so the comparison below tests what kovchk did and not what the
        // case did.
        std::string idx = db.dir.read("KOV.idx"), dat = db.dir.read("KOV.dat");
        kovtest::Result r = db.check();
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.fault), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" found.\n"), std::string::npos) << r.out;
        EXPECT_EQ(db.dir.read("KOV.idx"), idx);
        EXPECT_EQ(db.dir.read("KOV.dat"), dat);
    }
}

// A cycle and unequal leaf depths need a node between the root and the leaves: three levels.
TEST(Kovchk, ACycleAndLeavesAtTwoDepthsInADeepTree) {
    struct Case {
        const char* name;
        bool cycle;  // else the root's first child is replaced by its own first child
    };
    for (const Case& c : {Case{"cycle", true}, Case{"unequal depths", false}}) {
        SCOPED_TRACE(c.name);
        Db db(bulletins(1500));
        int32_t inner = db.read32("KOV.idx", kNodeLeftChildOffset);
        int32_t leaf = db.read32("KOV.idx", (size_t)inner + kNodeLeftChildOffset);
        // These two assertions make sure that the tree has three levels along its first children:
        // the root's child has a child, and that one has none. With another shape the patches
        // below would make different faults.
        ASSERT_NE(leaf, kNoNode);
        ASSERT_EQ(db.read32("KOV.idx", (size_t)leaf + kNodeLeftChildOffset), kNoNode);
        std::string want;
        if (c.cycle) {
            // The inner node becomes its own first child, so a walk that did not remember visited
            // nodes would never end.
            db.patch32("KOV.idx", (size_t)inner + kNodeLeftChildOffset, inner);
            want = "Fault 8 node " + std::to_string(inner) + " reached twice";
        } else {
            // The root now points straight at a leaf, which puts it at depth 2 while the recorded
            // height is still 3.
            db.patch32("KOV.idx", kNodeLeftChildOffset, leaf);
            want = "Fault 7 leaf " + std::to_string(leaf) + " at depth 2, height 3";
        }
        kovtest::Result r = db.check();
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
}

TEST(Kovchk, MissingFiles) {
    TestDir dir;
    kovtest::Result r = kovtest::run(dir.program("kovchk"), RunOptions());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("The database holds no files: nothing to check."), std::string::npos)
        << r.out;
    // Having neither file is an empty database and exit code 0, but a data file alone is a fault,
    // even with no bytes in it.
    dir.write("KOV.dat", "");
    r = kovtest::run(dir.program("kovchk"), RunOptions());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Fault: the index file " + dir.file("KOV.idx") + " is missing."),
              std::string::npos)
        << r.out;
}

// Every option the program takes is on the usage screen.
constexpr char kUsage[] =
    "Usage: KOVCHK -Dfilename -R -V -Lpath -Nname\n\n"
    "      -d ,where filename is the prefix for the bulletin\n"
    "          database, if not given it defaults to 'KOV'.\n"
    "      -r ,repairs the database: see the manual page.\n"
    "      -v ,says what each count that is no fault means.\n"
    "      -l ,where path is the last-read file kov.ctl names.\n"
    "      -n ,where name is the caller whose place is forgotten\n"
    "          (-N* forgets every caller's).\n"
    "      -h ,--help: this screen.  --version: the version.\n\n";

// A FIFO under the index's name would hold a reader for ever: it is reported at once, and -R
// refuses it.
TEST(Kovchk, AnIndexThatIsNoRegularFileIsAFault) {
    Db db(bulletins(2));
    // The index must go first, since mkfifo fails on a name that exists.
    unlink(db.dir.file("KOV.idx").c_str());
    ASSERT_EQ(mkfifo(db.dir.file("KOV.idx").c_str(), 0600), 0);
    kovtest::Result r = db.check();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Fault: " + db.dir.file("KOV.idx") + " is not a regular file.\n"),
              std::string::npos)
        << r.out;
    r = db.check({"-R"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Repair failed: " + db.dir.file("KOV.idx") + " is not a regular file.\n"),
              std::string::npos)
        << r.out;
}

TEST(Kovchk, CommandLine) {
    Db db(bulletins(2), "NEWS");
    kovtest::Result r = db.check({"-dNEWS"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Checking database 'NEWS'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Height 1, 2 keys"), std::string::npos) << r.out;
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"-X"}, "Error: Unknown option '-X'\n"},
        {{"NEWS"}, "Error: All command line options must be prefixed by a '-'.\n"},
        {{"-D../NEWS"}, "Error: The database prefix '../NEWS' must be a plain name, not a path."},
    };
    for (const Case& c : cases) {
        r = db.check(c.args);
        // A usage error gives 255, which a calling script can tell from the 1 of a database with
        // faults.
        EXPECT_EQ(r.exit_code, 255) << r.out;
        EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
    }
    for (const char* help : {"-h", "-H", "--help"}) {
        // Help comes after -R here and still wins: exit code 0, and neither a check nor an error
        // is reported.
        r = db.check({"-R", help});
        EXPECT_EQ(r.exit_code, 0) << help << "\n" << r.out;
        EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Checking"), std::string::npos) << r.out;
    }
    r = db.check({"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The whole output is compared, so nothing may be printed beside the version.
    EXPECT_EQ(r.out, "kovchk 1.0\n");
}

}  // namespace

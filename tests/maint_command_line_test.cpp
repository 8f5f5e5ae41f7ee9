// kovdelp's command line through the real program: the usage screen and its
// errors, the banner, option letters in either case, the prefix and the
// program's own directory as the place of the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"

namespace {

using kovtest::FixtureBulletin;
using kovtest::RunOptions;
using kovtest::TestDir;

// Expected output is compared whole against this text, so the leading newline and the closing
// blank line count as much as the words.
const std::string kBanner = "\nKOVDel v0.05a.OS/2 - KOV Database Maintanence Utility\n\n";

// Builds the complete output of a refused command line: banner, the one error, then the fixed
// help. Comparing against all of it also shows that nothing else was printed, such as a line about
// a deletion.
std::string usage_screen(const std::string& message) {
    return kBanner + "Error: " + message +
           "\n\n"
           "Usage: KOVdelP -Dfilename -Kn -P\n\n"
           "      -d ,where filename is the prefix for the bulletin\n"
           "          database, if not given it defaults to 'KOV'\n"
           "      -k ,deletes bulletins older than n days from the KOV index file.\n"
           "          No defaults.\n\n"
           "      -p ,Instructs KOVdel to Pack the data files.\n\n"
           "      -h ,--help shows this screen; --version the version.\n\n";
}

// Runs the kovdelp found in the test's own directory, at a fixed time, so the age of a bulletin in
// days is the same on each run. An empty cwd leaves that option at the empty string.
kovtest::Result run_kovdelp(const TestDir& dir, const std::vector<std::string>& args,
                            const std::string& cwd = "") {
    RunOptions opt;
    opt.args = args;
    opt.cwd = cwd;
    opt.fake_time = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
    opt.clock_speed = 0;
    return kovtest::run(dir.program("kovdelp"), opt);
}

// A database of one old bulletin (2001) under the given prefix.
void make_database(const TestDir& dir, const std::string& prefix) {
    // The key is the bulletin's time in seconds. Against the clock of run_kovdelp it is 700000000
    // seconds old, about 8101 days, so -K30 deletes it and -K9000 keeps it.
    kovtest::write_database(dir.file(prefix + ".dat"), dir.file(prefix + ".idx"),
                            {FixtureBulletin{"1000000000", {"old"}}});
}

struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

// Some cases put a valid option before or after the bad one. With -K1 before -Zebra9 the old
// bulletin would be deleted if options were carried out as they are read, so the unchanged files
// show that the whole line is checked first.
TEST(MaintCommandLine, ErrorsShowTheUsageScreenAndTouchNothing) {
    const std::vector<UsageCase> cases = {
        {{}, "Missing command line options!"},
        {{"5"}, "All command line options must be prefixed by a '-'."},
        {{"-P", "K7"}, "All command line options must be prefixed by a '-'."},
        {{""}, "All command line options must be prefixed by a '-'."},
        {{"-Q"}, "Unknown option '-Q'"},
        {{"-K1", "-Zebra9"}, "Unknown option '-Zebra9'"},
        {{"-"}, "Unknown option '-'"},
        {{"-D../KOV", "-P"}, "The database prefix '../KOV' must be a plain name, not a path."},
        {{"-Dsub\\KOV", "-K0"}, "The database prefix 'sub\\KOV' must be a plain name, not a path."},
        {{"-K99999"}, "Number of days out of range in option '-K99999'"},
        {{"-K-40000", "-P"}, "Number of days out of range in option '-K-40000'"},
    };
    for (const UsageCase& c : cases) {
        TestDir dir;
        make_database(dir, "KOV");
        std::string data = dir.read("KOV.dat");
        std::string index = dir.read("KOV.idx");
        kovtest::Result r = run_kovdelp(dir, c.args);
        // The first case has no arguments, and args[0] of an empty vector is undefined.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, 255) << label;
        EXPECT_EQ(r.out, usage_screen(c.message)) << kovtest::visible(r.out);
        EXPECT_EQ(dir.read("KOV.dat"), data) << label;
        EXPECT_EQ(dir.read("KOV.idx"), index) << label;
    }
}

// There is no news database here, so the run must neither create news.idx nor fall back to the KOV
// files.
TEST(MaintCommandLine, PrefixAloneShowsTheBannerOnly) {
    TestDir dir;
    make_database(dir, "KOV");
    std::string index = dir.read("KOV.idx");
    kovtest::Result r = run_kovdelp(dir, {"-Dnews"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(dir.read("KOV.idx"), index);
    EXPECT_FALSE(dir.exists("news.idx"));
}

TEST(MaintCommandLine, LettersInEitherCaseAndTheLaterValueCounts) {
    struct Case {
        std::vector<std::string> args;
        bool deletes;
    };
    // The deletes flag speaks of news alone. In the last case the bare -D sends the deletion to
    // KOV, so news must keep its bulletin.
    const std::vector<Case> cases = {
        {{"-dnews", "-k30"}, true},
        {{"-Dnews", "-K9000", "-K30"}, true},
        {{"-Dnews", "-K30", "-K9000"}, false},
        {{"-Dother", "-dnews", "-K30"}, true},
        {{"-Dnews", "-K"}, true},  // no digits: 0 days
        {{"-Dnews", "-K \t30"}, true},
        {{"-Dnews", "-D", "-K30"}, false},  // -D alone gives KOV back
    };
    for (const Case& c : cases) {
        TestDir dir;
        make_database(dir, "news");
        make_database(dir, "KOV");
        kovtest::Result r = run_kovdelp(dir, c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args.back();
        // Each database starts with one bulletin, so an empty index means it was deleted.
        bool news_deleted = kovtest::read_index(dir.file("news.idx")).empty();
        EXPECT_EQ(news_deleted, c.deletes) << c.args.back() << "\n" << kovtest::visible(r.out);
    }
}

TEST(MaintCommandLine, DatabaseIsFoundBesideTheProgramNotInTheCurrentDirectory) {
    TestDir dir;
    TestDir elsewhere;
    make_database(dir, "KOV");
    make_database(elsewhere, "KOV");
    // The word -pack is accepted as -P: once -K1 has emptied the index, the pack leaves a data
    // file of zero bytes.
    kovtest::Result r = run_kovdelp(dir, {"-K1", "-pack"}, elsewhere.path);
    EXPECT_EQ(r.exit_code, 0) << kovtest::visible(r.out);
    EXPECT_TRUE(kovtest::read_index(dir.file("KOV.idx")).empty());
    EXPECT_EQ(dir.read("KOV.dat"), "");
    EXPECT_EQ(kovtest::read_index(elsewhere.file("KOV.idx")).size(), 1u);
    EXPECT_FALSE(elsewhere.exists("kov_dat.bak"));
}

// Started through PATH, the program is handed no directory with its name.
TEST(MaintCommandLine, ProgramStartedByBareNameStillFindsItsOwnDirectory) {
    TestDir dir;
    TestDir elsewhere;
    make_database(dir, "KOV");
    make_database(elsewhere, "KOV");
    RunOptions opt;
    // PATH holds only the test directory, so the shell can find kovdelp nowhere else, and exec
    // makes the exit code that of kovdelp itself. No fake time is set, but a bulletin of 2001 is
    // more than a day old by any present clock.
    opt.args = {"-c", "PATH='" + dir.path + "' exec kovdelp -K1"};
    opt.cwd = elsewhere.path;
    kovtest::Result r = kovtest::run("/bin/sh", opt);
    EXPECT_EQ(r.exit_code, 0) << kovtest::visible(r.out);
    EXPECT_TRUE(kovtest::read_index(dir.file("KOV.idx")).empty());
    EXPECT_EQ(kovtest::read_index(elsewhere.file("KOV.idx")).size(), 1u);
}

}  // namespace

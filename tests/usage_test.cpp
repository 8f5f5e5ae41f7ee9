// --help, -h and --version in every program: the usage screen without an error line, or the
// version, and exit code 0, before any file is looked at (the scratch directory holds no
// kov.ctl and no database); and each usage screen names every option the program takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

struct Program {
    const char* name;
    const char* version;
    std::vector<std::string> options;  // as the usage screen names them
};

const Program kPrograms[] = {
    {"kovp",
     "0.05a",
     {"-d ,", "-p ,", "-b ,", "-k ,", "-t ,", "-x ,", "-f ,", "-# ,", "-n ,", "-h ,"}},
    {"kov_addp", "0.05a", {"-d ,", "-i ,", "-c ,", "-h ,"}},
    {"kovdelp", "0.05a", {"-d ,", "-k ,", "-p ,", "-h ,"}},
    {"kovchk", "1.0", {"-d ,", "-r ,", "-v ,", "-l ,", "-n ,", "-h ,"}},
    {"kovhost",
     "0.05a",
     {"-p, --port", "-n, --name", "-c, --colour", "-C, --no-colour", "-l, --lines", "-m, --minutes",
      "-t, --node", "-k, --door", "-r, --record-dir", "-f, --fd", "-1, --once", "-q, --quiet",
      "-s, --sysop-keys", "-h, --help", "--version"}},
};

kovtest::Result run(const kovtest::TestDir& dir, const char* program,
                    std::vector<std::string> args) {
    kovtest::RunOptions opt;
    opt.args = std::move(args);
    opt.cwd = dir.path;
    return kovtest::run(dir.program(program), opt);
}

TEST(Usage, HelpShowsTheUsageScreenAndEndsWithZero) {
    kovtest::TestDir dir;
    for (const Program& p : kPrograms) {
        for (const char* ask : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.name) + " " + ask);
            // Another option before it changes nothing.
            kovtest::Result r = run(dir, p.name, {"-Dother", ask});
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("nknown option"), std::string::npos) << r.out;
            for (const std::string& option : p.options) {
                EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
            }
        }
    }
}

TEST(Usage, VersionPrintsTheProgramAndItsVersion) {
    kovtest::TestDir dir;
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        kovtest::Result r = run(dir, p.name, {"--version"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, std::string(p.name) + " " + p.version + "\n");
    }
}

// The door's screen names the new sign of -X on a board that keeps last-read places, also
// for an error in the options, which comes before kov.ctl is read; never on another board.
TEST(Usage, TheDoorNamesTheNewSignOnALastReadBoardWhateverTheError) {
    const std::string lines =
        "          -X+N or -X-N lists only the bulletins new to the caller:\n"
        "          not yet read in full and not their own, oldest first.\n\n";
    struct Case {
        const char* control;
        std::vector<std::string> args;
        bool named;
    } cases[] = {
        {"sysop S\nlastread\n", {"-X+Q"}, true},
        {"sysop S\n  LastRead  callers.lrd\n", {"-X"}, true},
        {"sysop S\nlastread\n", {}, true},
        {"sysop S\nlastread\n", {"-Z"}, true},
        {"sysop S\n", {"-X+Q"}, false},
        {"sysop S\n;lastread\nlastreading\n", {"-X+Q"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + (c.args.empty() ? "" : c.args[0]));
        kovtest::TestDir dir;
        dir.write("kov.ctl", c.control);
        kovtest::Result r = run(dir, "kovp", c.args);
        EXPECT_EQ(r.exit_code, 255) << r.out;
        EXPECT_EQ(r.out.find(lines) != std::string::npos, c.named) << r.out;
    }
}

}  // namespace

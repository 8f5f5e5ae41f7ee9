// The newcomer's demo board (demo/run) and the install layout: what a sysop
// gets from the README's run command and from cmake --install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/harness.h"

namespace {

using kovtest::TestDir;

// The build passes both paths in as macros, so the tests find demo/run, setup and the programs
// from any working directory.
const std::string kSourceDir = KOV_SOURCE_DIR;
const std::string kBuildDir = KOV_BUILD_DIR;

// Runs demo/run on the given board directory, quitting the door at once.
kovtest::Result run_demo(const TestDir& dir) {
    kovtest::RunOptions opt;
    // The board directory is named but not created here: the first call in a scratch directory has
    // demo/run make it, and a second call finds it already there.
    opt.args = {kBuildDir, dir.file("board")};
    opt.cwd = dir.path;
    opt.stdin_data = "q";
    return kovtest::run(kSourceDir + "/demo/run", opt);
}

// A missing file and an empty one both give an empty string. The setup test counts on this: when
// nothing is to be installed, no call log is ever written, and it compares equal to "".
std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// Checks the owner's execute bit, following links. A missing file is simply not executable, so
// this also serves to ask whether an optional program was built.
bool executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

TEST(DemoBoard, StartsTheLocalDoorOnTheSamplesAndImportsThemOnce) {
    TestDir dir;
    kovtest::Result first = run_demo(dir);
    ASSERT_EQ(first.exit_code, 0) << first.out;
    // The search starts at the bracket after the hot key, so the match does not depend on how the
    // key letter itself is coloured.
    EXPECT_NE(first.out.find("]ead bulletins"), std::string::npos) << "the door's main menu";
    EXPECT_NE(first.out.find("\033[0;1;32;40mKOV"), std::string::npos) << "colour in local mode";
    for (const char* file : {"kovp", "kov_addp", "kovdelp"})
        EXPECT_TRUE(executable(dir.file("board/") + file)) << file;
    // The control file and the two display files must be byte for byte copies of the ones in
    // demo/.
    for (const char* file : {"kov.ctl", "kov_no.bbs", "kov_no.gbs"})
        EXPECT_EQ(dir.read(std::string("board/") + file), read_file(kSourceDir + "/demo/" + file))
            << file;
    std::string data = dir.read("board/KOV.dat");
    // read() also gives an empty string for a missing file, so this stops the test in both cases
    // before the text is searched.
    ASSERT_FALSE(data.empty()) << "the samples are imported on the first run";
    EXPECT_NE(data.find("Welcome to the KOV bulletin door"), std::string::npos);
    EXPECT_FALSE(dir.exists("board/.import")) << "no staging left behind";

    kovtest::Result second = run_demo(dir);
    ASSERT_EQ(second.exit_code, 0) << second.out;
    // The whole file is compared, so a second import would show as added or changed bytes, and so
    // would a visit that only quits but still writes.
    EXPECT_EQ(dir.read("board/KOV.dat"), data) << "a second run must not import again";
}

TEST(DemoBoard, SampleBulletinsAllGoIn) {
    TestDir dir;
    ASSERT_EQ(run_demo(dir).exit_code, 0);
    std::string data = dir.read("board/KOV.dat");
    std::string samples = read_file(kSourceDir + "/demo/sample_bulletins.txt");
    int titles = 0;
    // A title line starts with three backslashes. The pattern is a line feed and those three, 4
    // bytes, so the title begins at at + 4 and runs to the next line feed. With a match at 10, it
    // starts at 14.
    for (size_t at = samples.find("\n\\\\\\"); at != std::string::npos;
         at = samples.find("\n\\\\\\", at + 1)) {
        size_t start = at + 4;
        std::string title = samples.substr(start, samples.find('\n', start) - start);
        EXPECT_NE(data.find(title), std::string::npos) << title;
        ++titles;
    }
    // Without a lower bound the loop would pass when it found no titles at all.
    EXPECT_GE(titles, 4) << "a handful of samples";
}

TEST(DemoBoard, MissingProgramsAskForABuild) {
    TestDir dir;
    kovtest::RunOptions opt;
    // The first directory is never created, so demo/run finds no programs in it. It must say how
    // to build them and stop before it makes the board.
    opt.args = {dir.file("nobuild"), dir.file("board")};
    opt.cwd = dir.path;
    kovtest::Result r = kovtest::run(kSourceDir + "/demo/run", opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("cmake --build"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("board"));
}

TEST(Install, PutsProgramsSampleFilesAndManualsUnderThePrefix) {
    TestDir dir;
    kovtest::RunOptions opt;
    opt.args = {"--install", kBuildDir, "--prefix", dir.file("prefix")};
    opt.cwd = dir.path;
    // Copying the whole install gets a longer limit than the default one. The prefix lies in the
    // scratch directory, so nothing on the machine is touched.
    kovtest::Result r = kovtest::run(KOV_CMAKE_COMMAND, opt, 60000);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (const char* program : {"kovp", "kov_addp", "kovdelp", "kovhost"})
        EXPECT_TRUE(executable(dir.file("prefix/bin/") + program)) << program;
    for (const char* file : {"kov.ctl", "kov_no.bbs", "kov_no.gbs", "sample_bulletins.txt"})
        EXPECT_TRUE(dir.exists(std::string("prefix/share/kov/") + file)) << file;
    for (const char* page : {"kovp.1", "kov_addp.1", "kovdelp.1", "kovhost.1"})
        EXPECT_TRUE(dir.exists(std::string("prefix/share/man/man1/") + page)) << page;
    // The checker is built only in some configurations, so its program and its manual page must be
    // installed exactly when it exists in the build directory.
    bool has_checker = executable(kBuildDir + "/bin/kovchk");
    EXPECT_EQ(executable(dir.file("prefix/bin/kovchk")), has_checker);
    EXPECT_EQ(dir.exists("prefix/share/man/man1/kovchk.1"), has_checker);
}

// ./setup on a machine that lacks packages: stand-ins for dpkg-query, apt-get, sudo and id
// record what it asks.  Only what is missing is installed, through sudo when not root, and
// each set holds the one before it.
TEST(Setup, InstallsOnlyWhatTheChosenSetLacks) {
    struct Case {
        const char* name;
        const char* set;
        const char* installed;  // packages the stand-in dpkg-query reports installed
        const char* uid;
        std::string calls;  // what reached apt-get, one call a line
    };
    // The full set in the order setup names it. The same order shows in the expected calls, and
    // the last check compares it with what --list prints.
    const std::string all =
        "cmake g++ make libgtest-dev telnet tmux clang libclang-rt-14-dev clang-format pkg-config "
        "libsqlite3-dev liblmdb-dev dpkg-dev";
    // In the third case the test set has six packages and four are reported installed, so the
    // install line must name just libgtest-dev and telnet, in the set's order.
    const Case cases[] = {
        {"nothing missing", "test", "cmake g++ make libgtest-dev telnet tmux", "1000", ""},
        {"a base system, the run set", "run", "", "1000",
         "sudo apt-get update -qq\nsudo apt-get install -y -qq cmake g++ make\n"},
        {"the test set lacks GoogleTest and telnet", "test", "cmake g++ make tmux", "1000",
         "sudo apt-get update -qq\nsudo apt-get install -y -qq libgtest-dev telnet\n"},
        {"as root, no sudo", "ci", "cmake g++ make libgtest-dev telnet tmux", "0",
         "apt-get update -qq\napt-get install -y -qq clang libclang-rt-14-dev clang-format "
         "pkg-config "
         "libsqlite3-dev liblmdb-dev dpkg-dev\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        mkdir(dir.file("bin").c_str(), 0755);
        auto stand_in = [&](const char* name, const std::string& body) {
            dir.write(std::string("bin/") + name, "#!/bin/sh\n" + body);
            chmod(dir.file(std::string("bin/") + name).c_str(), 0755);
        };
        stand_in("dpkg-query",
                 "for p in " + std::string(c.installed) +
                     "; do [ \"$p\" = \"$3\" ] && printf 'install ok installed' && exit 0; done\n"
                     "exit 1\n");
        stand_in("apt-get", "echo \"${SUDOED:-}apt-get $*\" >> " + dir.file("calls") + "\n");
        stand_in("sudo", "[ \"$1\" = env ] && shift && shift; SUDOED='sudo ' exec \"$@\"\n");
        stand_in("id", std::string("echo ") + c.uid + "\n");
        kovtest::RunOptions opt;
        opt.args = {c.set};
        opt.env = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin"};
        kovtest::Result r = kovtest::run(kSourceDir + "/setup", opt);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(read_file(dir.file("calls")), c.calls) << r.out;
    }
    kovtest::RunOptions opt;
    opt.args = {"--list", "ci"};
    kovtest::Result r = kovtest::run(kSourceDir + "/setup", opt);
    EXPECT_EQ(r.out, all + "\n");
}

}  // namespace

// Where kov_addp looks for its database and kov.ctl: the directory of its own file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "import/import.h"

namespace {

TEST(ImportNames, ProgramDirectoryFromItsPath) {
    EXPECT_EQ(program_directory("/opt/bbs/kov/kov_addp"), "/opt/bbs/kov/");
    EXPECT_EQ(program_directory("./kov_addp"), "./");
    EXPECT_EQ(program_directory("/kov_addp"), "/");
}

// Started through PATH the name has no directory; the executable's own path tells.
TEST(ImportNames, ProgramFoundThroughPathUsesItsOwnFile) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string own(exe);
    own = own.substr(0, own.rfind('/') + 1);
    EXPECT_EQ(program_directory("kov_addp"), own);
}

}  // namespace

// A utility that meets a failing disk says in one message which step failed on which file,
// after its banner, once: no usage screen, since the command line was right.
#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr char kBanner[] = "KOVDel v0.05a.OS/2 - KOV Database Maintanence Utility";

int count_of(const std::string& bytes, const std::string& text) {
    int n = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) n++;
    return n;
}

TEST(UtilityFaultMessage, KovdelpNamesTheLockFileStepThatFailedOnceAfterOneBanner) {
    for (const char* option : {"-K30", "-P"}) {
        Board board;
        Bulletins before = board.fill(5, 5);
        kovtest::Result r = board.run("kovdelp", {option}, {"KOVTEST_FAIL_LOCK_RAISE=1"});
        EXPECT_EQ(r.exit_code, 255) << option;
        EXPECT_EQ(count_of(r.out, kBanner), 1) << option << kovtest::visible(r.out);
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << option << kovtest::visible(r.out);
        const std::string said = "Trouble with the lock file '" + board.dir.file("KOV.lck") +
                                 "': raising the change counter of it failed (Input/output "
                                 "error). Nothing was changed.\n";
        EXPECT_EQ(count_of(r.out, said), 1) << option << kovtest::visible(r.out);
        EXPECT_EQ(board.bulletins(), before) << option;
    }
}

}  // namespace
}  // namespace hostile

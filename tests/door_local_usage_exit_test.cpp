// A usage error after the first screen of a local call: what the door gathered for the local
// screen before it (the clear-screen bytes of the reading) reaches the screen first, so the
// sysop's screen ends with the usage screen and nothing clears it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

namespace {

const std::string kClear = "\033[2J\033[H";

TEST(LocalUsageExit, GatheredOutputComesBeforeTheUsageScreen) {
    kovtest::TestDir dir;
    dir.write("kov.ctl", "sysop The Sysop\n");  // and no display files
    kovtest::RunOptions opt;
    opt.args = {"-K"};
    opt.stdin_data = "r\r";  // read, newest first: the empty board's display file is missing
    kovtest::Result r = kovtest::run(dir.program("kovp"), opt, 10000);
    EXPECT_EQ(r.exit_code, 255);
    size_t error = r.out.find("KOV v0.05a.OS/2 - Kovaline\n\nError: Trouble opening file '");
    ASSERT_NE(error, std::string::npos) << kovtest::visible(r.out);
    EXPECT_NE(r.out.rfind(kClear, error), std::string::npos)
        << "the reading cleared the screen first\n"
        << kovtest::visible(r.out);
    EXPECT_EQ(r.out.find('\033', error), std::string::npos)
        << "nothing after the usage screen\n"
        << kovtest::visible(r.out.substr(error));
    const std::string tail = "--version the version.\n\n";
    EXPECT_EQ(r.out.compare(r.out.size() - tail.size(), tail.size(), tail), 0)
        << kovtest::visible(r.out.substr(error));
}

}  // namespace

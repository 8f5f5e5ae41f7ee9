// Deleting bulletins older than n days: the cut-off rule under a pinned
// clock through the real program, the walk over every key while deleting,
// the exact messages; and in-process, the time pieces the rule is made of.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/calendar.h"
#include "maint/maint.h"
#include "store/check.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"

namespace {

using kovtest::FixtureBulletin;
using kovtest::key_of;
using kovtest::RunOptions;
using kovtest::TestDir;

const std::string kBanner = "\nKOVDel v0.05a.OS/2 - KOV Database Maintanence Utility\n\n";
const std::string kEmpty = "Index file empty, nothing to do.\n\n";
constexpr long long kDay = 86400;
constexpr long long kNoon = 1710504000;      // Fri Mar 15 12:00:00 2024 UTC
constexpr long long kMidnight = 1710460800;  // Fri Mar 15 00:00:00 2024
constexpr long long kEndOfToday = kMidnight + kDay - 1;

kovtest::Result run_at(const TestDir& dir, long long now, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.args = args;
    opt.fake_time = now;
    opt.clock_speed = 0;
    return kovtest::run(dir.program("kovdelp"), opt);
}

std::vector<FixtureBulletin> bulletins_at(const std::vector<long long>& times) {
    std::vector<FixtureBulletin> out;
    for (long long t : times) out.push_back(FixtureBulletin{key_of(t), {"line of " + key_of(t)}});
    return out;
}

std::vector<std::string> keys_of(const kovtest::IndexEntries& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.first);
    return keys;
}

TEST(MaintDelete, SevenDaysDeletesTenAndSevenDaysOldAndKeepsThreeAndTheDataFile) {
    TestDir dir;
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"),
                            bulletins_at({kNoon - 10 * kDay, kNoon - 7 * kDay, kNoon - 3 * kDay}));
    std::string data = dir.read("KOV.dat");
    kovtest::Result r = run_at(dir, kNoon, {"-K7"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner +
                         "Deleting bulletin dated: Tue Mar 05 12:00:00 2024\n"
                         "Deleting bulletin dated: Fri Mar 08 12:00:00 2024\n")
        << kovtest::visible(r.out);
    EXPECT_EQ(keys_of(kovtest::read_index(dir.file("KOV.idx"))),
              std::vector<std::string>{key_of(kNoon - 3 * kDay)});
    EXPECT_EQ(dir.read("KOV.dat"), data);
}

// Each case: two bulletins either side of the day boundary n days back; the
// clock at either end of today gives the same cut-off.
TEST(MaintDelete, CutOffIsTheEndOfTodayLocalTime) {
    struct Case {
        int days;
        long long now;
        long long goes;
        long long stays;
    };
    const std::vector<Case> cases = {
        {1, kNoon, kMidnight - 1, kMidnight},
        {1, kMidnight, kMidnight - 1, kMidnight},
        {1, kEndOfToday, kMidnight - 1, kMidnight},
        {0, kNoon, kEndOfToday, kEndOfToday + 1},  // a key of the future stays
        {0, kMidnight, kEndOfToday, kEndOfToday + 1},
        {7, kEndOfToday, kMidnight - 6 * kDay - 1, kMidnight - 6 * kDay},
    };
    for (const Case& c : cases) {
        TestDir dir;
        kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"),
                                bulletins_at({c.goes, c.stays}));
        kovtest::Result r = run_at(dir, c.now, {"-K" + std::to_string(c.days)});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(keys_of(kovtest::read_index(dir.file("KOV.idx"))),
                  std::vector<std::string>{key_of(c.stays)})
            << "-K" << c.days << " at " << c.now << "\n"
            << kovtest::visible(r.out);
    }
}

// Old bulletins in a row across many leaves, and 9-digit keys from the
// 1990s that sort after the young 10-digit ones: the walk must visit every
// key once and never skip the key after a deleted one.
TEST(MaintDelete, WalkVisitsEveryKeyOnceWhileDeleting) {
    TestDir dir;
    std::vector<long long> times;
    for (int i = 0; i < 2000; ++i) times.push_back(kNoon - 30 * kDay + i * 1800);  // 30..~-11 days
    for (long long t : {800000000LL, 900000000LL, 999999999LL}) times.push_back(t);
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), bulletins_at(times));
    kovtest::Result r = run_at(dir, kNoon, {"-K5"});
    EXPECT_EQ(r.exit_code, 0);

    std::vector<std::string> expected_left;
    size_t expected_deleted = 0;
    for (long long t : times) {
        if (kEndOfToday - t >= 5 * kDay) {
            ++expected_deleted;
        } else {
            expected_left.push_back(key_of(t));
        }
    }
    size_t announced = 0;
    for (size_t at = r.out.find("Deleting bulletin dated: "); at != std::string::npos;
         at = r.out.find("Deleting bulletin dated: ", at + 1)) {
        ++announced;
    }
    EXPECT_EQ(announced, expected_deleted);
    EXPECT_NE(r.out.find("Deleting bulletin dated: Thu Jul 09 16:00:00 1998\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Deletion failed"), std::string::npos);
    EXPECT_EQ(keys_of(kovtest::read_index(dir.file("KOV.idx"))), expected_left);
    IndexCheckReport report;
    EXPECT_EQ(index_check(dir.file("KOV.idx").c_str(), dir.file("KOV.dat").c_str(), 0, &report), 1)
        << report.faults[0];
}

TEST(MaintDelete, MessagesWhenThereIsNothingToDelete) {
    struct Case {
        std::vector<long long> times;
        bool index_exists;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, true, {"-K5"}, kEmpty + "No bulletins older than 5 days\n\n"},
        {{kNoon - kDay}, true, {"-K30"}, "No bulletins older than 30 days\n\n"},
        {{}, false, {"-K5"}, kEmpty},
        {{}, false, {"-P", "-K5"}, kEmpty},  // the pack does not run either
    };
    for (const Case& c : cases) {
        TestDir dir;
        kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"), bulletins_at(c.times));
        if (!c.index_exists) unlink(dir.file("KOV.idx").c_str());
        dir.write("KOV.dat", "stray bytes");
        kovtest::Result r = run_at(dir, kNoon, c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kBanner + c.expected) << kovtest::visible(r.out);
        EXPECT_EQ(dir.read("KOV.dat"), "stray bytes");
        EXPECT_EQ(dir.exists("KOV.idx"), c.index_exists);
    }
}

TEST(MaintDelete, RuleHoldsAfter2038) {
    TestDir dir;
    const long long now = 2222164800;  // Fri Jun 01 12:00:00 2040
    kovtest::write_database(dir.file("KOV.dat"), dir.file("KOV.idx"),
                            bulletins_at({2208328200, now - 3600}));
    kovtest::Result r = run_at(dir, now, {"-K1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner + "Deleting bulletin dated: Sat Dec 24 08:30:00 2039\n");
    EXPECT_EQ(keys_of(kovtest::read_index(dir.file("KOV.idx"))),
              std::vector<std::string>{key_of(now - 3600)});
}

// --- The time pieces, in-process ---

class MaintTime : public ::testing::Test {
   protected:
    void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
        calendar_zone_changed();
    }
    void TearDown() override { use_zone("UTC"); }
};

TEST_F(MaintTime, CalendarTextHasTheFixedFormWithLeadingZeros) {
    use_zone("UTC");
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "Thu Jan 01 00:00:00 1970\n"},
        {1700000000, "Tue Nov 14 22:13:20 2023\n"},
        {2147483648LL, "Tue Jan 19 03:14:08 2038\n"},
        {4102444800LL, "Fri Jan 01 00:00:00 2100\n"},
    };
    for (const auto& c : cases) {
        char text[64];
        calendar_text(c.first, text, sizeof text);
        EXPECT_EQ(text, c.second);
    }
    use_zone("Europe/Berlin");
    char text[64];
    calendar_text(0, text, sizeof text);
    EXPECT_STREQ(text, "Thu Jan 01 01:00:00 1970\n");
}

// The dated line without a full conversion per key gives the text of one: swept through
// daylight-saving changes (whole and half hours), offsets of minutes and seconds, a leap
// second, and back and forth in time and across zones.
TEST_F(MaintTime, CalendarTextAgreesWithAFullConversionEverywhere) {
    struct Case {
        const char* zone;
        int64_t from, to, step;
    } cases[] = {
        {"Europe/Berlin", 1704067200, 1735689600, 997},       // 2024
        {"America/New_York", 1709950000, 1710150000, 61},     // the spring change of 2024
        {"Australia/Lord_Howe", 1712300000, 1712500000, 59},  // a half-hour change
        {"Asia/Kathmandu", 500000000, 510000000, 9973},       // +5:30 to +5:45 in 1986
        {"Africa/Monrovia", 63000000, 63200000, 7},           // -0:44:30 to 0 in 1972
        {"right/UTC", 1483228700, 1483228900, 1},             // the leap second of 2016
        {"UTC", -62167219300, -62167219100, 13},              // around the year 0
    };
    auto reference = [](int64_t t) {
        time_t when = (time_t)t;
        struct tm local;
        char text[64];
        if (!localtime_r(&when, &local)) return std::string("none");
        snprintf(text, sizeof text, "%.3s %.3s %02d %02d:%02d:%02d %lld\n",
                 "SunMonTueWedThuFriSat" + 3 * local.tm_wday,
                 "JanFebMarAprMayJunJulAugSepOctNovDec" + 3 * local.tm_mon, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec, (long long)local.tm_year + 1900);
        return std::string(text);
    };
    for (const Case& c : cases) {
        use_zone(c.zone);
        for (int way = 0; way < 2; way++) {
            for (int64_t i = 0; c.from + i * c.step < c.to; i++) {
                int64_t t = way == 0 ? c.from + i * c.step : c.to - i * c.step;
                char text[64];
                calendar_text(t, text, sizeof text);
                ASSERT_EQ(text, reference(t)) << c.zone << " " << t;
            }
        }
    }
    // The zone changes between two calls for the same hour.
    char text[64];
    use_zone("UTC");
    calendar_text(1700000000, text, sizeof text);
    use_zone("Asia/Kathmandu");
    calendar_text(1700000001, text, sizeof text);
    EXPECT_EQ(text, reference(1700000001));
}

TEST_F(MaintTime, KeyTimeReadsLikeTheTextToLongConversionIn64Bits) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"1700000000", 1700000000},
        {"4102444800", 4102444800LL},
        {" \t42x", 42},
        {"-17", -17},
        {"+9", 9},
        {"", 0},
        {"abc", 0},
        {"99999999999999999999999", INT64_MAX},
        {"999999999999999999", 999999999999999999LL},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775806x", INT64_MAX - 1},
        {"9223372036854775808", INT64_MAX},
        {"0000000000000000000000001700000000", 1700000000},
        {"12345678", 12345678},
        {"1234567", 1234567},
        {"1234567/", 1234567},
        {"1234567:9", 1234567},
        {" -00000042", -42},
        {"123456789012345678", 123456789012345678LL},
        {"12345678901234567890", INT64_MAX},
        {"-99999999999999999999999", -INT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_seconds(c.first.c_str()), c.second) << c.first;
        // The same from a buffer that holds it: as long as the key's, or an entry's 100 bytes.
        char entry[100] = {};
        memcpy(entry, c.first.c_str(), std::min(c.first.size() + 1, sizeof entry - 1));
        EXPECT_EQ(key_seconds(c.first.c_str(), c.first.size() + 1), c.second) << c.first;
        EXPECT_EQ(key_seconds(entry, sizeof entry), c.second) << c.first;
    }
}

TEST_F(MaintTime, EndOfTodayFollowsADaylightSavingChangeLaterThatDay) {
    use_zone("Europe/Berlin");
    // 01:30 CET before the spring change: the day ends at 23:59:59 CEST.
    EXPECT_EQ(end_of_today(1711845000), 1711922399);
    // 01:30 CEST before the autumn change: the day ends at 23:59:59 CET.
    EXPECT_EQ(end_of_today(1729985400), 1730069999);
    use_zone("UTC");
    EXPECT_EQ(end_of_today(kNoon), kEndOfToday);
    EXPECT_EQ(end_of_today(kEndOfToday), kEndOfToday);
}

TEST_F(MaintTime, OldEnoughNeverOverflows) {
    EXPECT_TRUE(is_old_enough(INT64_MIN + 1, kEndOfToday, 32767));
    EXPECT_FALSE(is_old_enough(INT64_MAX, kEndOfToday, -32768));
    EXPECT_TRUE(is_old_enough(kEndOfToday + kDay, kEndOfToday, -1));
    EXPECT_FALSE(is_old_enough(kEndOfToday + kDay + 1, kEndOfToday, -1));
}

}  // namespace

// The -K action: removes the index entries of bulletins older than n days.
// The walk visits every key once in ascending order, also right after a
// deletion, because index_delete leaves the cursor as a search for the removed
// key does. Records stay in the data file until the next pack.
// All times are 64-bit so that the rule holds after 2038; keys keep their
// decimal format.
// The dated lines cost no full local-time conversion per key: the fields of
// one local hour are kept once the conversion has shown that the hour has one
// offset from UTC and no leap second (both ends of it give the fields the
// arithmetic gives), and any time outside it, or a change of TZ, converts
// afresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "maint/maint.h"
#include "store/durable.h"
#include "store/index.h"
#include "store/sysop_log.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 59;
constexpr int kTmBaseYear = 1900;
constexpr size_t kCalendarSize = 64;

constexpr char kWeekdayNames[] = "SunMonTueWedThuFriSat";
constexpr char kMonthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr int kNameLength = 3;

constexpr char kEmptyMessage[] = "Index file empty, nothing to do.\n\n";
constexpr int64_t kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;
constexpr size_t kZoneNameCapacity = 256;

// One local hour whose fields are known: from `start` (its minute 0, second 0)
// for kSecondsPerHour seconds, under the TZ value `zone`.
struct LocalHour {
    bool valid = false;
    int64_t start = 0;
    struct tm fields;
    bool zone_set = false;
    char zone[kZoneNameCapacity];
};

LocalHour hour_cache;
// Set while a deletion walks the index: nothing in the run changes TZ then, so the kept
// hour need not be checked against it for every key.
bool zone_fixed = false;

bool same_zone() {
    const char* now = getenv("TZ");
    if (now == nullptr) return !hour_cache.zone_set;
    return hour_cache.zone_set && strcmp(now, hour_cache.zone) == 0;
}

bool same_hour(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_wday == b.tm_wday && a.tm_gmtoff == b.tm_gmtoff &&
           a.tm_isdst == b.tm_isdst;
}

// Keeps the hour `local` (the fields of t) falls in, when both of its ends
// show the same hour with one offset and the whole 3600 seconds.
void remember_hour(int64_t t, const struct tm& local) {
    hour_cache.valid = false;
    const char* zone = getenv("TZ");
    if (zone != nullptr && strlen(zone) >= kZoneNameCapacity) return;
    int64_t start = t - (int64_t)local.tm_min * kSecondsPerMinute - local.tm_sec;
    time_t first = (time_t)start;
    time_t last = (time_t)(start + kSecondsPerHour - 1);
    struct tm a, b;
    if (!localtime_r(&first, &a) || !localtime_r(&last, &b)) return;
    if (a.tm_min != 0 || a.tm_sec != 0 || b.tm_min != kLastMinute || b.tm_sec != kLastSecond ||
        !same_hour(a, b) || !same_hour(a, local)) {
        return;
    }
    hour_cache.fields = a;
    hour_cache.start = start;
    hour_cache.zone_set = zone != nullptr;
    if (zone != nullptr) snprintf(hour_cache.zone, sizeof hour_cache.zone, "%s", zone);
    hour_cache.valid = true;
}

// localtime_r's fields of t, from the kept hour when t lies in it.
bool local_fields(int64_t t, struct tm* out) {
    if (hour_cache.valid && (zone_fixed || same_zone()) && t >= hour_cache.start &&
        t - hour_cache.start < kSecondsPerHour) {
        int64_t into = t - hour_cache.start;
        *out = hour_cache.fields;
        out->tm_min = (int)(into / kSecondsPerMinute);
        out->tm_sec = (int)(into % kSecondsPerMinute);
        return true;
    }
    time_t when = (time_t)t;
    if (!localtime_r(&when, out)) return false;
    remember_hour(t, *out);
    return true;
}

char* put_two_digits(char* at, int value) {
    *at++ = (char)('0' + value / 10 % 10);
    *at++ = (char)('0' + value % 10);
    return at;
}

// Deletes one announced entry; the walk goes on whatever the outcome.
void delete_entry(IndexEntry* entry, int64_t posted, IndexFile* ix) {
    static constexpr char kDeleting[] = "Deleting bulletin dated: ";
    constexpr size_t kPrefix = sizeof kDeleting - 1;
    char line[kPrefix + kCalendarSize];
    memcpy(line, kDeleting, kPrefix);
    calendar_text(posted, line + kPrefix, kCalendarSize);
    fputs(line, stdout);
    if (index_delete(entry, ix) != 1)
        fputs("Deletion failed, please contact author of KV.\n", stdout);
}

}  // namespace

int64_t key_time(const char* key) {
    while (*key == ' ' || *key == '\t') ++key;
    bool negative = false;
    if (*key == '+' || *key == '-') negative = (*key++ == '-');
    int64_t value = 0;
    for (; *key >= '0' && *key <= '9'; ++key) {
        int digit = *key - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

int64_t end_of_today(int64_t now) {
    time_t t = (time_t)now;
    struct tm local;
    if (!localtime_r(&t, &local)) return now;
    local.tm_hour = kLastHour;
    local.tm_min = kLastMinute;
    local.tm_sec = kLastSecond;
    // The day's end may lie on the other side of a daylight-saving change
    // than the current moment; let mktime decide which offset applies.
    local.tm_isdst = -1;
    return (int64_t)mktime(&local);
}

bool is_old_enough(int64_t posted, int64_t cut_off, int days) {
    // cut_off - posted >= limit, rearranged so that no term can overflow:
    // cut_off and limit are small, posted may be any saturated key value.
    int64_t limit = (int64_t)days * kSecondsPerDay;
    return posted <= cut_off - limit;
}

void calendar_text(int64_t t, char* out, size_t out_size) {
    struct tm local;
    if (!local_fields(t, &local)) {
        snprintf(out, out_size, "%lld (no calendar date)\n", (long long)t);
        return;
    }
    long long year = (long long)local.tm_year + kTmBaseYear;
    constexpr size_t kFixedPart = 20;  // "Www Mmm dd hh:mm:ss "
    if (year < 1000 || year > 9999 || out_size < kFixedPart + 6) {
        snprintf(out, out_size, "%.3s %.3s %02d %02d:%02d:%02d %lld\n",
                 kWeekdayNames + kNameLength * local.tm_wday,
                 kMonthNames + kNameLength * local.tm_mon, local.tm_mday, local.tm_hour,
                 local.tm_min, local.tm_sec, year);
        return;
    }
    // The same text as the format above, put together by hand for the common years.
    char* at = out;
    memcpy(at, kWeekdayNames + kNameLength * local.tm_wday, kNameLength);
    at += kNameLength;
    *at++ = ' ';
    memcpy(at, kMonthNames + kNameLength * local.tm_mon, kNameLength);
    at += kNameLength;
    *at++ = ' ';
    at = put_two_digits(at, local.tm_mday);
    *at++ = ' ';
    at = put_two_digits(at, local.tm_hour);
    *at++ = ':';
    at = put_two_digits(at, local.tm_min);
    *at++ = ':';
    at = put_two_digits(at, local.tm_sec);
    *at++ = ' ';
    at = put_two_digits(at, (int)(year / 100));
    at = put_two_digits(at, (int)(year % 100));
    *at++ = '\n';
    *at = '\0';
}

void delete_old_bulletins(int days) {
    DbLock lock;
    lock_database(&lock);
    if (!file_exists(maint.index_file_name.c_str())) {
        fputs(kEmptyMessage, stdout);
        exit(kExitOk);
    }
    IndexFile ix;
    IndexEntry entry;
    index_open(maint.index_file_name.c_str(), &ix, 0);
    index_first(&ix);
    int64_t cut_off = end_of_today((int64_t)clock_now());
    long visited = 0;
    long deleted = 0;
    if (hour_cache.valid && !same_zone()) hour_cache.valid = false;
    zone_fixed = true;
    while (index_next(&entry, &ix) == 1) {
        ++visited;
        int64_t posted = key_time(entry.key);
        if (!is_old_enough(posted, cut_off, days)) continue;
        ++deleted;  // counts attempts, so a failed deletion also counts
        delete_entry(&entry, posted, &ix);
    }
    zone_fixed = false;
    if (visited == 0) fputs(kEmptyMessage, stdout);
    if (deleted == 0) printf("No bulletins older than %d days\n\n", days);
    index_close(&ix);
    db_lock_close(&lock);
    sysop_log_counts(maint.index_file_name.c_str(), "delete", "%ld bulletins older than %d days",
                     deleted, days);
}

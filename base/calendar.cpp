// Key seconds and the calendar text (base/calendar.h).
//
// Invariant: hour_cache.valid means that every t in [start, start + 3600) has the fields of
// `fields` with tm_min and tm_sec from t - start, in the zone localtime_r converts in, and a
// text_length above 0 that `text` is the text of `start`.  That
// zone is read once, by localtime_r itself at its first use (and again only after tzset), so
// nothing here looks at TZ per call; a process that changes the zone says so through
// calendar_zone_changed.
#include "base/calendar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kTmBaseYear = 1900;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 59;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;
constexpr int kDaysPerWeek = 7;
constexpr int kMonthsPerYear = 12;
constexpr int kLastDayOfMonth = 31;
constexpr size_t kTextCapacity = 48;        // the longest text: a 20-digit year
constexpr int kDecimalDigitsCapacity = 20;  // of a 64-bit number
constexpr char kWeekdayNames[] = "SunMonTueWedThuFriSat";
constexpr char kMonthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr int kNameLength = 3;
constexpr int kUncheckedDigits = 18;  // 10^18 - 1 < INT64_MAX
// Where the minutes and seconds stand in the text ("Www Mmm dd hh:mm:ss yyyy\n").
constexpr int kMinuteAt = 14;
constexpr int kSecondAt = 17;

bool fields_in_range(const struct tm& t) {
    return t.tm_wday >= 0 && t.tm_wday < kDaysPerWeek && t.tm_mon >= 0 &&
           t.tm_mon < kMonthsPerYear && t.tm_mday >= 1 && t.tm_mday <= kLastDayOfMonth;
}

char* put_name(char* at, const char* names, int index) {
    memcpy(at, names + kNameLength * index, kNameLength);
    return at + kNameLength;
}

// Two digits of a calendar field that has two.
char* put_two_digits(char* at, int value) {
    *at++ = (char)('0' + value / 10 % 10);
    *at++ = (char)('0' + value % 10);
    return at;
}

// A number as %lld writes it.
char* put_decimal(char* at, long long value) {
    char digits[kDecimalDigitsCapacity];
    int n = 0;
    unsigned long long magnitude =
        value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) *at++ = '-';
    while (n > 0) *at++ = digits[--n];
    return at;
}

// The text of `local` ("%.3s %.3s %02d %02d:%02d:%02d %lld\n", put together by hand) into
// out, of kTextCapacity bytes, without its NUL; its length.  REQUIRES: fields_in_range(local).
size_t put_text(const struct tm& local, char* out) {
    char* at = put_name(out, kWeekdayNames, local.tm_wday);
    *at++ = ' ';
    at = put_name(at, kMonthNames, local.tm_mon);
    *at++ = ' ';
    at = put_two_digits(at, local.tm_mday);
    *at++ = ' ';
    at = put_two_digits(at, local.tm_hour);
    *at++ = ':';
    at = put_two_digits(at, local.tm_min);
    *at++ = ':';
    at = put_two_digits(at, local.tm_sec);
    *at++ = ' ';
    at = put_decimal(at, (long long)local.tm_year + kTmBaseYear);
    *at++ = '\n';
    return (size_t)(at - out);
}

// One local hour whose fields are known: from `start` (its minute 0, second 0) for
// kSecondsPerHour seconds, in the zone localtime_r has read.
struct LocalHour {
    bool valid = false;
    int64_t start = 0;
    struct tm fields;
    // The text of the hour's first second when its fields are in range (text_length 0: not),
    // so that a time in the hour costs a copy and four digits.
    char text[kTextCapacity];
    size_t text_length = 0;
};

LocalHour hour_cache;

bool same_hour(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_wday == b.tm_wday && a.tm_gmtoff == b.tm_gmtoff &&
           a.tm_isdst == b.tm_isdst;
}

// Keeps the hour `local` (the fields of t) falls in, when both of its ends show the same
// hour with one offset and the whole 3600 seconds.
void remember_hour(int64_t t, const struct tm& local) {
    hour_cache.valid = false;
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
    hour_cache.text_length = fields_in_range(a) ? put_text(a, hour_cache.text) : 0;
    hour_cache.valid = true;
}

// localtime_r's fields of t, from the kept hour when t lies in it.
bool local_fields(int64_t t, struct tm* out) {
    if (hour_cache.valid && t >= hour_cache.start && t - hour_cache.start < kSecondsPerHour) {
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

}  // namespace

namespace {

constexpr int kSwarDigits = 8;

// The eight characters at p as a number, when all of them are digits (one 64-bit load, the
// first character in its lowest byte: the digits pair up, then the pairs, then the fours).
bool eight_digits(const char* p, int64_t* out) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr uint64_t kDigitHigh = 0x3030303030303030ull;
    if ((v & kHigh) != kDigitHigh || ((v + 0x0606060606060606ull) & kHigh) != kDigitHigh)
        return false;
    v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
    *out = (int64_t)v;
    return true;
}

// key_seconds, the key in a buffer that ends at `end` (nullptr: where its NUL is).
int64_t seconds_of(const char* key, const char* end) {
    while (*key == ' ' || *key == '\t') ++key;
    bool negative = false;
    if (*key == '+' || *key == '-') negative = (*key++ == '-');
    int64_t value = 0;
    int n = 0;
    if (end && end - key >= kSwarDigits && eight_digits(key, &value)) {
        key += kSwarDigits;
        n = kSwarDigits;
    }
    // No run of kUncheckedDigits digits reaches INT64_MAX, so a key's ten go without the check
    // of each step against the limit (a walk reads one key per bulletin).
    for (; n < kUncheckedDigits && *key >= '0' && *key <= '9'; ++n, ++key)
        value = value * 10 + (*key - '0');
    for (; *key >= '0' && *key <= '9'; ++key) {
        int digit = *key - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

int64_t key_seconds(const char* key) {
    return seconds_of(key, nullptr);
}

int64_t key_seconds(const char* key, size_t capacity) {
    return seconds_of(key, key + capacity);
}

void calendar_zone_changed() {
    hour_cache.valid = false;
}

int calendar_text(int64_t t, char* out, size_t out_size) {
    if (out_size == 0) return 0;
    out[0] = '\0';
    char text[kTextCapacity];
    size_t length;
    if (hour_cache.valid && hour_cache.text_length > 0 && t >= hour_cache.start &&
        t - hour_cache.start < kSecondsPerHour) {
        int64_t into = t - hour_cache.start;
        length = hour_cache.text_length;
        // Where the whole text fits, it is made in out itself (a walk dates one line per key).
        char* at = length < out_size ? out : text;
        memcpy(at, hour_cache.text, length);
        put_two_digits(at + kMinuteAt, (int)(into / kSecondsPerMinute));
        put_two_digits(at + kSecondAt, (int)(into % kSecondsPerMinute));
        if (at == out) {
            out[length] = '\0';
            return 1;
        }
    } else {
        struct tm local;
        if (!local_fields(t, &local) || !fields_in_range(local)) return 0;
        length = put_text(local, text);
    }
    if (length > out_size - 1) length = out_size - 1;
    memcpy(out, text, length);
    out[length] = '\0';
    return 1;
}

// Posting times as the programs show them: a key's seconds, read the way a decimal-to-long
// conversion reads text, and the ctime-form calendar text of a time in the local zone.
// Both are 64-bit, so that dates after 2038 come out in their true year.
#pragma once

#include <cstddef>
#include <cstdint>

// The key's number: blanks and tabs skipped, an optional sign, the digits up to the first
// other character; held at INT64_MAX, and at -INT64_MAX below.
int64_t key_seconds(const char* key);
// The same of a key in a buffer of `capacity` bytes, which it may read whole (a walk's entry).
int64_t key_seconds(const char* key, size_t capacity);

// "Www Mmm dd hh:mm:ss yyyy\n" of t in the local zone (TZ), cut to fit out_size as snprintf
// cuts.  Returns 1, or 0 with out empty when the time cannot be broken down.
//
// Listings and deletions show one per bulletin, so the fields of one local hour are kept
// once the conversion has shown that the hour has one offset from UTC and no leap second
// (both of its ends give the fields the arithmetic gives); any time outside it converts
// afresh.  The zone is the one localtime_r reads once, at its first use.
int calendar_text(int64_t t, char* out, size_t out_size);

// For a process that changes TZ and calls tzset between calls: no hour from before is kept.
void calendar_zone_changed();

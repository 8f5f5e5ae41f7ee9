// kovchk -R, step 5: an index lost outright rebuilt from the data file (every whole record in
// file order, with the keys readable entries still give them, else keys chosen in file order),
// and the records of a subtree the tree shows lost indexed again with estimated dates
// (check/repair.h).
//
// Invariants: the data file is only read, through the store's window; the keys given are
// unique and, where the keys around them leave room, keep the order of the file.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "check/repair_parts.h"
#include "store/layout.h"

using namespace repair_part;

namespace {

constexpr int kMaxKnownKeyDigits = 18;           // a key read as a number fits 64 bits
constexpr unsigned char kFirstPrintable = 0x20;  // title and author characters are never below

// A key as a posting time: decimal digits without a leading zero; -1 when it is not one.
int64_t posting_seconds(const std::string& key) {
    if (key.empty() || (int)key.size() > kMaxKnownKeyDigits || key[0] == '0') return -1;
    int64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A field as the programs write it: characters (no control bytes), then NULs to its end, with
// at least one NUL.  Text read as a header has no NULs, so it never passes for one.
bool field_as_written(const char* field, int size) {
    int i = 0;
    while (i < size && field[i] != '\0') {
        if ((unsigned char)field[i] < kFirstPrintable) return false;
        i++;
    }
    if (i == size) return false;
    for (; i < size; i++) {
        if (field[i] != '\0') return false;
    }
    return true;
}

bool header_as_written(const BulletinHeader& h) {
    return h.line_count >= 0 && field_as_written(h.title, kBulletinTitleSize) &&
           field_as_written(h.author, kBulletinAuthorSize);
}

// The first offset from `from` on where a header as the programs write it starts a whole
// record, and that record's end; -1 when there is none before the end of the file.
int64_t next_record_start(BulletinReader* data, int64_t from, int64_t data_size, int64_t* end) {
    for (int64_t at = from; at + kBulletinHeaderSize <= data_size && at <= INT32_MAX; at++) {
        BulletinHeader h;
        if (!bulletin_reader_header(data, (int32_t)at, &h).ok() || !header_as_written(h)) continue;
        *end = whole_record_end(data, at);
        if (*end >= 0) return at;
    }
    return -1;
}

// Whether [offset, end) overlaps one of the first `count` records, which are in file order.
bool overlaps_any(const std::vector<Dated>& records, size_t count, int64_t offset, int64_t end) {
    auto first = records.begin();
    auto last = records.begin() + (std::ptrdiff_t)count;
    auto after = std::upper_bound(first, last, offset,
                                  [](int64_t at, const Dated& d) { return at < d.offset; });
    if (after != last && after->offset < end) return true;
    return after != first && std::prev(after)->end > offset;
}

// Keys for the run [from, to) of records that have none, one second apart, after `low` and
// before `high` (-1: no bound); when no key bounds them at all they end one second before
// now.  Returns false when there is no room there.
bool date_run(std::vector<Dated>* records, size_t from, size_t to, int64_t low, int64_t high,
              int64_t now, const std::set<int64_t>& used) {
    int64_t count = (int64_t)(to - from);
    int64_t start = low >= 0 ? low + 1 : (high >= 0 ? high - count : now - count);
    if (start < 1 || (high >= 0 && start + count > high)) return false;
    auto clash = used.lower_bound(start);
    if (clash != used.end() && *clash < start + count) return false;
    for (size_t i = from; i < to; i++) (*records)[i].key = start + (int64_t)(i - from);
    return true;
}

// Every record without a known key gets one that keeps the file's order where the keys around
// it leave room, else one after every other key.
void choose_keys(std::vector<Dated>* records, int64_t now, RepairReport* report) {
    std::set<int64_t> used;
    for (const Dated& d : *records) {
        if (d.key >= 0) used.insert(d.key);
    }
    std::vector<size_t> no_room;
    int64_t low = -1;
    for (size_t i = 0; i < records->size();) {
        if ((*records)[i].key >= 0) {
            low = (*records)[i++].key;
            continue;
        }
        size_t j = i;
        while (j < records->size() && (*records)[j].key < 0) j++;
        int64_t high = j < records->size() ? (*records)[j].key : -1;
        if (date_run(records, i, j, low, high, now, used)) {
            for (size_t k = i; k < j; k++) used.insert((*records)[k].key);
            report->keys_chosen += (int64_t)(j - i);
            low = (*records)[j - 1].key;
        } else {
            for (size_t k = i; k < j; k++) no_room.push_back(k);
        }
        i = j;
    }
    int64_t next = used.empty() ? now - (int64_t)no_room.size() : *used.rbegin() + 1;
    for (size_t k : no_room) (*records)[k].key = next++;
    report->keys_out_of_order = (int64_t)no_room.size();
}

// --- Records in the key range of a lost subtree ---

// The data file is in the order the bulletins were posted, and so are the keys, so the
// records of a lost subtree lie between the records of the keys around its range.  Those no
// kept entry reaches are indexed again with keys spread between the keys around them: their
// dates are estimates.  A range is left to step 6 (the saved records) where that reading does
// not hold: keys around it that are no posting times, records around it out of key order, no
// room for the keys, or a chosen key in the way.
struct Span {
    int64_t low_key = -1, high_key = -1;  // posting times around the range; -1: no bound
    int64_t low_offset = -1, high_offset = INT64_MAX;
};

bool span_of(const KeyRange& range, const Chosen& chosen, Span* span) {
    for (const auto& bound :
         {std::make_pair(&range.above, true), std::make_pair(&range.below, false)}) {
        if (bound.first->empty()) continue;
        auto found = chosen.find(*bound.first);
        int64_t key = posting_seconds(*bound.first);
        if (found == chosen.end() || key < 0) return false;
        (bound.second ? span->low_key : span->high_key) = key;
        (bound.second ? span->low_offset : span->high_offset) = found->second;
    }
    return span->low_offset < span->high_offset;
}

// Keys for `count` records strictly inside the span, ascending as text too; empty when there
// is no room.
std::vector<std::string> keys_inside(const Span& span, const KeyRange& range, size_t count,
                                     const Chosen& chosen) {
    std::vector<std::string> keys;
    int64_t n = (int64_t)count;
    for (int64_t i = 1; i <= n; i++) {
        int64_t key;
        if (span.low_key >= 0 && span.high_key >= 0) {
            if (span.high_key - span.low_key <= n) return {};
            key = span.low_key + i * (span.high_key - span.low_key) / (n + 1);
        } else if (span.low_key >= 0) {
            key = span.low_key + i;
        } else {
            key = span.high_key - (n + 1 - i);
        }
        std::string text = std::to_string(key);
        if (key < 1 || chosen.count(text) || !in_range(text, range) ||
            (!keys.empty() && text <= keys.back()))
            return {};
        keys.push_back(text);
    }
    return keys;
}

}  // namespace

namespace repair_part {

// The whole records of the file in file order: back to back from the start and, past a
// record that is not whole (a damaged line count), again from the next header as the
// programs write it; `unread` counts the bytes in none of them.
std::vector<Dated> records_in_file_order(BulletinReader* data, int64_t data_size, int64_t* unread) {
    std::vector<Dated> records;
    *unread = 0;
    int64_t at = 0;
    while (at < data_size) {
        int64_t end = whole_record_end(data, at);
        if (end < 0) {
            int64_t found = next_record_start(data, at + 1, data_size, &end);
            *unread += (found < 0 ? data_size : found) - at;
            if (found < 0) break;
            at = found;
        }
        records.push_back({at, end, -1});
        at = end;
    }
    return records;
}

// The records of the data file in file order, with the keys that entries of the old index
// still give them; entries at whole records the walk does not reach are kept too, where they
// overlap none of those.
Chosen rebuild_from_data(const std::vector<Salvaged>& entries, BulletinReader* data,
                         int64_t data_size, RepairReport* report) {
    std::vector<Dated> records = records_in_file_order(data, data_size, &report->unread_bytes);
    const size_t walked = records.size();  // entries past the walk are added after these
    std::map<int64_t, size_t> at_offset;
    for (size_t i = 0; i < records.size(); i++) at_offset[records[i].offset] = i;
    std::set<int64_t> keys_taken;
    for (const Salvaged& e : first_whole_per_key(entries, data, report)) {
        int64_t seconds = posting_seconds(e.key);
        if (seconds < 0 || keys_taken.count(seconds)) continue;
        auto found = at_offset.find(e.offset);
        if (found != at_offset.end()) {
            if (records[found->second].key >= 0) continue;
            records[found->second].key = seconds;
        } else if (!overlaps_any(records, walked, e.offset, e.end)) {
            records.push_back({e.offset, e.end, seconds});
        } else {
            continue;
        }
        keys_taken.insert(seconds);
        report->keys_known++;
    }
    std::sort(records.begin(), records.end(),
              [](const Dated& a, const Dated& b) { return a.offset < b.offset; });
    choose_keys(&records, (int64_t)clock_now(), report);
    Chosen chosen;
    int64_t covered = 0;
    for (const Dated& d : records) {
        if (d.offset < covered) continue;  // past the walk: an entry's record inside another's
        covered = d.end;
        chosen[std::to_string(d.key)] = (int32_t)d.offset;
    }
    return chosen;
}

void reindex_lost_ranges(const std::vector<KeyRange>& lost, BulletinReader* data, int64_t data_size,
                         Chosen* chosen, RepairReport* report) {
    if (lost.empty()) return;
    std::map<int64_t, int64_t> taken;  // start -> end of the records kept
    for (const auto& c : *chosen) taken[c.second] = whole_record_end(data, c.second);
    int64_t unread = 0;
    std::vector<Dated> records = records_in_file_order(data, data_size, &unread);
    for (const KeyRange& range : lost) {
        Span span;
        if (!span_of(range, *chosen, &span)) continue;
        std::vector<const Dated*> inside;
        for (const Dated& d : records) {
            if (d.offset <= span.low_offset || d.offset >= span.high_offset) continue;
            auto after = taken.lower_bound(d.offset);
            bool overlaps = (after != taken.end() && after->first < d.end) ||
                            (after != taken.begin() && std::prev(after)->second > d.offset);
            if (!overlaps) inside.push_back(&d);
        }
        std::vector<std::string> keys = keys_inside(span, range, inside.size(), *chosen);
        for (size_t i = 0; i < keys.size(); i++) {
            (*chosen)[keys[i]] = (int32_t)inside[i]->offset;
            taken[inside[i]->offset] = inside[i]->end;
        }
        report->reindexed += (int64_t)keys.size();
    }
}

}  // namespace repair_part

// The -K action: removes the index entries of bulletins older than n days.
// The walk visits every key once in ascending order, also right after a
// deletion, because index_delete leaves the cursor as a search for the removed
// key does. Records stay in the data file until the next pack.
// All times are 64-bit so that the rule holds after 2038; keys keep their
// decimal format.
// The dated lines come from base/calendar.h, which keeps the fields of one
// local hour, so that they cost no full local-time conversion per key.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/calendar.h"
#include "base/clock.h"
#include "log/sysop_log.h"
#include "maint/maint.h"
#include "store/durable.h"
#include "store/index.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 59;
constexpr size_t kCalendarSize = 64;

constexpr char kEmptyMessage[] = "Index file empty, nothing to do.\n\n";

// The walk's dated lines, put together here and handed to stdio a block at a time when standard
// output is no terminal (stdio holds them as long then anyway): one fputs per deleted bulletin
// cost more than its date.  Anything else written to standard output, and any exit, comes after
// a flush, so the bytes and their order are the same; a terminal still gets each line at once.
struct DatedLines {
    static constexpr size_t kCapacity = 8192;
    char text[kCapacity];
    size_t used = 0;
    bool gather = false;

    void flush() {
        // A short write leaves stdout's error set, as fputs's would.
        size_t written = used > 0 ? fwrite(text, 1, used, stdout) : 0;
        (void)written;
        used = 0;
    }
};

// Deletes one announced entry; the walk goes on whatever the outcome but a damaged index.
void delete_entry(IndexEntry* entry, int64_t posted, IndexFile* ix, DatedLines* lines) {
    static constexpr char kDeleting[] = "Deleting bulletin dated: ";
    constexpr size_t kPrefix = sizeof kDeleting - 1;
    if (lines->used + kPrefix + kCalendarSize > DatedLines::kCapacity) lines->flush();
    char* line = lines->text + lines->used;
    memcpy(line, kDeleting, kPrefix);
    if (!calendar_text(posted, line + kPrefix, kCalendarSize)) {
        snprintf(line + kPrefix, kCalendarSize, "%lld (no calendar date)\n", (long long)posted);
    }
    lines->used += kPrefix + strlen(line + kPrefix);
    if (!lines->gather) lines->flush();
    StoreStatus deleted = index_delete(entry, ix);
    if (deleted.ok()) return;
    lines->flush();
    if (deleted.code == StoreCode::kDamaged) store_fault_exit(deleted);
    fputs("Deletion failed, please contact author of KV.\n", stdout);
}

}  // namespace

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

void delete_old_bulletins(int days) {
    DbLock lock;
    lock_database(&lock);
    if (!file_exists(maint.index_file_name.c_str())) {
        fputs(kEmptyMessage, stdout);
        exit(kExitOk);
    }
    IndexFile ix;
    IndexEntry entry;
    StoreStatus status = index_open(maint.index_file_name.c_str(), &ix, 0);
    if (status.ok()) status = index_first(&ix);
    if (!status.ok()) store_fault_exit(status);
    int64_t cut_off = end_of_today((int64_t)clock_now());
    long visited = 0;
    long deleted = 0;
    static DatedLines lines;
    lines.gather = !isatty(STDOUT_FILENO);
    while ((status = index_next(&entry, &ix)).ok()) {
        ++visited;
        int64_t posted = key_seconds(entry.key, sizeof entry.key);
        if (!is_old_enough(posted, cut_off, days)) continue;
        ++deleted;  // counts attempts, so a failed deletion also counts
        delete_entry(&entry, posted, &ix, &lines);
    }
    lines.flush();
    if (status.code == StoreCode::kDamaged) store_fault_exit(status);
    if (visited == 0) fputs(kEmptyMessage, stdout);
    if (deleted == 0) printf("No bulletins older than %d days\n\n", days);
    status = index_close(&ix);
    if (!status.ok()) store_fault_exit(status);
    db_lock_close(&lock);
    sysop_log_counts(maint.log, "delete", "%ld bulletins older than %d days", deleted, days);
}

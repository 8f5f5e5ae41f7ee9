// Adding bulletins to a database (store/bulletin_batch.h).
#include "store/bulletin_batch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/database_names.h"
#include "base/path_capacity.h"
#include "store/durable.h"
#include "store/recovery.h"

namespace {

constexpr int kKeyTextSize = 32;
constexpr int kNoDuplicates = 0;

// "%lld" of the seconds, written by hand.
void set_key_text(IndexEntry* entry, long long seconds, int32_t offset) {
    char digits[kKeyTextSize];
    char key[kKeyTextSize];
    unsigned long long value =
        seconds < 0 ? 0ull - (unsigned long long)seconds : (unsigned long long)seconds;
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    int at = 0;
    if (seconds < 0) key[at++] = '-';
    while (n > 0) key[at++] = digits[--n];
    key[at] = '\0';
    index_entry_set(entry, key, offset);
}

bool key_taken(BulletinBatch* b, long long seconds) {
    IndexEntry probe;
    set_key_text(&probe, seconds, 0);
    return index_find(&probe, &b->index) == kIndexOk;
}

// Two bulletins of one second would share a key; the later one takes the next free second.
StoreStatus insert_at_free_second(BulletinBatch* b, int32_t offset, long long* seconds,
                                  IndexEntry* entry) {
    for (;;) {
        set_key_text(entry, *seconds, offset);
        if (index_insert(entry, &b->index) == kIndexOk) return store_ok();
        if (!key_taken(b, *seconds)) return store_refused();
        ++*seconds;
    }
}

// What a refusal of the appender (an offset past 32 bits, a line count a header cannot hold)
// is to the batch: the data file takes no more.
StoreStatus as_write_failure(StoreStatus s) {
    return s.code == StoreCode::kRefused ? store_failed(EFBIG) : s;
}

// Entries whose records are now wholly in the file are safe.
void forget_written_entries(BulletinBatch* b) {
    size_t written = 0;
    while (written < b->unwritten.size() && b->unwritten[written].second <= b->data.file_end) {
        ++written;
    }
    b->unwritten.erase(b->unwritten.begin(), b->unwritten.begin() + (long)written);
}

// The appender has cut the failed block off the file, but a block may end inside a record: the
// file goes back to the start of the first record not written whole, and those records lose
// their entries.
void remove_unwritten_entries(BulletinBatch* b) {
    if (!b->unwritten.empty()) {
        // A cut that fails leaves bytes after the last whole record that no entry points at
        // (the entries go below either way); the batch ends with its write failure all the same.
        (void)bulletin_appender_cut(&b->data, b->unwritten.front().first.data_offset);
    }
    for (auto& pending : b->unwritten) index_delete(&pending.first, &b->index);
    b->unwritten.clear();
}

// Rolls the given-up change back at once, so that no entry points at a record that never
// became durable.  A rollback that fails part-way is run again once, as db_recover asks.
// False when the index is still not back: its journal then stays on the disk, and the next
// writer rolls it back under the lock before it changes anything (store/recovery.h).
[[nodiscard]] bool give_up_index_change(BulletinBatch* b, const char* index_path) {
    index_abandon(&b->index);
    b->index_open = 0;
    char data_path[kPathCapacity];
    if (!db_sibling_path(index_path, kDataSuffix, data_path, sizeof data_path)) return false;
    RecoverReport report;
    StoreStatus result = db_recover(index_path, data_path, &report);
    if (result.code == StoreCode::kFailed) result = db_recover(index_path, data_path, &report);
    return result.ok();
}

}  // namespace

StoreStatus batch_begin(BulletinBatch* b, const char* data_path, const char* index_path) {
    b->unwritten.clear();
    b->index_open = 0;
    StoreStatus opened = bulletin_appender_open(&b->data, data_path);
    if (!opened.ok()) return opened;
    if (file_kind(index_path) != kFileMissing) {
        index_open(index_path, &b->index, kNoDuplicates);
    } else {
        index_create(index_path, &b->index, kNoDuplicates);
    }
    b->index_open = 1;
    return store_ok();
}

StoreStatus batch_add(BulletinBatch* b, BulletinHeader* header, const char* const* lines, int count,
                      long long* seconds, int flush_now, const int* lengths) {
    int32_t offset = 0;
    StoreStatus written = bulletin_appender_offset(&b->data, &offset);
    if (!written.ok()) return as_write_failure(written);
    IndexEntry entry;
    StoreStatus inserted = insert_at_free_second(b, offset, seconds, &entry);
    if (!inserted.ok()) return inserted;
    int32_t record_end = 0;
    written = bulletin_appender_add(&b->data, header, lines, count, &offset, lengths);
    if (written.ok()) written = bulletin_appender_offset(&b->data, &record_end);
    b->unwritten.push_back({entry, written.ok() ? record_end : INT64_MAX});
    if (written.ok() && flush_now) written = bulletin_appender_flush(&b->data);
    if (!written.ok()) {
        remove_unwritten_entries(b);
        return as_write_failure(written);
    }
    forget_written_entries(b);
    bulletin_appender_start_write_back(&b->data);
    return store_ok();
}

StoreStatus batch_commit(BulletinBatch* b, const char* index_path) {
    StoreStatus status = store_ok();
    if (b->data.fd >= 0) {
        status = bulletin_appender_flush(&b->data);
        if (!status.ok() && b->index_open) remove_unwritten_entries(b);
        b->unwritten.clear();
        if (fdatasync(b->data.fd) != 0) {
            status = store_failed(errno);
            // A rollback that did not finish leaves its journal for the next writer; the
            // batch has failed either way.
            if (b->index_open) (void)give_up_index_change(b, index_path);
        }
        StoreStatus closed = bulletin_appender_close(&b->data);
        if (status.ok()) status = closed;
    }
    if (b->index_open) index_close(&b->index);
    b->index_open = 0;
    return status;
}

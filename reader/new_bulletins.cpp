// The caller's place and the bulletins new since it (reader/new_bulletins.h).
//
// Invariant: `known_place` is the place as this door last read or wrote it; it only spares
// writes that could not move the place (the file itself refuses a move back, so another node
// of the same caller moving it on meanwhile is never undone).
#include "reader/new_bulletins.h"

#include <cstdio>
#include <cstring>

#include "door/last_read_setting.h"
#include "door/settings.h"
#include "door/terminal.h"
#include "reader/reader.h"
#include "store/durable.h"
#include "store/lastread.h"
#include "store/recovery.h"

namespace {

constexpr size_t kLockNameCapacity = 4096;
constexpr char kNewCountLine[] = "You have %d new bulletins since your last call.\r\n";
constexpr char kNoNewLine[] = "No new bulletins since your last call.\r\n";

char known_place[kKeyBufferSize];

// The caller's place, "" for none; the lock must be held.
void read_place() {
    char key[kKeyBufferSize] = "";
    if (last_read_get(last_read_setting.file_name, door_settings.caller_name, key, sizeof key) !=
        1) {
        key[0] = '\0';
    }
    snprintf(known_place, sizeof known_place, "%s", key);
}

// The keys after the place, counted with the cursor put after it as a run's first step is.
int count_after_place(IndexFile* ix) {
    IndexEntry entry;
    if (known_place[0] == '\0') {
        index_first(ix);
    } else {
        index_entry_set(&entry, known_place, 0);
        index_find(&entry, ix);
    }
    int count = 0;
    while (index_next(&entry, ix) == kIndexOk) count++;
    return count;
}

// The place and the count, for a moment under the shared lock, outside any run.
int new_bulletin_count() {
    char path[kLockNameCapacity];
    DbLock lock;
    int held = db_lock_path(door_settings.index_file_name, path, sizeof path) &&
               db_lock_open(&lock, path, 0) &&
               db_acquire_recovered(&lock, kLockShared, door_settings.index_file_name,
                                    watch_caller_while_waiting);
    read_place();
    int count = 0;
    if (file_kind(door_settings.index_file_name) != kFileMissing) {
        IndexFile ix;
        index_open(door_settings.index_file_name, &ix, 0);
        count = count_after_place(&ix);
        index_close(&ix);
    }
    if (held) db_lock_release(&lock);
    db_lock_close(&lock);
    return count;
}

// Holds the run's lock exclusively for one write.  When nobody else changed the files since
// the run's last step, the raise is this hold's own and the run need not start again from
// the files at its next step.
void write_place(const char* key) {
    DbLock* lock = &reader_state.lock;
    if (db_acquire_recovered(lock, kLockExclusive, door_settings.index_file_name,
                             watch_caller_while_waiting) != 1) {
        return;
    }
    bool only_ours = lock->count - 1 == reader_state.seen_count;
    int moved = last_read_advance(last_read_setting.file_name, door_settings.caller_name, key);
    if (moved == 1) {
        snprintf(known_place, sizeof known_place, "%s", key);
    } else if (moved == 0) {
        read_place();  // another node of this caller went further
    }
    if (only_ours) reader_state.seen_count = lock->count;
    db_lock_release(lock);
}

}  // namespace

int new_bulletins_on() {
    return last_read_setting.on == 1 ? 1 : 0;
}

void show_new_bulletins_line() {
    if (!new_bulletins_on()) return;
    int count = new_bulletin_count();
    set_colour(kColourNormal);
    if (count > 0) {
        door_printf(kNewCountLine, count);
    } else {
        door_puts(kNoNewLine);
    }
}

void read_new_bulletins() {
    if (!new_bulletins_on()) return;
    read_bulletins_after_place();
}

void start_run_after_place(ReadingRun* run) {
    DbLock* lock = &reader_state.lock;
    int held = db_acquire_recovered(lock, kLockShared, door_settings.index_file_name,
                                    watch_caller_while_waiting);
    read_place();
    if (held) db_lock_release(lock);
    if (known_place[0] == '\0') return;  // everything is new: the run's own start
    index_entry_set(&run->entry, known_place, 0);
    run->on_key = 1;
    run->refind = 1;
}

void note_shown_in_full(const ReadingRun* run) {
    if (!new_bulletins_on() || door_settings.caller_name[0] == '\0') return;
    const char* key = run->entry.key;
    if (!last_read_key_well_formed(key) || strcmp(key, known_place) <= 0) return;
    write_place(key);
}

// The caller's place and the bulletins new to the caller (reader/new_bulletins.h).
//
// Invariants: `known` is the place as this door last read or wrote it; it decides the marks
// and spares writes that could not change the file, and every change of the file is made
// from the record read afresh under the exclusive hold, so that another node of the same
// caller reading meanwhile is never undone.  `at_run_start` is the place as the current run
// started: a reading of the new bulletins shows what was new then, so that a step back finds
// the bulletin it showed before even though that one is read by now.
#include "reader/new_bulletins.h"

#include <cstdio>
#include <cstring>

#include "base/path_capacity.h"
#include "reader/reader.h"
#include "settings/last_read_setting.h"
#include "settings/settings.h"
#include "store/durable.h"
#include "store/lastread.h"
#include "store/recovery.h"
#include "terminal/terminal.h"

namespace {

constexpr char kNewCountLine[] = "You have %d new bulletins since your last call.\r\n";
constexpr char kOneNewLine[] = "You have 1 new bulletin since your last call.\r\n";
constexpr char kNoNewLine[] = "No new bulletins since your last call.\r\n";
constexpr char kNewMark[] = "  *new*";

LastReadPlace known;
LastReadPlace at_run_start;

// The caller's place, empty for none; the lock must be held.
void read_place() {
    if (!last_read_get_place(last_read_setting.file_name, door_settings.caller_name, &known).ok()) {
        known = LastReadPlace();
    }
}

// The board's index and data file, open for a walk over the bulletins after a place.
// REQUIRES: the database lock held for as long as it is open.
struct Walk {
    IndexFile ix;
    BulletinReader data;
    IndexEntry entry;
    bool open = false;
};

Walk walk;  // static: the data file's window is too large for the stack

// Opens the files with the cursor put after the place as a run's first step is; false when
// the board has no index yet.
bool open_walk(const LastReadPlace& place) {
    if (file_kind(door_settings.index_file_name) == kFileMissing) return false;
    index_open(door_settings.index_file_name, &walk.ix, 0);
    // A data file that cannot be opened leaves the reader closed: walk_at_own then finds
    // no bulletin the caller's own.
    if (!bulletin_reader_open(&walk.data, door_settings.data_file_name).ok()) walk.data.fd = -1;
    if (place.key[0] != '\0') {
        index_entry_set(&walk.entry, place.key, 0);
        index_find(&walk.entry, &walk.ix);
    }
    walk.open = true;
    return true;
}

void close_walk() {
    if (!walk.open) return;
    bulletin_reader_close(&walk.data);
    index_close(&walk.ix);
    walk.open = false;
}

// 1 when the walk's current bulletin is the caller's own.
int walk_at_own() {
    BulletinHeader header;
    if (walk.data.fd < 0 ||
        !bulletin_reader_header(&walk.data, walk.entry.data_offset, &header).ok()) {
        return 0;
    }
    return caller_is_author(&header);
}

// The bulletins new to the caller, for a moment under the shared lock, outside any run.
int new_bulletin_count() {
    char path[kPathCapacity];
    DbLock lock;
    bool held = db_lock_path(door_settings.index_file_name, path, sizeof path) &&
                db_lock_open(&lock, path, 0).ok() &&
                db_acquire_recovered(&lock, kLockShared, door_settings.index_file_name,
                                     watch_caller_while_waiting)
                    .ok();
    read_place();
    int count = 0;
    if (open_walk(known)) {
        while (index_next(&walk.entry, &walk.ix) == kIndexOk) {
            if (!last_read_has_read(known, walk.entry.key) && !walk_at_own()) count++;
        }
        close_walk();
    }
    if (held) db_lock_release(&lock);
    db_lock_close(&lock);
    return count;
}

// Moves the place up over the bulletins after it that are read, the one of `key` (just
// shown in full) or the caller's own, to the first that is none of these.  A key the file
// cannot hold is passed over: it can never be read.  Returns 1 when the place moved.
// REQUIRES: the lock held.
int move_up_over_read(LastReadPlace* place, const char* key) {
    if (!open_walk(*place)) return 0;
    int moved = 0;
    while (index_next(&walk.entry, &walk.ix) == kIndexOk) {
        if (!last_read_key_well_formed(walk.entry.key)) continue;
        if (!last_read_has_read(*place, walk.entry.key) && strcmp(walk.entry.key, key) != 0 &&
            !walk_at_own()) {
            break;
        }
        moved |= last_read_move_to(place, walk.entry.key);
        if (place->count == 0 && strcmp(place->key, key) >= 0) break;  // nothing more to pass
    }
    close_walk();
    return moved;
}

// A full list of read keys loses those whose bulletins are gone (killed since), which could
// otherwise keep every later key out of it for good.  REQUIRES: the lock held.
void drop_gone_keys(LastReadPlace* place) {
    if (place->count < kLastReadMaxReadKeys || !open_walk(LastReadPlace())) return;
    LastReadPlace kept;
    snprintf(kept.key, sizeof kept.key, "%s", place->key);
    for (int i = 0; i < place->count; i++) {
        IndexEntry probe;
        index_entry_set(&probe, place->read[i], 0);
        if (index_find(&probe, &walk.ix) == 1) last_read_note_read(&kept, place->read[i]);
    }
    close_walk();
    *place = kept;
}

// Holds the run's lock exclusively for the read and the write of the caller's record.  When
// nobody else changed the files since the run's last step, the raise is this hold's own and
// the run need not start again from the files at its next step.
void write_read(const char* key) {
    DbLock* lock = &reader_state.lock;
    if (!db_acquire_recovered(lock, kLockExclusive, door_settings.index_file_name,
                              watch_caller_while_waiting)
             .ok()) {
        return;
    }
    bool only_ours = lock->count - 1 == reader_state.seen_count;
    LastReadPlace place;
    StoreStatus got =
        last_read_get_place(last_read_setting.file_name, door_settings.caller_name, &place);
    if (got.ok() && !last_read_has_read(place, key)) {
        drop_gone_keys(&place);
        int changed = move_up_over_read(&place, key);
        changed |= last_read_note_read(&place, key);
        if (changed &&
            last_read_put_place(last_read_setting.file_name, door_settings.caller_name, place)
                .ok()) {
            known = place;
        }
    } else if (got.ok()) {
        known = place;  // already read, on another node of this caller
    }
    if (only_ours) reader_state.seen_count = lock->count;
    db_lock_release(lock);
}

int is_callers_own(const ReadingRun* run) {
    return caller_is_author(&run->header);
}

}  // namespace

int new_bulletins_on() {
    return last_read_setting.on == 1 ? 1 : 0;
}

void show_new_bulletins_line() {
    if (!new_bulletins_on()) return;
    int count = new_bulletin_count();
    set_colour(kColourNormal);
    if (count > 1) {
        door_printf(kNewCountLine, count);
    } else {
        door_puts(count == 1 ? kOneNewLine : kNoNewLine);
    }
}

void say_no_new_bulletins() {
    set_colour(kColourNormal);
    door_puts(kNoNewLine);
}

void read_new_bulletins() {
    if (!new_bulletins_on()) return;
    if (new_bulletin_count() == 0) {
        say_no_new_bulletins();
        wait_any_key();
        return;
    }
    read_bulletins_after_place();
}

void start_run_with_place(ReadingRun* run, int after_place) {
    if (!new_bulletins_on()) return;
    DbLock* lock = &reader_state.lock;
    bool held = db_acquire_recovered(lock, kLockShared, door_settings.index_file_name,
                                     watch_caller_while_waiting)
                    .ok();
    read_place();
    if (held) db_lock_release(lock);
    at_run_start = known;
    if (!after_place || known.key[0] == '\0') return;  // from the run's own start
    index_entry_set(&run->entry, known.key, 0);
    run->on_key = 1;
    run->refind = 1;
}

int new_at_run_start(const ReadingRun* run) {
    return !last_read_has_read(at_run_start, run->entry.key) && !is_callers_own(run);
}

const char* new_bulletin_mark(const ReadingRun* run) {
    if (!new_bulletins_on() || last_read_has_read(known, run->entry.key) || is_callers_own(run)) {
        return "";
    }
    return kNewMark;
}

void note_shown_in_full(const ReadingRun* run) {
    if (!new_bulletins_on() || door_settings.caller_name[0] == '\0') return;
    const char* key = run->entry.key;
    if (!last_read_key_well_formed(key) || last_read_has_read(known, key)) return;
    write_read(key);
}

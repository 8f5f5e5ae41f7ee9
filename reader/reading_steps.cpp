// The reading run's steps through the database, each under the database lock: shared for a
// step (the index step and the record's header), exclusive for a kill.  A step that finds the
// lock file's counter moved since the run last had the files forgets its cached nodes,
// reloads the root block, reopens the data file (a pack may have replaced it) and puts the
// cursor back by the key it stood on, so the run goes on with the right next bulletin: keys
// posted meanwhile may come or not, none comes twice, no old offset is read in a packed file.
//
// A non-stop run, which only steps one way and never kills, takes its next entries
// kStepsAhead at a time under one hold and uses each only while the counter, read through the
// lock file's mapping without a system call, still stands where it stood under that hold: the
// entry is then the one a step of its own would have found, and its header is read as the
// text always is, outside the lock.  A counter that moved drops the rest, and the next hold
// starts again from the files by the key of the last entry used.
//
// Invariant: outside a step the run holds no lock, and reader_state.seen_count is the counter
// the run's cached nodes, root block and data file agree with; while entries taken ahead are
// left, the cursor stands on the last one taken.
#include <cstdio>
#include <cstdlib>

#include "base/path_capacity.h"
#include "reader/bulletin_search.h"
#include "reader/reading_run.h"
#include "settings/settings.h"
#include "store/invariant.h"
#include "store/recovery.h"
#include "terminal/terminal.h"

namespace {

// A board whose lock file cannot even be read is read without the lock, as it always was: a
// failed open leaves the lock closed, and every hold of the run is then refused.
void open_lock() {
    char path[kPathCapacity];
    if (!db_lock_path(door_settings.index_file_name, path, sizeof path)) return;
    (void)db_lock_open(&reader_state.lock, path, 0);
}

// True when the lock is held in `mode`; false when it cannot be had (then nothing is held).
[[nodiscard]] bool hold(int mode) {
    return db_acquire_recovered(&reader_state.lock, mode, door_settings.index_file_name,
                                watch_caller_while_waiting)
        .ok();
}

// The shared hold of one step.  A board whose lock cannot be had is read without it, as such
// a board always was: the step then goes by the counter as the run last saw it.  Returns
// whether the lock is held.
[[nodiscard]] bool hold_for_reading() {
    return hold(kLockShared);
}

void let_go(bool held) {
    reader_state.seen_count = reader_state.lock.count;
    if (held) db_lock_release(&reader_state.lock);
}

bool files_changed() {
    return reader_state.lock.count != reader_state.seen_count;
}

void go_to_run_start(const ReadingRun* run) {
    if (run->newest_first == 1) {
        index_last(&reader_state.index);
    } else {
        index_first(&reader_state.index);
    }
}

// A data file that cannot be opened leaves the reader closed: each header the run reads is
// then cleared (read_current_header), as for a record the file does not hold, and the next
// start from the files tries the file again.
void open_data_file(ReadingRun* run) {
    if (!bulletin_reader_open(&run->data, door_settings.data_file_name).ok()) run->data.fd = -1;
}

void reopen_data_file(ReadingRun* run) {
    bulletin_reader_close(&run->data);
    open_data_file(run);
}

// The cached nodes and the root block no longer describe the file.  The run commits each
// kill under the hold that made it, so the index holds no change a reload would refuse.
void start_again_from_the_files(ReadingRun* run) {
    StoreStatus reloaded = index_reload(&reader_state.index);
    KOV_INVARIANT(reloaded.ok());
    (void)reloaded;
    reopen_data_file(run);
}

// Stands on the key again, or, when it is gone, where the step the given way yields the
// key that follows it that way.  A failed search leaves the cursor where index_next gives the
// lowest key above the searched one, but where index_prev would pass over the highest key
// below it; one forward step first puts it right for a backward step.
void put_back_by_key(ReadingRun* run, StepWay way) {
    IndexEntry probe;
    index_entry_set(&probe, run->entry.key, 0);
    if (index_find(&probe, &reader_state.index) == 1) return;
    if (way == StepWay::kPrev) index_next(&probe, &reader_state.index);
}

void catch_up(ReadingRun* run, StepWay way) {
    if (files_changed()) {
        start_again_from_the_files(run);
        if (run->on_key) {
            run->refind = 1;
        } else {
            go_to_run_start(run);
        }
    }
    if (run->refind) put_back_by_key(run, way);
    run->refind = 0;
}

}  // namespace

void begin_run_files(ReadingRun* run) {
    open_lock();
    bool held = hold_for_reading();
    // Maps the counter, so that no hold of the run reads it with a system call of its own.
    db_lock_peek_count(&reader_state.lock);
    index_open(door_settings.index_file_name, &reader_state.index, 0);
    reader_state.index_open = 1;
    go_to_run_start(run);
    open_data_file(run);
    run->on_key = 0;
    run->refind = 0;
    let_go(held);
}

namespace {

int index_step(IndexEntry* entry, StepWay way) {
    IndexFile* ix = &reader_state.index;
    return way == StepWay::kNext ? index_next(entry, ix) : index_prev(entry, ix);
}

void take_ahead(StepsAhead* ahead, StepWay way) {
    ahead->count = 0;
    ahead->next = 0;
    ahead->at_end = 0;
    while (ahead->count < kStepsAhead) {
        int result = index_step(&ahead->entries[ahead->count], way);
        if (result != kIndexOk) {
            ahead->at_end = 1;
            ahead->end_result = static_cast<int16_t>(result);
            return;
        }
        ahead->count++;
    }
}

// The next entry taken ahead, or what the hold's last step found.
int use_ahead(ReadingRun* run) {
    StepsAhead* ahead = &run->ahead;
    if (ahead->next == ahead->count) return ahead->end_result;
    run->entry = ahead->entries[ahead->next++];
    run->on_key = 1;
    read_current_header(run);
    return kIndexOk;
}

int step_taken_ahead(ReadingRun* run, StepWay way) {
    StepsAhead* ahead = &run->ahead;
    if (ahead->next < ahead->count || ahead->at_end) {
        if (db_lock_peek_count(&reader_state.lock) == reader_state.seen_count) {
            return use_ahead(run);
        }
        if (ahead->next < ahead->count) run->refind = 1;  // the cursor is past the unused ones
        *ahead = StepsAhead{};
    }
    bool held = hold_for_reading();
    catch_up(run, way);
    take_ahead(ahead, way);
    let_go(held);
    return use_ahead(run);
}

}  // namespace

int locked_step(ReadingRun* run, StepWay way) {
    if (run->non_stop) return step_taken_ahead(run, way);
    bool held = hold_for_reading();
    catch_up(run, way);
    int result = index_step(&run->entry, way);
    if (result == kIndexOk) {
        run->on_key = 1;
        read_current_header(run);
    }
    let_go(held);
    return result;
}

int locked_delete(ReadingRun* run) {
    if (!hold(kLockExclusive)) return kIndexNotFound;  // "Deletion failed"
    // index_delete finds its entry by the key, so the cursor needs no putting back first.
    if (files_changed()) start_again_from_the_files(run);
    int result = index_delete(&run->entry, &reader_state.index);
    index_commit(&reader_state.index);
    run->refind = 1;
    let_go(true);
    return result;
}

int locked_seek(ReadingRun* run, const char* key) {
    bool held = hold_for_reading();
    if (files_changed()) start_again_from_the_files(run);
    index_entry_set(&run->entry, key, 0);
    int result = index_find(&run->entry, &reader_state.index);
    if (result == kIndexOk) {
        run->on_key = 1;
        run->refind = 0;
        read_current_header(run);
    }
    let_go(held);
    return result;
}

void locked_search(ReadingRun* run, const char* folded_phrase, SearchHits* hits) {
    bool held = hold_for_reading();
    if (files_changed()) start_again_from_the_files(run);
    search_board(&reader_state.index, run->data.fd, folded_phrase, hits);
    run->on_key = 0;
    run->refind = 0;
    go_to_run_start(run);
    let_go(held);
}

void end_run_files(ReadingRun* run) {
    bulletin_reader_close(&run->data);
    reader_state.index_open = 0;
    index_close(&reader_state.index);
    db_lock_close(&reader_state.lock);
}

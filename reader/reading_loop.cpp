// The reading loop: one run lists the bulletins of the index from one end to the other, each
// followed by the reading prompt, and lets the sysop or the author kill the one on screen.
//
// Invariants: `position` counts the bulletins of this run that still exist up to the current
// one; after a kill the next step puts the cursor back by the killed key, so that it yields
// the bulletin that followed the killed one in the reading order.  A kill is written to the
// file at once, under the database lock; while the index is open a registered exit handler
// still closes it however the door ends (carrier loss, time limit, a signal, a damaged index).
#include <cstdio>
#include <cstdlib>

#include "base/database_names.h"
#include "call/door_log.h"
#include "reader/bulletin_search.h"
#include "reader/new_bulletins.h"
#include "reader/reader.h"
#include "reader/reading_run.h"
#include "settings/settings.h"
#include "store/durable.h"
#include "store/fatal.h"
#include "store/invariant.h"
#include "terminal/terminal.h"

ReaderState reader_state;

namespace {

constexpr int kKeyEnter = 13;

constexpr char kReadPrompt[] = "[ENTER] for Next, [P]revious  [N]on-stop%s%s";
constexpr char kStopPart[] = "  [S]top";
constexpr char kKillPart[] = "  [K]ill";
constexpr char kNoBulletins[] = "No new bulletins have been posted.\r\n\r\n";
constexpr char kAlreadyFirst[] =
    "\r\nAlready at the first Bulletin.\r\nMarching along to the next bulletin instead.\r\n";
constexpr char kSureQuestion[] = "Sure? [y/N]";
constexpr char kDeletionFailed[] = "Deletion failed, please contact author of KOV.\n";

// What a key at the reading prompt leads to.
enum class KeyOutcome { kIgnored, kAccepted, kShowPrevious };

// --- Closing the index on the way out ---
//
// A kill is committed under the hold that made it, so the index holds a change only while a
// kill is under way, and only a damaged index ends the door then (call/store_fault.h): the
// index is faulted, and its close writes nothing, so the journal of the kill stays for the
// rollback at the next hold of the lock.  Every other way out finds the index unchanged.
// Either way an exit handler closes it: a close that fails there gets the store's line, and
// the other exit handlers still run.

void close_index_at_exit() {
    if (!reader_state.index_open) return;
    reader_state.index_open = 0;
    StoreStatus closed = index_close_unchanged(&reader_state.index);
    KOV_INVARIANT(closed.code != StoreCode::kRefused);
    if (closed.code != StoreCode::kFailed) return;
    char line[128];
    store_fault_line(store_damaged(0, kFatalWrite), "\n", line, sizeof line);
    fputs(line, stdout);
    fflush(stdout);
}

void register_exit_guard_once() {
    if (reader_state.exit_guard_set) return;
    reader_state.exit_guard_set = 1;
    atexit(close_index_at_exit);
}

// --- Start and end of a run ---

void report_nothing_to_read() {
    if (door_settings.express_mode == 1) {
        set_colour(kColourNoNews);
        door_puts(kNoBulletins);
    } else {
        show_text_file(door_settings.no_new_file_name);
    }
    wait_any_key();
}

void open_run(ReadingRun* run, int newest_first) {
    register_exit_guard_once();
    run->newest_first = newest_first;
    begin_run_files(run);
    run->position = 0;
    run->non_stop = 0;
    run->stop_requested = 0;
}

void close_run(ReadingRun* run) {
    if (run->position == 0 && run->new_only) {
        say_no_new_bulletins();  // the last new one was killed, or every one since the count
    } else if (run->position == 0) {
        show_text_file(door_settings.no_new_file_name);
    }
    wait_any_key();
    end_run_files(run);
}

// --- Moving through the keys ---

// 1 when the run passes over the current bulletin: not new in a reading of the new ones, or
// not in the list the run reads.
int passed_over(const ReadingRun* run) {
    if (run->new_only && !new_at_run_start(run)) return 1;
    return run->only != nullptr && !search_hits_hold(*run->only, run->entry.key);
}

// One step the given way, over the bulletins the run does not show.
StoreStatus step_shown(ReadingRun* run, StepWay way) {
    StoreStatus result;
    do result = locked_step(run, way);
    while (result.ok() && passed_over(run));
    return result;
}

StoreStatus step_on(ReadingRun* run) {
    return step_shown(run, run->newest_first == 1 ? StepWay::kPrev : StepWay::kNext);
}

// A step back that finds nothing to show leaves the run on the bulletin on screen, whatever
// it passed over on the way.
StoreStatus step_back(ReadingRun* run) {
    const IndexEntry on_screen = run->entry;
    StoreStatus result = step_shown(run, run->newest_first == 1 ? StepWay::kNext : StepWay::kPrev);
    if (!result.ok()) run->entry = on_screen;
    return result;
}

// The next step starts from the killed key (locked_delete asks for it), in either order.
void continue_after_kill(ReadingRun* run) {
    run->position--;
}

void log_kill(const ReadingRun* run) {
    char title[kBulletinTitleSize + 1];
    bulletin_get_title(&run->header, title, sizeof title);
    const DoorSettings& s = door_settings;
    sysop_log(door_log, {(int)s.task_number, s.caller_name, "kill", run->entry.key, title});
}

// --- The reading prompt ---

int same_name(const char* a, const char* b) {
    for (;; a++, b++) {
        char x = (*a >= 'a' && *a <= 'z') ? (char)(*a - 'a' + 'A') : *a;
        char y = (*b >= 'a' && *b <= 'z') ? (char)(*b - 'a' + 'A') : *b;
        if (x != y) return 0;
        if (x == '\0') return 1;
    }
}

void show_read_prompt(int kill_right) {
    door_puts("\r\n");
    char prompt[kReadPromptBaseLength + 2 * kReadPromptPartLength + 1];
    snprintf(prompt, sizeof prompt, kReadPrompt, door_settings.no_stop == 1 ? "" : kStopPart,
             kill_right ? kKillPart : "");
    show_prompt(door_settings.colour_prompt, prompt, -1);
}

void say_already_first() {
    set_colour(kColourWarning);
    door_puts(kAlreadyFirst);
}

// Another node may have deleted every bulletin before this one since it was shown: then the
// step back finds none, the one on screen is the run's first, and the run goes on from its
// key.  Only a step that found a bulletin has read that bulletin's header afresh.
KeyOutcome answer_previous(ReadingRun* run, int kill_right) {
    erase_read_prompt(kill_right);
    if (run->position == 1) {
        say_already_first();
        return KeyOutcome::kAccepted;
    }
    if (!step_back(run).ok()) {
        run->position = 1;
        run->refind = 1;
        say_already_first();
        return KeyOutcome::kAccepted;
    }
    run->position--;
    door_puts("\r\n");
    return KeyOutcome::kShowPrevious;
}

KeyOutcome answer_key(ReadingRun* run, int key, int kill_right) {
    switch (key) {
        case kKeyEnter:
            note_shown_in_full(run);  // stepped past it
            return KeyOutcome::kAccepted;
        case 'N':
            note_shown_in_full(run);
            run->non_stop = 1;
            return KeyOutcome::kAccepted;
        case 'S':
            if (door_settings.no_stop == 1) return KeyOutcome::kIgnored;
            run->stop_requested = 1;
            return KeyOutcome::kAccepted;
        case 'K':
            if (!kill_right) return KeyOutcome::kIgnored;
            erase_read_prompt(kill_right);
            if (kill_bulletin(run) == 1) continue_after_kill(run);
            return KeyOutcome::kAccepted;
        case 'P':
            return answer_previous(run, kill_right);
        default:
            return KeyOutcome::kIgnored;
    }
}

// Shows the current bulletin and takes the caller's choice; kShowPrevious when the cursor
// has stepped back and the bulletin there is to be shown.
KeyOutcome show_and_choose(ReadingRun* run) {
    show_bulletin(run);
    // its last line reached; a record that could not be read was not shown
    if (!reader_state.stop_text && !run->unreadable) note_shown_in_full(run);
    if (run->non_stop) {
        door_puts("\r\n");
        // A listing reads no key that would find the caller gone.
        if (end_call_if_over() == 1) run->stop_requested = 1;
        return KeyOutcome::kAccepted;
    }
    int kill_right = run->unreadable ? 0 : has_kill_right(run);
    show_read_prompt(kill_right);
    for (;;) {
        int key = get_menu_key();
        if (key < kKeyNone) {
            run->stop_requested = 1;  // the call is over: the run ends, and with it the door
            return KeyOutcome::kAccepted;
        }
        KeyOutcome outcome = answer_key(run, key, kill_right);
        if (call_over() != 0) run->stop_requested = 1;  // ended at the kill question
        if (outcome == KeyOutcome::kIgnored) {
            keep_prompt();
            continue;
        }
        if (outcome == KeyOutcome::kShowPrevious) return outcome;
        erase_read_prompt(kill_right);
        door_puts("\r\n");
        return outcome;
    }
}

}  // namespace

int has_kill_right(const ReadingRun* run) {
    const DoorSettings& s = door_settings;
    // The console's own caller is the sysop; a dropfile's local caller has only their own rights.
    if (s.local_mode == 1 && s.local_time_limit != 1) return 1;
    // An empty name is no name: it must not match an empty sysop or author field.
    if (s.caller_name[0] == '\0') return 0;
    return same_name(s.caller_name, s.sysop_name) || caller_is_author(&run->header);
}

int caller_is_author(const BulletinHeader* header) {
    const char* caller = door_settings.caller_name;
    if (caller[0] == '\0') return 0;
    char author[kBulletinAuthorSize + 1];
    bulletin_get_author(header, author, sizeof author);
    return same_name(caller, author);
}

void erase_read_prompt(int kill_right) {
    set_colour(door_settings.colour_text);
    int length = kReadPromptBaseLength;
    if (door_settings.no_stop == 0) length += kReadPromptPartLength;
    if (kill_right) length += kReadPromptPartLength;
    print_erase(length);
}

int kill_bulletin(ReadingRun* run) {
    set_colour(kColourWarning);
    door_puts("\r\n");
    door_puts(kSureQuestion);
    remember_prompt(kColourWarning, kSureQuestion, -1);
    if (get_menu_key() != 'Y') return 0;
    if (locked_delete(run).ok()) {
        log_kill(run);
        return 1;
    }
    set_colour(kColourWarning);
    door_puts(kDeletionFailed);
    set_colour(kColourNormal);
    return 0;
}

namespace {

// The bulletins of the run from the one it stands on (`result` what the step to it returned).
void read_on(ReadingRun* run, StoreStatus result) {
    while (result.ok() && !run->stop_requested) {
        run->position++;
        while (show_and_choose(run) == KeyOutcome::kShowPrevious) {
        }
        result = step_on(run);
    }
}

void run_reading(int newest_first, int after_place) {
    if (!file_exists(door_settings.index_file_name)) {
        report_nothing_to_read();
        return;
    }
    ReadingRun run = {};
    open_run(&run, newest_first);
    run.new_only = (int16_t)after_place;
    start_run_with_place(&run, after_place);
    read_on(&run, step_on(&run));
    close_run(&run);
}

}  // namespace

void read_bulletins(int newest_first) {
    run_reading(newest_first, 0);
}

void read_bulletins_after_place() {
    run_reading(0, 1);
}

int read_bulletins_from(const char* key, const SearchHits* only) {
    if (!file_exists(door_settings.index_file_name)) return 0;
    ReadingRun run = {};
    open_run(&run, 1);
    run.only = only;
    start_run_with_place(&run, 0);
    if (!locked_seek(&run, key).ok()) {
        end_run_files(&run);
        return 0;
    }
    read_on(&run, store_ok());
    close_run(&run);
    return 1;
}

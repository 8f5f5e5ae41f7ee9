// State and steps of one reading run, shared by the reader's own sources: the run's index and
// data file, the current entry and header, the position count, and the paging state that
// lives for the whole process.
//
// Invariants: `reader_state.index_open` is 1 exactly while `reader_state.index` is open, so the
// exit guard closes it (and with it writes out a kill) on every way out of the door; the
// header always holds a whole, decoded record (cleared when the data file could not give one).
//
// Other nodes change the database while a run pauses for the caller.  The run touches the
// index and the data file only inside a step (reading_steps.cpp), under the database lock;
// a step that finds the lock file's counter moved since the run's last step starts again
// from the files as they are and finds its place by the key it stands on.  Between steps only
// the current record's lines are read, from the data file the step opened: records are only
// ever appended, and a pack moves the old file aside without changing it, so those bytes
// stay as they were.
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/bulletin.h"
#include "store/data_file.h"
#include "store/index.h"
#include "store/lock.h"

struct SearchHits;

// What the reader keeps for the life of the process.
struct ReaderState {
    int16_t page_line_count;  // lines already on the current page
    int16_t stop_text;        // 1: the caller answered N at More; rest of the text skipped
    IndexFile index;          // the run's index, open from the start of a run to its end
    int16_t index_open;       // 1 while `index` is open
    int16_t exit_guard_set;   // 1 once the exit handler that closes the index is registered
    DbLock lock;              // the database lock, open for the length of a run
    uint64_t seen_count;      // the lock file's counter when the run last had the files
};

extern ReaderState reader_state;

// A non-stop run's next entries, taken under one shared hold (reading_steps.cpp).
constexpr int kStepsAhead = 64;
struct StepsAhead {
    IndexEntry entries[kStepsAhead];
    int16_t count;           // entries taken
    int16_t next;            // the first not yet used
    int16_t at_end;          // 1: the last step of the hold found no more
    StoreStatus end_result;  // what that step returned
};

// One run of read_bulletins.
struct ReadingRun {
    int newest_first;        // 1: from the highest key down; 0: from the lowest up
    IndexEntry entry;        // the key last stepped to; the entry a kill deletes
    BulletinReader data;     // the data file, read through a window; fd -1 when not open
    BulletinHeader header;   // the current bulletin's header
    int16_t position;        // place of the current bulletin in this run, from 1
    int16_t non_stop;        // 1: the rest follows without paging or reading prompt
    int16_t stop_requested;  // 1: the run ends at the next step
    int16_t on_key;          // 1 once a step gave a key: the run stands on entry.key
    int16_t refind;          // 1: the cursor must be put back by entry.key before a step
    int16_t new_only;        // 1: only the bulletins new to the caller as the run started
    const SearchHits* only;  // when set, only these bulletins (a list's picks go on through it)
    StepsAhead ahead;        // a non-stop run's entries taken ahead; empty otherwise
    // 1 when a read of the current bulletin's record failed (not a file that ends early):
    // what was shown of it is not the bulletin, so it is not offered for a kill.
    int16_t unreadable;
};

// The way of one step through the keys.
enum class StepWay { kNext, kPrev };

// Length of the reading prompt without its two optional parts, and of each part.
constexpr int kReadPromptBaseLength = 40;
constexpr int kReadPromptPartLength = 8;

// Colour attributes of the reader's own messages.
constexpr int kColourWarning = 140;  // "Sure?", the failed deletion, already at the first
constexpr int kColourNoNews = 142;   // the express no-bulletins message

// --- Steps under the database lock (reading_steps.cpp) ---
// Opens the lock, the index and the data file, the cursor at the run's first end.
void begin_run_files(ReadingRun* run);
// A damaged index met by any of these ends the call (call/store_fault.h, door_end_if_damaged):
// they give back kOk and what else the index gave.
//
// One step the given way; on kOk the entry and its header are the current bulletin's.
// Returns what index_next or index_prev returned.
StoreStatus locked_step(ReadingRun* run, StepWay way);
// Deletes the current entry as a change of its own, whole on the disk before the lock is let
// go; the next step goes on from the deleted key.  Returns what index_delete returned (kRefused
// when the lock cannot be had).
StoreStatus locked_delete(ReadingRun* run);
// Stands on the bulletin of `key`: kOk with the entry and its header its own, kNotFound when
// the index no longer holds the key.
StoreStatus locked_seek(ReadingRun* run, const char* key);
// Finds the bulletins holding the folded phrase (reader/bulletin_search.h), newest first,
// under one shared hold; the cursor is then at no bulletin of the run.
void locked_search(ReadingRun* run, const char* folded_phrase, SearchHits* hits);
// Closes the data file, the index and the lock.
void end_run_files(ReadingRun* run);
// Reads the header at the entry's offset, or clears it when the data file cannot give it,
// leaving the data file at the record's first line; sets `unreadable` when a read failed.
void read_current_header(ReadingRun* run);

// --- Showing a bulletin (bulletin_view.cpp) ---
// Shows the box, date, author and text of the current entry and header (read by the step).
void show_bulletin(ReadingRun* run);
// Counts one text line and shows the More prompt when the page is full.
void page_break();
// Backspace, space, backspace `count` times: wipes a prompt just printed.
void print_erase(int count);

// --- The reading prompt and the kill (reading_loop.cpp) ---
// 1 when the caller may kill the current bulletin.
int has_kill_right(const ReadingRun* run);
// 1 when the caller is the bulletin's author, names compared without regard to case; an
// empty name is no one's.
int caller_is_author(const BulletinHeader* header);
// Wipes the reading prompt just printed, of the length the kill right gave it.
void erase_read_prompt(int kill_right);
// Asks "Sure?" and deletes the current entry; 1 when it was deleted.
int kill_bulletin(ReadingRun* run);

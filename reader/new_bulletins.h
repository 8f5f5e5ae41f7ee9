// "New since your last call": the caller's place in the last-read file (store/lastread.h),
// the count of bulletins after it on the main menu, the reading of those bulletins oldest
// first, and the move of the place as bulletins are shown in full.  Everything here does
// nothing while kov.ctl has no `lastread` line (door/last_read_setting.h).
//
// The place is the key of the newest bulletin the caller has been shown in full, in any
// reading: its last line reached, or the caller stepped past it to the next.  It moves only
// forward; a kill or a pack never touches it, and since bulletins are found by key, a place
// standing on a key that is gone still says where the new ones start.
#pragma once

#include "reader/reading_run.h"

// 1 when kov.ctl turned the feature on.
int new_bulletins_on();

// The menu's line under the banner: how many bulletins follow the caller's place.
void show_new_bulletins_line();

// One reading, oldest first, of the bulletins after the caller's place.
void read_new_bulletins();

// Puts a run that is about to start where its first step yields the first bulletin after the
// caller's place.  REQUIRES: begin_run_files has run.
void start_run_after_place(ReadingRun* run);

// The current bulletin of the run has been shown in full: the caller's place moves up to it,
// unless it already stands on or past it.  One write, under the database lock held
// exclusively for it.
void note_shown_in_full(const ReadingRun* run);

// "New since your last call": the caller's place in the last-read file (store/lastread.h),
// the count of bulletins new to the caller on the main menu, the reading of those bulletins
// oldest first, the mark of a new bulletin in every reading, and the move of the place as
// bulletins are shown in full.  Everything here does nothing while kov.ctl has no `lastread`
// line (settings/last_read_setting.h).
//
// A bulletin is new to the caller when its key is above the place, it is not one of the
// keys read above the place, and the caller is not its author (names compared as the kill
// right compares them).  A bulletin shown in full (its last line reached, or the caller
// stepped past it to the next) is read; then the place moves to the highest key up to which
// every bulletin above the old place is read or the caller's own, so that reading the newest
// first never makes an unread older one old.  The place and the read keys only move forward;
// a kill or a pack never touches them, and since bulletins are found by key, a place
// standing on a key that is gone still says where the new ones start.
#pragma once

#include "reader/reading_run.h"

// 1 when kov.ctl turned the feature on.
int new_bulletins_on();

// The menu's line under the banner: how many bulletins are new to the caller.
void show_new_bulletins_line();

// One reading, oldest first, of the bulletins new to the caller; when there is none, the
// line that says so and a key.
void read_new_bulletins();

// A run is about to start (REQUIRES: begin_run_files has run): takes the caller's place as
// the file holds it.  With after_place, also puts the run where its first step yields the
// first bulletin after the place.
void start_run_with_place(ReadingRun* run, int after_place);

// 1 when the current bulletin was new to the caller as the run started: the bulletins a
// reading of the new ones shows (stepping back too).
int new_at_run_start(const ReadingRun* run);

// The mark the current bulletin's date line ends with: "" unless it is new to the caller.
const char* new_bulletin_mark(const ReadingRun* run);

// "No new bulletins since your last call.", in the reader's colours.
void say_no_new_bulletins();

// The current bulletin of the run has been shown in full: it is read, and the place moves up
// over what is read.  One read and one write of the caller's record, under the database lock
// held exclusively for them.
void note_shown_in_full(const ReadingRun* run);

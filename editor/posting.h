// Posting a typed bulletin: its title before the text, and on Save its key and its place in
// the database: the record at the end of the data file and its index entry, in one batch.
//
// `posting` is the program-wide state of the bulletin being composed.  The index is open only
// while a save holds the database lock (store/lock.h), so a posting never holds it while
// waiting for the caller.  An entry is put into the index only for a record that was written
// whole and reached the disk.
#pragma once

#include <cstdint>

#include "store/layout.h"

constexpr int kTitleMax = kBulletinTitleSize - 1;  // characters the caller may type
constexpr int kKeyTextSize = 24;                   // decimal seconds of any 64-bit time, NUL

struct PostingState {
    char bulletin_title[kBulletinTitleSize];  // title of the bulletin being composed
    char bulletin_key[kKeyTextSize];          // its key: posting time in decimal seconds
};

extern PostingState posting;

// Asks for the title; 1 when one was typed, else 0 (the editor is then left).
int ask_title();
// 1 after setting bulletin_key when there is something to save, else 0.
int stamp_bulletin();
// Writes the record, empties the line list and indexes the bulletin.  Returns 1 when it was
// written and indexed; 0 after telling the caller it could not be saved.
int save_bulletin();

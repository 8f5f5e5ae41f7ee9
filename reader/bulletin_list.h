// The main menu's [T]itles and [F]ind, there only while kov.ctl has a `titles` line: a
// numbered list of bulletins, newest first, one a line (number, date, author, title, cut to
// the screen's 80 columns), paged by the caller's screen length.  At each page the caller
// types a number and Enter to read that bulletin, Enter for the next page, or Q for the menu.
// A reading from a picked bulletin is a reading newest first that starts there and goes on
// through the list's bulletins only (every bulletin for [T]itles, the matches for [F]ind).
//
// A number names the bulletin listed under it, by its key: another node's kill, posting or
// pack between the list and the pick moves no number onto another bulletin, and a number
// whose bulletin is gone says so.  Each page is read under the lock a step at a time, as the
// reading's steps are, and goes on by the key of the last bulletin listed.
#pragma once

// 1 when kov.ctl turned the list and the search on.
int titles_on();

// [T]itles: every bulletin of the board.
void list_titles();

// [F]ind: asks for a word or phrase and lists the bulletins that hold it.
void find_bulletins();

// The reading loop: lists the bulletins of the database one at a time.
#pragma once

// One run of the reading loop; newest_first 1 walks from the highest key
// down, 0 from the lowest key up.  May end the process on carrier loss or at
// the time limit.
void read_bulletins(int newest_first);
// One run oldest first from the first bulletin after the caller's place (reader/new_bulletins.h).
void read_bulletins_after_place();

struct SearchHits;
// One run newest first from the bulletin of `key`, over the bulletins of `only` when it is
// set (a list's order).  0, with nothing shown, when the index no longer holds the key.
int read_bulletins_from(const char* key, const SearchHits* only);

// Shows a plain text file (the display files) on the caller's screen.
void show_text_file(const char* file_name);

// The steps of a run (show_bulletin, page_break, erase_read_prompt, kill_bulletin) are
// declared with the run's state in reader/reading_run.h.

// The reading loop: lists the bulletins of the database one at a time.
#pragma once

// One run of the reading loop; newest_first 1 walks from the highest key
// down, 0 from the lowest key up.  May end the process on carrier loss or at
// the time limit.
void read_bulletins(int newest_first);
// One run oldest first from the first bulletin after the caller's place (reader/new_bulletins.h).
void read_bulletins_after_place();

// Shows a plain text file (the display files) on the caller's screen.
void show_text_file(const char* file_name);

// The steps of a run (show_bulletin, page_break, erase_read_prompt, kill_bulletin) are
// declared with the run's state in reader/reading_run.h.

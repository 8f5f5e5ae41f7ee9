// The paths a sysop names in kov.ctl or on a command line for a file of their own (the log,
// the last-read file): which may be used.  A program writes such a file, and may replace it
// whole, so a path that stands for anything else would have that thing written over: a device
// node replaced by a regular file, a FIFO that holds the program at its open, a symbolic link
// that leads the write elsewhere, or the database itself turned into a table of places.
//
// A usable path names a regular file, or nothing yet, that is none of the board's own files.
// The board's files are told by name in the board's directory (the database's files and their
// work files, kov.ctl, the display files, the programs) and, for those that are there, as the
// same file under another name (a hard link, another spelling of the path).
#pragma once

// Why the path may not be used, as the rest of a sentence that names it ("is a symbolic
// link", ...), or nullptr when it may.  index_file_name is the board's index (prefix + ".idx"
// in the board's directory).  Never opens the path: a FIFO would hold the program there.
const char* sysop_path_refusal(const char* path, const char* index_file_name);

// 1 when the path names one of the board's own files, as above; else 0.
int board_file_named(const char* path, const char* index_file_name);

// The sysop's log: one line per change a program makes to the database (a posting, a kill, an
// import run, a deletion run, a pack, a repair), appended to the file that the `log` line of
// the board's kov.ctl names.  Without that line nothing is written.
//
//   2026-12-25 04:01:46 | node 1 | Jane Caller | post | 1800000000 | Opening hours
//   time (local)        | node   | caller      | what | key        | title, or the counts
//
// A utility has no node ("-") and signs with the sysop of kov.ctl; a field that does not
// apply is "-".  Control characters in any field show as '?', so the log is safe to page.
// The log is UTF-8: names and titles, which the board keeps in code page 437, are converted.
//
// Invariants: each line is formatted whole (at most kSysopLogLineMax bytes, the detail cut to
// fit, never inside a character) and written with one write() on a descriptor opened with
// O_APPEND, so the lines of several nodes sharing one log never mix.  Only a regular file that
// is none of the board's own files is written (store/board_files.h), and its open never waits:
// anything else is skipped with one line on standard error.  A log that cannot be written
// changes nothing else: the change it records is already done.
#pragma once

#include <cstddef>

constexpr size_t kSysopLogLineMax = 512;

// What one line records.  Null fields are "-"; a null caller is the sysop of kov.ctl.
struct SysopLogLine {
    int node;                 // the door's node, -1 for a utility
    const char* caller;       // who made the change
    const char* action;       // "post", "kill", "import", "delete", "pack", "repair"
    const char* key;          // the bulletin's key
    const char* detail;       // its title, or what the action counted
    int detail_is_cp437 = 1;  // 1: a title, converted; 0: the utilities' counts, as they are
};

// Appends the line to the board's log, if it has one.  Returns 1 when a line was written, 0
// when there is no log, -1 when the log could not be written.
int sysop_log(const char* board_file, const SysopLogLine& line);

// The utilities' one line: the action with what it counted (a printf format and its values),
// signed by the sysop of kov.ctl, with no node and no key.  Returns as sysop_log.
int sysop_log_counts(const char* board_file, const char* action, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The sysop's log: one line per change a program makes to the database (a posting, a kill, an
// import run, a deletion run, a pack, a repair), appended to the file that the `log` line of
// the board's kov.ctl names.  Without that line nothing is written.  The board's kov.ctl is
// the one beside the database, wherever -D puts it; each program reads it for the log once,
// at start, into a SysopLog, and every line of the run goes where that says.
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
#include <string>

constexpr size_t kSysopLogLineMax = 512;

// What the log needs of the board, read once from the board's kov.ctl.
struct SysopLog {
    std::string path;             // the `log` file, a relative name taken from the database's
                                  // directory; "" when there is no log
    std::string sysop;            // the `sysop` value, who signs the lines of no caller
    std::string index_file_name;  // the board's index: the log may be none of the board's files
};

// The log of the board whose index is index_file_name, from the kov.ctl in the same directory.
// No kov.ctl, no `log` line or a name too long for a path: no log.
SysopLog sysop_log_of_board(const std::string& index_file_name);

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
int sysop_log(const SysopLog& log, const SysopLogLine& line);

// The utilities' one line: the action with what it counted (a printf format and its values),
// signed by the sysop of kov.ctl, with no node and no key.  Returns as sysop_log.
int sysop_log_counts(const SysopLog& log, const char* action, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

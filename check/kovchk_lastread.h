// kovchk's side of the last-read file (store/lastread.h), the callers' places the door keeps
// when kov.ctl turns `lastread` on: its check beside the database's, its repair under -R, and
// the sysop's reset of one caller or of everyone.  The file is the one -L names, or else the
// one kov.ctl's `lastread` line names, or else prefix + ".lrd" beside the database.  A board
// without the file prints nothing of it.  A path that names no regular file (a link, a
// device, a FIFO, a directory) or one of the board's own files is refused and left as it was.
//
// The file has no lock of its own: a reader holds the database's.  A check reads it after the
// database's lock is let go, and -R reads and copies it before that lock is taken, so that no
// writer waits on a last-read file however large; only the rebuild, whose read is bounded by
// the largest table, runs under the lock.
#pragma once

#include <string>

// -L<path> and -N<name> (or -N* for everyone): 1 when the option was one of them and is kept; 0 for
// any other option.  An empty -L or -N ends through usage_exit.
int parse_last_read_option(int letter, const char* value);

// 1 when -N asked for a reset.
int last_read_reset_requested();

// The file's full name: -L's path or kov.ctl's (a relative one taken in the program's
// directory) or the default beside the index file index_file_name.
std::string last_read_file_path(const std::string& index_file_name);

// Checks the file, when there is one, and prints what it holds and each fault.  Returns 1
// when it has a fault, else 0.  A record written at that very moment may read as torn; a
// second check tells.
int check_last_read_file();

// -R, before the database's lock: checks the file and, when it has a fault, keeps a copy (its
// name + ".damaged", numbered .damaged.1 and on when taken, synced before anything changes,
// bounded as last_read_copy is).  Returns 1 when the file is to be rebuilt, 0 when it is
// sound or missing, -1 when it has a fault that is left as it was (said why).
int prepare_last_read_repair();

// -R, under the lock: rebuilds the file prepare_last_read_repair found at fault from the
// places that verify, saying what was dropped.  Returns 1 when it changed the file, else 0.
// REQUIRES: the database lock held exclusively.
int repair_last_read_file();
// -R, when the database's repair was refused before it changed anything: the last-read file
// is left as it was too, and the copy prepare_last_read_repair kept is removed.
void abandon_last_read_repair();

// -N: forgets the place of the caller named, or of every caller, under the database lock.
// Returns the exit code.
int reset_last_read_places();

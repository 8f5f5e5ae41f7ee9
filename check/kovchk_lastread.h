// kovchk's side of the last-read file (store/lastread.h), the callers' places the door keeps
// when kov.ctl turns `lastread` on: its check beside the database's, its repair under -R, and
// the sysop's reset of one caller or of everyone.  The file is prefix + ".lrd" beside the
// database unless -L names the one kov.ctl gives.  A board without the file prints nothing
// of it.
#pragma once

#include <string>

// -L<path> and -N<name> (or -N* for everyone): 1 when the option was one of them and is kept; 0 for
// any other option.  An empty -L or -N ends through usage_exit.
int parse_last_read_option(int letter, const char* value);

// 1 when -N asked for a reset.
int last_read_reset_requested();

// The file's full name: -L's path (a relative one taken in the program's directory) or the
// default beside the index file index_file_name.
std::string last_read_file_path(const std::string& index_file_name);

// Checks the file, when there is one, and prints what it holds and each fault.  Returns 1
// when it has a fault, else 0.  REQUIRES: the database lock held (any mode) or not to be had.
int check_last_read_file();

// -R: when the file has a fault, keeps a copy (its name + ".damaged", numbered .damaged.1
// and on when taken, synced before anything changes) and rebuilds it from the places that
// verify, saying what was dropped.  Returns 1 when it changed the file, else 0.
// REQUIRES: the database lock held exclusively.
int repair_last_read_file();

// -N: forgets the place of the caller named, or of every caller, under the database lock.
// Returns the exit code.
int reset_last_read_places();

// kovdelp, the maintenance utility: its program-wide settings, the command
// line, the age-based deletion and the packing of the data file.
// The settings are written once by parse_command_line and only read after.
// Deletion and packing each hold the index open for their whole run, and the
// database lock exclusively from before their first look at the files to after
// index_close, so the door's nodes wait for them instead of reading or writing
// a database half changed.  They end
// the process themselves where the program cannot go on (no index file:
// exit 0; no work file: exit 255; a damaged index: exit 1 through store_fault_exit).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/database_names.h"
#include "base/exit_codes.h"
#include "log/sysop_log.h"
#include "store/lock.h"
#include "store/status.h"

// Exit codes shared by the suite.

constexpr char kMaintBanner[] = "KOVDel v0.05a.OS/2 - KOV Database Maintanence Utility";

struct MaintSettings {
    std::string prefix = kDefaultPrefix;  // base name of the database files
    int delete_requested = 0;             // -K given
    int16_t days_old = 0;                 // the number given with -K
    int pack_requested = 0;               // -P given
    std::string data_file_name;           // program directory + prefix + ".dat"
    std::string index_file_name;          // program directory + prefix + ".idx"
    SysopLog log;                         // from the kov.ctl beside the database
};

extern MaintSettings maint;

// Reads the options into `maint`, builds the two file names from the program's own
// directory and finds the sysop's log. Any error ends the process through usage_exit.
void parse_command_line(int argc, char** argv);

// Says, one line each, which lines of the board's kov.ctl (beside the program) start with no
// keyword: the door refuses such a file for every caller, while kovdelp, which needs nothing
// of it, goes on.  A board without kov.ctl has nothing to say.
void warn_of_unknown_control_keywords();

// Prints the usage screen with the formatted message and exits with 255.
[[noreturn]] void usage_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Takes the database lock exclusively for one action, waiting while another
// program holds it; a lock file that cannot be made ends through usage_exit, a database the
// store will not touch through store_fault_exit.
void lock_database(DbLock* lock);

// Prints the store's line for a kDamaged status (store/fatal.h) on standard output and ends
// the process with exit code 1, leaving the files as they are: the journal of a change cut
// short is rolled back at the next hold of the lock.
[[noreturn]] void store_fault_exit(const StoreStatus& fault);

// Removes from the index every bulletin posted at least `days` whole days
// before the end of today (local time), announcing each with its date.
void delete_old_bulletins(int days);

// Rewrites the data file with only the bulletins the index refers to, in key
// order, and gives every index entry its new offset.
void pack_data_file();

// --- Pieces shared with the tests ---------------------------------------

// 23:59:59 local time of the day `now` falls on, in seconds since 1970.
int64_t end_of_today(int64_t now);

// True when a bulletin posted at `posted` is old enough for deletion:
// cut-off - posted >= days * 86400, evaluated without overflow.
bool is_old_enough(int64_t posted, int64_t cut_off, int days);

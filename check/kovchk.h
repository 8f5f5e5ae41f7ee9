// kovchk, the database check: reads the index and the data file of one database, under the
// shared database lock so that no writer is half way through, changes neither, and reports
// the tree's shape and every fault found in a few plain lines.  The checks themselves are the
// store's check walk (store/check.h), the same the tests run.
//
// kovchk -R repairs it (check/repair.h) under the exclusive lock.
//
// Exit codes: 0 when the database is sound (or holds no files at all), and after -h, --help
// and --version; 1 when it has a fault or its index is missing; 255 for a usage error.
#pragma once

#include <initializer_list>
#include <string>

#include "base/database_names.h"
#include "base/exit_codes.h"
#include "log/sysop_log.h"

constexpr char kCheckBanner[] = "KOVCHK - KOV Database Check";
constexpr char kCheckVersion[] = "1.0";

struct CheckSettings {
    std::string prefix = kDefaultPrefix;  // base name of the database files
    std::string data_file_name;           // program directory + prefix + ".dat"
    std::string index_file_name;          // program directory + prefix + ".idx"
    int repair = 0;                       // -R: repair instead of only checking
    SysopLog log;                         // -R: from the kov.ctl beside the database
    int verbose = 0;                      // -V: each count that is no fault says what it means
};

extern CheckSettings check_settings;

// Reads the options (-D<prefix>, -R, -V, -L<path>, -N<name>, in any case) into check_settings and
// builds the file names from the program's own directory; with -R it finds the sysop's log.  No
// option at all checks the default database.  -h and
// --help print the usage screen, --version the version, and end with exit code 0; errors end
// through the usage screen with exit code 255.
void check_parse_command_line(int argc, char** argv);

// Prints the banner, once per run.
void check_print_banner();

// Checks the database and prints the report; returns the exit code.
int check_database();

// A note of the report, said only when its count is above 0: a line of the count and then
// the text.
struct CountNote {
    long long count;
    const char* text;  // what follows the count on its line
};
void print_count_notes(std::initializer_list<CountNote> notes);

// (kovchk_repair.cpp) Reports a change or a pack that was cut short and is not undone yet,
// which the structural check cannot see; returns 1 when there is one, else 0.
int report_cut_short_changes();
// (kovchk_repair.cpp) -R: repairs the database (check/repair.h) and checks it again; returns
// the exit code of that check, 0 when the database was sound and left alone, or 1 when the
// repair could not be made.
int repair_and_check();

// kovchk's command line, usage screen and report.  The database files always lie in the
// program's own directory, as for the other utilities: the prefix is a base name, not a path.
// Nothing here writes to the index or the data file; the lock file is made when missing,
// since a check must hold the shared lock like any reader.
#include "check/kovchk.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/database_names.h"
#include "base/file_places.h"
#include "base/path_capacity.h"
#include "base/usage.h"
#include "check/kovchk_control.h"
#include "check/kovchk_lastread.h"
#include "check/repair_saved.h"
#include "store/check.h"
#include "store/durable.h"
#include "store/lock.h"

// Turns the command line into one global settings object and then checks the database it names.
// check_parse_command_line must run first, because check_database takes the prefix and both file
// names from those settings. The check takes the shared lock, turns away names that are not
// regular files, lets index_check fill a report and prints its shape and faults. Two further
// checks, for changes cut short and for the last-read file, can still turn a good result into a
// fault. A wish for repair is only recorded here.
CheckSettings check_settings;

namespace {

constexpr int kNoDuplicates = 0;

void print_usage() {
    fputs("Usage: KOVCHK -Dfilename -R -V -Lpath -Nname\n\n", stdout);
    fputs("      -d ,where filename is the prefix for the bulletin\n", stdout);
    fputs("          database, if not given it defaults to 'KOV'.\n", stdout);
    fputs("      -r ,repairs the database: see the manual page.\n", stdout);
    fputs("      -v ,says what each count that is no fault means.\n", stdout);
    fputs("      -l ,where path is the last-read file kov.ctl names.\n", stdout);
    fputs("      -n ,where name is the caller whose place is forgotten\n", stdout);
    fputs("          (-N* forgets every caller's).\n", stdout);
    fputs("      -h ,--help: this screen.  --version: the version.\n\n", stdout);
}

void set_prefix(const char* value) {
    check_settings.prefix = database_prefix_option(value);
}

void parse_option(const char* argument) {
    if (argument[0] != '-') usage_exit("All command line options must be prefixed by a '-'.");
    int letter = toupper((unsigned char)argument[1]);
    if (letter == 'R' && argument[2] == '\0') {
        check_settings.repair = 1;
        return;
    }
    if (letter == 'V' && argument[2] == '\0') {
        check_settings.verbose = 1;
        return;
    }
    int last_read = parse_last_read_option(letter, argument + 2);
    if (last_read < 0) usage_exit("The option '%s' needs a value.", argument);
    if (last_read > 0) return;
    if (letter != 'D') usage_exit("Unknown option '%s'", argument);
    set_prefix(argument + 2);
}

// A FIFO or a device under a database name would make the check wait or read for ever.
bool not_regular(const std::string& name) {
    return file_kind(name.c_str()) == kFileNotRegular;
}

// A database file whose look fails (EIO, ESTALE) is not called missing: -R would rebuild an
// index that is there.  The name, with errno as its look left it; nullptr when both can be
// looked at.
const std::string* cannot_look_at_either() {
    for (const std::string* name :
         {&check_settings.index_file_name, &check_settings.data_file_name}) {
        if (file_kind(name->c_str()) == kFileCannotTell) return name;
    }
    return nullptr;
}

// A check that cannot have the lock still reads: there is nothing to write, and a sysop
// checking a read-only copy of a board must not be refused.
void take_shared_lock(DbLock* lock) {
    char path[kPathCapacity];
    if (!db_lock_path(check_settings.index_file_name.c_str(), path, sizeof path)) return;
    if (!db_lock_open(lock, path, 0).ok()) {
        printf("The lock file %s cannot be opened; checking without it.\n", path);
        return;
    }
    // A hold the system refuses leaves the check reading without the lock, as above.
    if (!db_lock_acquire(lock, kLockShared, nullptr).ok()) return;
}

void print_shape(const IndexCheckReport& r) {
    printf(
        "Height %d, %lld keys in %lld nodes, %lld free nodes kept for reuse, %lld leaked "
        "nodes\n",
        r.height, (long long)r.key_count, (long long)r.node_count, (long long)r.free_nodes,
        (long long)r.leaked_nodes);
    // A sysop who checks every night needs the counts, not the same explanation of them
    // every night: that comes with -v, and a plain report says once that there is one.
    bool explain = check_settings.verbose == 1;
    print_count_notes({{r.underfull_nodes,
                        explain ? " underfull nodes: not a fault (a node that can neither merge "
                                  "nor borrow stays below half full)"
                                : " underfull nodes"}});
    printf("Data file: %lld records no entry points at, %lld bytes of no whole record\n",
           (long long)r.unreferenced_records, (long long)r.stray_bytes);
    if (!explain) {
        if (r.underfull_nodes > 0 || r.unreferenced_records > 0 || r.stray_bytes > 0) {
            fputs("None of these counts is a fault; kovchk -v says what each means.\n", stdout);
        }
        return;
    }
    print_count_notes({
        {r.unreferenced_records,
         " records of the data file have no index entry: bulletins killed or deleted since the "
         "last pack, the records of a change that was cut short, or bulletins whose entries a "
         "repair lost (it saved those to a file first).  Not a fault: no reader reaches them, "
         "and kovdelp -P removes them."},
        {r.stray_bytes,
         " bytes of the data file belong to no whole record: an append that was cut short.  Not "
         "a fault: no reader reaches them, and kovdelp -P removes them."},
    });
}

// A repair's saved bulletins stay until the sysop deletes the file: named at every check, so
// that the note above is read with them in mind.
void print_saved_files() {
    for (const std::string& name : saved_records_names(check_settings.index_file_name.c_str())) {
        if (file_exists(name.c_str()))
            printf("%s holds bulletins a repair saved; KOV_ADDP brings back those you want.\n",
                   name.c_str());
    }
}

int print_faults(const IndexCheckReport& r) {
    if (r.fault_count == 0) {
        fputs("No fault found.\n", stdout);
        return kExitOk;
    }
    // fault_count may be larger than the number of stored texts, so the loop stops at
    // kCheckMaxFaults while the closing line still gives the full count.
    int listed = r.fault_count < kCheckMaxFaults ? r.fault_count : kCheckMaxFaults;
    for (int i = 0; i < listed; i++) printf("Fault %s\n", r.faults[i]);
    if (listed < r.fault_count) printf("(only the first %d are listed)\n", listed);
    printf("%d fault%s found.\n", r.fault_count, r.fault_count == 1 ? "" : "s");
    return kExitFault;
}

}  // namespace

// The text follows the number directly and so begins with its own space: 3 and " underfull nodes"
// print as "3 underfull nodes".
void print_count_notes(std::initializer_list<CountNote> notes) {
    for (const CountNote& n : notes) {
        if (n.count > 0) printf("%lld%s\n", n.count, n.text);
    }
}

void check_print_banner() {
    // The usage screen and the check both ask for the banner; the flag keeps it to one printing
    // per process.
    static int printed = 0;
    if (!printed) printf("\n%s\n\n", kCheckBanner);
    printed = 1;
}

void check_parse_command_line(int argc, char** argv) {
    set_usage_screen({"kovchk", kCheckVersion, check_print_banner, print_usage});
    answer_usage_request(argc, argv);
    check_settings.prefix = kDefaultPrefix;
    for (int i = 1; i < argc; ++i) parse_option(argv[i]);
    std::string directory = program_directory(argc > 0 ? argv[0] : nullptr);
    check_settings.data_file_name = directory + check_settings.prefix + kDataSuffix;
    check_settings.index_file_name = directory + check_settings.prefix + kIndexSuffix;
    if (check_settings.repair) {
        check_settings.log = sysop_log_of_board(check_settings.index_file_name);
    }
}

int check_database() {
    const CheckSettings& s = check_settings;
    check_print_banner();
    printf("Checking database '%s'\n", s.prefix.c_str());
    DbLock lock;
    take_shared_lock(&lock);
    int exit_code = kExitOk;
    if (not_regular(s.index_file_name) || not_regular(s.data_file_name)) {
        printf("Fault: %s is not a regular file.\n", not_regular(s.index_file_name)
                                                         ? s.index_file_name.c_str()
                                                         : s.data_file_name.c_str());
        db_lock_close(&lock);
        return kExitFault;
    }
    const std::string* untold = cannot_look_at_either();
    if (untold) {
        printf("Fault: %s cannot be looked at (%s); nothing was checked.\n", untold->c_str(),
               strerror(errno));
        exit_code = kExitFault;
    } else if (!file_exists(s.index_file_name.c_str())) {
        if (file_exists(s.data_file_name.c_str())) {
            printf("Fault: the index file %s is missing.\n", s.index_file_name.c_str());
            fputs("KOVCHK -R rebuilds it from the data file (see the manual page).\n", stdout);
            exit_code = kExitFault;
        } else {
            fputs("The database holds no files: nothing to check.\n", stdout);
        }
    } else {
        IndexCheckReport report;
        index_check(s.index_file_name.c_str(), s.data_file_name.c_str(), kNoDuplicates, &report);
        print_shape(report);
        print_saved_files();
        exit_code = print_faults(report);
    }
    if (report_cut_short_changes() > 0) exit_code = kExitFault;
    db_lock_close(&lock);
    if (check_last_read_file() > 0) exit_code = kExitFault;
    if (check_control_file() > 0) exit_code = kExitFault;
    return exit_code;
}

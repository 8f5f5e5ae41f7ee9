// kovchk's side of the repair: what the structural check cannot see (a change
// cut short, told by its journal; a pack cut short, told by its work file),
// and -R, which repairs under the exclusive database lock, says what it kept
// and dropped, and checks the result again.
#include <unistd.h>

#include <cstdio>

#include "check/kovchk.h"
#include "check/repair.h"
#include "store/journal.h"
#include "store/lock.h"
#include "store/sysop_log.h"

namespace {

// A pack moves the data file to this name in the current directory.
constexpr char kPackWorkFile[] = "kov_dat.bak";

void print_repair(const RepairReport& r) {
    if (r.rolled_back > 0) {
        printf("Rolled back a change that was cut short (%d stretches of the index).\n",
               r.rolled_back);
    }
    printf("Read %lld nodes of the old index (%lld malformed), %lld entries in them.\n",
           (long long)r.nodes_read, (long long)r.nodes_malformed, (long long)r.entries_found);
    if (r.pack_finished) {
        printf("Finished the pack that was cut short: %lld bulletins copied from %s.\n",
               (long long)r.copied_from_work_file, kPackWorkFile);
    }
    printf("Kept %lld bulletins.\n", (long long)r.kept);
    printf(
        "Dropped %lld keys with no whole record, %lld repeated entries, %lld keys whose record "
        "overlaps another.\n",
        (long long)r.dropped_not_whole, (long long)r.dropped_duplicates,
        (long long)r.dropped_overlapping);
    for (const std::string& n : r.notes) printf("  dropped %s\n", n.c_str());
    if (!r.old_index_name.empty())
        printf("The old index is kept as %s.\n", r.old_index_name.c_str());
}

}  // namespace

int report_cut_short_changes() {
    const CheckSettings& s = check_settings;
    int found = 0;
    if (journal_present(s.index_file_name.c_str())) {
        printf("Fault: a change of the index was cut short; its journal %s%s is still there.\n",
               s.index_file_name.c_str(), kJournalSuffix);
        found++;
    }
    if (access(kPackWorkFile, F_OK) == 0) {
        printf("Fault: a pack was cut short; its work file %s is in the current directory.\n",
               kPackWorkFile);
        found++;
    }
    if (found > 0) fputs("Run KOVCHK -R to repair the database.\n", stdout);
    return found;
}

int repair_and_check() {
    const CheckSettings& s = check_settings;
    printf("\nRepairing database '%s'\n", s.prefix.c_str());
    DbLock lock;
    if (db_lock_begin_write(&lock, s.index_file_name.c_str(), nullptr) != 1) {
        fputs("The database lock cannot be had: nothing was changed.\n", stdout);
        return kCheckExitFault;
    }
    RepairReport report;
    int ok = repair_database(s.index_file_name.c_str(), s.data_file_name.c_str(), kPackWorkFile,
                             &report);
    db_lock_close(&lock);
    if (!ok) {
        printf("Repair failed: %s. Nothing was changed.\n", report.error.c_str());
        return kCheckExitFault;
    }
    print_repair(report);
    sysop_log_counts(s.index_file_name.c_str(), "repair", "%lld bulletins kept",
                     (long long)report.kept);
    return check_database();
}

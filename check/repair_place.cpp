// kovchk -R: the new index put in place.  The work files an earlier repair left are removed,
// the new index is built under prefix.idx.new, synced, and moved over the old one in one
// rename (check/repair.h).
//
// Invariants: only regular files under the repair's own work names are ever removed; some
// index always lies under the database's name, the old one until the rename is on the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "check/repair.h"
#include "check/repair_parts.h"
#include "check/repair_saved.h"
#include "store/index.h"
#include "store/index_whole.h"
#include "store/journal.h"

using namespace repair_part;

namespace {

// Built through the store's own insertion, in key order, in a work file made new here
// (store/index_whole.h): a build cut short leaves only a stale work file, which the next
// repair removes.
bool write_new_index(const std::string& path, const Chosen& chosen) {
    if (!index_work_file_make(path).ok()) return false;
    IndexFile ix;
    index_work_file_open(path, &ix, true);
    for (const auto& c : chosen) {
        IndexEntry entry;
        index_entry_set(&entry, c.first.c_str(), c.second);
        if (index_insert(&entry, &ix) != kIndexOk) {
            index_close(&ix);
            return false;
        }
    }
    index_work_file_close(&ix, path);
    return index_work_file_sync(path).ok();
}

}  // namespace

namespace repair_part {

// The repair's own work files: the new index, a journal an earlier build of it may have left
// (builds before this one journalled it) and the saved records' work file.  Nothing else ever
// writes them, so what an earlier repair left there is stale and goes; what is not a regular
// file was put there by someone else and is refused, untouched.
bool remove_stale_work_files(const char* index_path, RepairReport* report) {
    std::string new_path = std::string(index_path) + kRepairNewIndexSuffix;
    for (const std::string& name :
         {new_path, new_path + kJournalSuffix, saved_records_work_name(index_path)}) {
        if (name.empty()) continue;
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            report->error = "cannot look at the work file " + name;
            return false;
        }
        StoreStatus cleared = index_work_file_clear(name);
        if (cleared.code == StoreCode::kRefused) {
            report->error = "the work file " + name +
                            " is not a regular file, so it was left as it is: move it away and "
                            "repair again";
            return false;
        }
        if (!cleared.ok()) {
            report->error = "cannot remove the stale work file " + name;
            return false;
        }
        report->stale_work_files_removed++;
    }
    return true;
}

// The new index is whole on the disk (file synced) before the rename, and the rename is on
// the disk (directory synced) before the repair says it is done.
bool replace_index(const std::string& index_path, const Chosen& chosen, RepairReport* report) {
    std::string new_path = index_path + kRepairNewIndexSuffix;
    if (!write_new_index(new_path, chosen)) {
        report->error = "cannot build the new index " + new_path;
        return false;
    }
    if (!index_work_file_put_in_place(new_path, index_path).ok()) {
        report->error = "cannot move the new index into place";
        return false;
    }
    return true;
}

}  // namespace repair_part

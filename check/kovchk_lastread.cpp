// kovchk and the last-read file: check, repair and the sysop's reset (check/kovchk_lastread.h).
// Nothing here touches the index or the data file.
#include "check/kovchk_lastread.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/path_capacity.h"
#include "check/kovchk.h"
#include "check/kovchk_control.h"
#include "check/repair.h"
#include "store/board_files.h"
#include "store/durable.h"
#include "store/lastread.h"
#include "store/lock.h"

namespace {

// Command-line options land in one static record, and the last-read file's name is worked out from
// it, or from kov.ctl, each time it is needed. The check only reads and prints. The repair is
// split in two calls around the taking of the database lock: prepare_last_read_repair() leaves its
// finding in a static plan, and then either repair_last_read_file() or abandon_last_read_repair()
// acts on that plan. The reset is a run of its own that takes the lock itself. Check, preparation,
// rebuild and reset each ask refusal() about the path before they touch it.
constexpr char kEveryCaller[] = "*";

struct LastReadOptions {
    std::string path;        // -L: the file kov.ctl names; "" for the default
    std::string reset_name;  // -N: the caller to reset, kEveryCaller for all; "" for none
};

LastReadOptions options;

// What -R found before it took the database's lock (prepare_last_read_repair).
struct LastReadRepairPlan {
    int needed = 0;    // 1: the file has a fault and a copy of it is kept
    std::string copy;  // the copy's name
};

// A finished rebuild does not empty the plan, so abandon_last_read_repair must not follow one: it
// would remove the copy of the damaged file.
LastReadRepairPlan plan;

std::string file_path() {
    return last_read_file_path(check_settings.index_file_name);
}

// Why the file may not be used, said on one line; nullptr when it may.
const char* refusal(const std::string& path) {
    return sysop_path_refusal(path.c_str(), check_settings.index_file_name.c_str());
}

void print_report(const LastReadReport& r) {
    printf("Last-read file: %lld callers' places, %lld forgotten, in %lld slots\n",
           (long long)r.places, (long long)r.forgotten, (long long)r.slots);
    if (r.older_layout) {
        fputs(
            "The last-read file is in the older layout: not a fault; the door rewrites it in "
            "the current layout at its first change.\n",
            stdout);
    }
    for (const std::string& f : r.faults) printf("Fault: %s.\n", f.c_str());
    // r.damaged counts more than r.faults lists when the list was cut: with 50 damaged and 20
    // listed, the line says that only the first 20 are shown.
    if (r.damaged > (int)r.faults.size()) {
        printf("(only the first %d are listed)\n", (int)r.faults.size());
    }
    if (r.damaged > 0) {
        fputs(
            "KOVCHK -R drops what is damaged; a caller whose place is dropped finds every "
            "bulletin new again.\n",
            stdout);
    }
}

}  // namespace

// value must not be null. An empty one gives -1, since an empty reset_name means that no reset was
// asked for, and an empty path means the default.
int parse_last_read_option(int letter, const char* value) {
    if (letter != 'L' && letter != 'N') return 0;
    if (*value == '\0') return -1;
    if (letter == 'L') {
        options.path = value;
    } else {
        options.reset_name = value;
    }
    return 1;
}

int last_read_reset_requested() {
    return options.reset_name.empty() ? 0 : 1;
}

std::string last_read_file_path(const std::string& index_file_name) {
    std::string given = options.path;
    if (given.empty()) given = read_board_control().lastread_path;
    if (!given.empty()) {
        if (given[0] == '/') return given;
        // A relative name goes beside the index file: "/bbs/a" as the index and "lr/places" as the
        // name give "/bbs/lr/places". An index name without a slash leaves the name relative to
        // the current directory.
        size_t slash = index_file_name.rfind('/');
        std::string dir = slash == std::string::npos ? "" : index_file_name.substr(0, slash + 1);
        return dir + given;
    }
    char path[kPathCapacity];
    if (!db_sibling_path(index_file_name.c_str(), kLastReadSuffix, path, sizeof path)) return "";
    return path;
}

int check_last_read_file() {
    std::string path = file_path();
    if (const char* why = refusal(path)) {
        printf("Fault: the last-read file %s %s; it was left as it was.\n", path.c_str(), why);
        return 1;
    }
    LastReadReport report;
    StoreStatus checked = last_read_check(path.c_str(), &report);
    bool sound = checked.ok() && report.damaged == 0;
    // A file that reads well with no slots and no places prints nothing, so a board that does not
    // use it sees no line about it.
    if (sound && report.slots == 0 && report.places == 0) return 0;  // no file
    if (!checked.ok()) {
        printf("Fault: the last-read file %s cannot be read.\n", file_path().c_str());
        return 1;
    }
    print_report(report);
    return sound ? 0 : 1;
}

int prepare_last_read_repair() {
    // Starting from an empty plan means that every return but the last leaves needed at 0, so the
    // later rebuild or abandon does nothing.
    plan = LastReadRepairPlan();
    std::string path = file_path();
    if (const char* why = refusal(path)) {
        printf("The last-read file %s %s: it was left as it was.\n", path.c_str(), why);
        return -1;
    }
    LastReadReport report;
    // Nothing to rebuild in a sound file, nor in one that cannot be read.
    if (!last_read_check(path.c_str(), &report).ok() || report.damaged == 0) return 0;
    if (report.not_a_table) {
        printf("The last-read file %s holds no last-read table: it was left as it was.\n",
               path.c_str());
        return -1;
    }
    // As the index's copies: a copy kept by an earlier repair stays, and this one is on the
    // disk before the file is rebuilt.
    std::string copy = repair_free_copy_name(path, {""});
    int cut = 0;
    // The order matters: a free name, then the copy, then the sync of its directory, without which
    // a crash could lose the new name. If one of them fails, the plan stays empty and the file is
    // not rebuilt.
    if (copy.empty() || last_read_copy(path.c_str(), copy.c_str(), &cut) < 0 ||
        !sync_directory_of(copy).ok()) {
        printf(
            "The last-read file %s has a fault but no copy of it can be kept: it was left "
            "alone.\n",
            path.c_str());
        return -1;
    }
    printf("Kept a copy of the last-read file as %s before any change.\n", copy.c_str());
    if (cut) {
        fputs(
            "The copy ends where the largest table could: nothing past that was written by "
            "the door.\n",
            stdout);
    }
    plan.needed = 1;
    plan.copy = copy;
    return 1;
}

int repair_last_read_file() {
    if (!plan.needed) return 0;
    std::string path = file_path();
    LastReadReport report;
    // The path is looked at again because what lies under it may have changed while the lock was
    // waited for.
    StoreStatus rebuilt =
        refusal(path) != nullptr ? store_refused() : last_read_repair(path.c_str(), &report);
    if (!rebuilt.ok()) {
        printf("The last-read file %s could not be rebuilt: it was left as it was.\n",
               path.c_str());
        return 0;
    }
    printf(
        "Last-read file rebuilt: kept %d callers' places, dropped %d damaged records; a "
        "caller whose place was dropped finds every bulletin new again.\n",
        (int)report.places, report.damaged);
    return 1;
}

void abandon_last_read_repair() {
    if (!plan.needed) return;
    // The copy is said to be removed only when both the unlink and the directory's sync succeed.
    bool removed = unlink(plan.copy.c_str()) == 0 && sync_directory_of(plan.copy).ok();
    printf("The last-read file %s was left as it was%s.\n", file_path().c_str(),
           removed ? ", and the copy kept of it was removed" : "");
    plan = LastReadRepairPlan();
}

int reset_last_read_places() {
    check_print_banner();
    std::string path = file_path();
    if (const char* why = refusal(path)) {
        printf("The last-read file %s %s: nothing was changed.\n", path.c_str(), why);
        return kExitFault;
    }
    DbLock lock;
    if (!db_lock_begin_write(&lock, check_settings.index_file_name.c_str(), nullptr).ok()) {
        fputs("The database lock cannot be had: nothing was changed.\n", stdout);
        return kExitFault;
    }
    // Only the exact name "*" means everyone; another name goes to last_read_forget as typed.
    bool everyone = options.reset_name == kEveryCaller;
    StoreStatus result = everyone ? last_read_forget_all(path.c_str())
                                  : last_read_forget(path.c_str(), options.reset_name.c_str());
    db_lock_close(&lock);
    // Only kFailed ends in a fault. For a single name, another status that is not ok is told as a
    // caller without a place, and the run still ends with kExitOk.
    if (result.code == StoreCode::kFailed) {
        printf("The last-read file %s could not be changed.\n", path.c_str());
        return kExitFault;
    }
    if (everyone) {
        fputs("Every caller's place was forgotten: every bulletin is new to everyone.\n", stdout);
    } else if (result.ok()) {
        printf("The place of %s was forgotten: every bulletin is new to that caller.\n",
               options.reset_name.c_str());
    } else {
        printf("%s has no place in the last-read file: nothing was changed.\n",
               options.reset_name.c_str());
    }
    return kExitOk;
}

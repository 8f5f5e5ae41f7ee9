// kovchk -R, step 2: the copies of the index, its journal and the pack record kept before
// anything changes (prefix.idx.damaged, .damaged.jnl, .damaged.pak, numbered when taken;
// check/repair.h).
//
// Invariants: a copy is a new file, never one that was there; the copies are synced, and so
// is their directory, before the repair goes on.
#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "base/path_capacity.h"
#include "check/repair.h"
#include "check/repair_parts.h"
#include "store/durable.h"
#include "store/journal.h"

using namespace repair_part;

namespace {

constexpr int kMaxCopyNumbers = 100;  // .damaged, .damaged.1, ... before giving up
constexpr char kCopyJournalSuffix[] = ".jnl";
constexpr char kCopyPackSuffix[] = ".pak";

// A name for the copies that is free under every kind; false with the refusal, or the error,
// in report when none is, or a name cannot be looked at.
bool free_copy_name(const std::string& path, std::initializer_list<const char*> kinds,
                    std::string* name, RepairReport* report) {
    std::string base = path + kRepairCopySuffix;
    for (int i = 0; i < kMaxCopyNumbers; i++) {
        *name = i == 0 ? base : base + "." + std::to_string(i);
        bool taken = false;
        for (const char* kind : kinds) {
            int is = there(*name + kind);
            if (is < 0) return refuse_untold(path.c_str(), untold(*name + kind), report);
            taken = taken || is == 1;
        }
        if (!taken) return true;
    }
    name->clear();
    report->error = "no free name for the copy of the damaged index";
    return false;
}

}  // namespace

namespace repair_part {

// The index, its journal and the pack record as they are, before anything changes.
bool keep_copies(const std::string& index_path, RepairReport* report) {
    char journal[kPathCapacity];
    std::string journal_name;
    if (journal_path(index_path.c_str(), journal, (int)sizeof journal)) journal_name = journal;
    const std::pair<std::string, const char*> files[] = {
        {index_path, ""},
        {journal_name, kCopyJournalSuffix},
        {pack_record_path(index_path), kCopyPackSuffix},
    };
    std::string name;
    if (!free_copy_name(index_path, {"", kCopyJournalSuffix, kCopyPackSuffix}, &name, report))
        return false;
    for (const auto& f : files) {
        if (f.first.empty()) continue;
        int is = there(f.first);
        if (is < 0) return refuse_untold(index_path.c_str(), untold(f.first), report);
        if (is == 0) continue;
        // An emptied journal holds no change: there is nothing of it to keep.
        if (f.first == journal_name && journal_present(index_path.c_str()) == 0) continue;
        std::string to = name + f.second;
        if (repair_copy_file(f.first, to) != 1) {
            report->error = "cannot keep a copy of " + f.first + " as " + to;
            return false;
        }
        report->copies.push_back(to);
    }
    if (!report->copies.empty() && !sync_directory_of(index_path).ok()) {
        report->error = "cannot make the copies of the damaged index durable";
        return false;
    }
    return true;
}

}  // namespace repair_part

int repair_copy_file(const std::string& from, const std::string& to) {
    Bytes bytes;
    if (!read_file(from.c_str(), &bytes)) return 0;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok ? 1 : 0;
}

std::string repair_free_copy_name(const std::string& path,
                                  std::initializer_list<const char*> kinds) {
    std::string name;
    RepairReport unused;
    return free_copy_name(path, kinds, &name, &unused) ? name : std::string();
}

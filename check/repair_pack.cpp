// kovchk -R: what a pack cut short leaves that cannot be undone.  Its record and the index's
// journal are set aside (renamed, kept), and the salvage keeps an entry only where a pack puts
// its record (check/repair.h).
//
// Invariants: only a pack's own leftovers are ever moved, each to a free name beside it and
// never over a file; nothing is removed but the new index's work file of a pack that writes
// its index whole, a copy of the index under the database's name (kept by the repair's copy)
// partly repointed into a data file the salvage reads anyway.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/path_capacity.h"
#include "check/repair_parts.h"
#include "store/durable.h"
#include "store/index_whole.h"
#include "store/journal.h"
#include "store/lock.h"
#include "store/recovery.h"

using namespace repair_part;

namespace {

// Moves a leftover of the pack aside under a free name beside it, never over a file.
bool move_aside(const std::string& path, std::string* to) {
    to->clear();
    int is = there(path);
    if (is <= 0) return is == 0;
    *to = repair_free_copy_name(path, {""});
    return !to->empty() && rename(path.c_str(), to->c_str()) == 0;
}

}  // namespace

namespace repair_part {

// The pack copies the records in key order to the start of its new data file and repoints
// each entry as it goes, but the repointed nodes reach the disk only as the cache lets them
// go: an entry on the disk may still hold its offset in the old file, and that offset may
// fall on the start of another bulletin's record in the new one.  So an entry is kept only
// where the pack put its record: the n-th key's at the n-th record of the new file.  The
// records of the others are saved (step 6); the keys past the new file's last record were
// never copied and are what cannot be had back.  Only the tree's own entries count: the pack
// walks the tree, and a node the tree does not reach was never part of it.
std::vector<Salvaged> where_the_pack_put_them(const std::vector<Salvaged>& entries,
                                              BulletinReader* data, int64_t data_size,
                                              RepairReport* report) {
    std::map<std::string, size_t> rank;
    for (const Salvaged& e : entries) {
        if (!e.unreachable) rank[e.key] = 0;
    }
    size_t n = 0;
    for (auto& k : rank) k.second = n++;
    int64_t unread = 0;
    std::vector<Dated> records = records_in_file_order(data, data_size, &unread);
    std::vector<Salvaged> kept;
    for (const Salvaged& e : entries) {
        if (e.unreachable) continue;  // the pack neither makes nor repoints such nodes
        size_t r = rank[e.key];
        if (r < records.size() && records[r].offset == e.offset) {
            kept.push_back(e);
        } else if (r < records.size()) {
            note(report, e.key, "not where the pack put its record (the record is saved)");
        }
    }
    report->pack_keys_not_copied =
        (int64_t)(rank.size() > records.size() ? rank.size() - records.size() : 0);
    return kept;
}

// Whether the data file may be a pack's new one under an index the pack left half repointed.
bool keeps_where_the_pack_put_them(const RepairReport& report) {
    return report.pack_work_file_gone || report.pack_may_have_replaced_data;
}

// The pack record's name: the index's ".idx" (any case) replaced, as the lock file's is.
std::string pack_record_path(const std::string& index_path) {
    char path[kPathCapacity];
    if (!db_sibling_path(index_path.c_str(), kPackRecordSuffix, path, sizeof path)) return "";
    return path;
}

// Recovery tells this case by its flag; the record and (for a pack of the kind that
// repointed the index under its journal) the journal must be there too, so that nothing but
// such a pack's own leftovers is ever moved.  A pack that writes its index whole never wrote
// the index under the database's name: its entries all still point into the old data file.
// -1 when one of them cannot be looked at (*unreadable names it).
int pack_work_file_gone(const char* index_path, StoreStatus state, const RecoverReport& r,
                        std::string* unreadable) {
    char journal[kPathCapacity];
    if (state.code != StoreCode::kUntrusted || !r.pack_old_data_gone ||
        !journal_path(index_path, journal, (int)sizeof journal))
        return 0;
    std::vector<std::string> names = {pack_record_path(index_path)};
    if (!r.pack_whole_index) names.push_back(journal);
    for (const std::string& name : names) {
        int kind = file_kind(name.c_str());
        if (kind == kFileCannotTell) {
            *unreadable = untold(name);
            return -1;
        }
        if (kind != kFileRegular) return 0;
    }
    return 1;
}

// A pack that writes its index whole has no journal of its own (an emptied one beside it
// belongs to an earlier change and stays), and its new index's work file holds nothing the
// copy of the old index does not: it goes, as the pack's own recovery would remove it.
bool set_aside_pack(const char* index_path, const RecoverReport& found, RepairReport* report) {
    char journal[kPathCapacity];
    bool whole = found.pack_whole_index != 0;
    if (!journal_path(index_path, journal, (int)sizeof journal) ||
        !move_aside(pack_record_path(index_path), &report->pack_record_set_aside) ||
        (!whole && !move_aside(journal, &report->pack_journal_set_aside)) ||
        (whole && !index_work_file_clear(std::string(index_path) + kPackNewIndexSuffix).ok()) ||
        !sync_directory_of(index_path).ok()) {
        report->error = "cannot set aside the record of the pack that was cut short";
        return false;
    }
    report->pack_work_file_gone = 1;
    return true;
}

}  // namespace repair_part

// kovchk -R: copies kept first, recovery, then a new index salvaged from the old one or
// rebuilt from the data file, and put in place (check/repair.h).
//
// Invariants: nothing of the database changes before its copies are whole on the disk; the
// repair itself never writes the data file; the new index replaces the old one in one
// rename, so that some index always lies under the database's name.
//
// The steps live beside this file (check/repair_parts.h): repair_copies.cpp keeps the copies,
// repair_pack.cpp sets aside what a pack cut short leaves, repair_salvage.cpp and
// repair_rebuild.cpp choose the entries of the new index, repair_saved.cpp saves the records
// none reaches and repair_place.cpp puts the new index in place.  Here are their order, the
// recovery between them and the looks they share.
#include "check/repair.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/repair_parts.h"
#include "check/repair_saved.h"
#include "store/check.h"
#include "store/data_file.h"
#include "store/durable.h"
#include "store/recovery.h"

using namespace repair_part;

namespace {

// The sentence for a name whose look failed, with errno as the look left it.
std::string cannot_look_at(const std::string& path) {
    return path + " cannot be looked at (" + strerror(errno) + ")";
}

// A FIFO or a device under a database name would make every read below wait or run for ever.
bool present_but_not_regular(const std::string& path) {
    return file_kind(path.c_str()) == kFileNotRegular;
}

// -1 when the index cannot be looked at.
int sound(const char* index_path, const char* data_path) {
    int is = there(index_path);
    if (is <= 0) return is;
    IndexCheckReport check;
    return index_check(index_path, data_path, 0, &check) == 1;
}

// Step 3: undoes what was cut short, or sets aside what cannot be trusted.  `found` is what
// recovery's look under this hold found (state).
bool recover(const char* index_path, const char* data_path, StoreStatus state,
             const RecoverReport& found, RepairReport* report) {
    RecoverReport r;
    // A pack whose old data file is gone cannot be undone: there is nothing to put back, so
    // its record and the index's journal go aside and the salvage keeps only what the pack
    // had put in place in the data file that is there.
    std::string unreadable;
    int gone = pack_work_file_gone(index_path, state, found, &unreadable);
    if (gone < 0) return refuse_untold(index_path, unreadable, report);
    if (gone == 1) {
        report->recovery = found.what;
        return set_aside_pack(index_path, found, report);
    }
    if (state.code == StoreCode::kUntrusted) {
        report->set_aside = db_set_aside_untrusted(index_path, data_path, &r).ok() ? 1 : 0;
        report->recovery = r.what;
        if (!report->set_aside) report->error = "cannot move the untrusted journal aside";
        report->pack_may_have_replaced_data = report->set_aside && found.pack_record_beside_journal;
        return report->set_aside == 1;
    }
    StoreStatus done = db_recover(index_path, data_path, &r);
    if (done.ok() && !r.cut_short) return true;
    if (done.code == StoreCode::kCannotTell) return refuse_untold(index_path, r.what, report);
    report->recovery = r.what;
    if (done.ok()) {
        report->recovered = 1;
        return true;
    }
    report->undo_failed = 1;
    report->error = "undoing the change that was cut short failed (" + r.what + "); run again";
    return false;
}

// Step 6: every whole record of the data file that no kept entry reaches goes to a new file
// the sysop can import, before the new index replaces the old one.  From the data file alone
// a record killed before cannot be told from one whose entry was lost, so all of them go.
bool save_unreached(const char* index_path, const Chosen& chosen, BulletinReader* data,
                    int64_t data_size, RepairReport* report) {
    std::set<int64_t> reached;
    for (const auto& c : chosen) reached.insert(c.second);
    int64_t unread = 0;
    std::vector<int64_t> unreached;
    for (const Dated& d : records_in_file_order(data, data_size, &unread)) {
        if (!reached.count(d.offset)) unreached.push_back(d.offset);
    }
    if (data->read_error != 0) return false;
    if (unreached.empty()) return true;
    if (save_records(index_path, data, unreached, &report->saved_file, &report->error) != 1)
        return false;
    report->saved = (int64_t)unreached.size();
    return true;
}

// Steps 4 and 5: a new index from the entries of the old one, or from the data file when the
// old one is lost, put in place.  False with report->error set, or with it empty when the data
// file cannot be read.
bool salvage_into_place(const char* index_path, bool index_there, const Bytes& old_index,
                        BulletinReader* data, RepairReport* report) {
    int64_t data_size = bulletin_reader_file_size(data);
    if (data_size < 0) return false;
    // Refused before anything is written, the saved records included.
    if (!remove_stale_work_files(index_path, report)) return false;
    report->index_lost = index_lost(index_there, old_index);
    bool take_unreachable = !report->recovered || report->index_lost != kIndexPresent;
    std::vector<KeyRange> lost;
    std::vector<Salvaged> entries = salvage_entries(old_index, take_unreachable, report, &lost);
    // With the index lost too, its readable entries still could name the wrong records: the
    // rule leaves none of those the tree does not reach, and the rebuild dates the rest.
    bool pack_rule = keeps_where_the_pack_put_them(*report);
    if (pack_rule) entries = where_the_pack_put_them(entries, data, data_size, report);
    Chosen chosen = report->index_lost != kIndexPresent
                        ? rebuild_from_data(entries, data, data_size, report)
                        : choose_entries(entries, data, report);
    if (report->index_lost == kIndexPresent && !pack_rule)
        reindex_lost_ranges(lost, data, data_size, &chosen, report);
    // A read that failed looks like the end of the file: what lies after it would be dropped.
    if (data->read_error != 0) return false;
    if (!save_unreached(index_path, chosen, data, data_size, report)) return false;
    if (!replace_index(index_path, chosen, report)) return false;
    report->kept = (int64_t)chosen.size();
    return true;
}

}  // namespace

namespace repair_part {

bool read_file(const char* path, Bytes* out) {
    return read_whole_file(path, out).ok();
}

// What lies under a name, told apart from a name that cannot be looked at: a look that
// fails (EIO, ESTALE) is never taken for "not there", which would leave a file uncopied, or
// an index taken for lost and rebuilt.  1 there, 0 not there (ENOENT), -1 cannot tell.
int there(const std::string& path) {
    int kind = file_kind(path.c_str());
    return kind == kFileCannotTell ? -1 : kind != kFileMissing;
}

// The refusal's sentence for such a name before anything changed.
std::string untold(const std::string& path) {
    return cannot_look_at(path) + ", so what the repair would copy or change cannot be told";
}

// The end of the whole record at offset (store/data_file.h), or -1.
int64_t whole_record_end(BulletinReader* data, int64_t offset) {
    RecordExtent x;
    return bulletin_reader_extent(data, offset, &x) == kRecordWhole ? x.end : -1;
}

void note(RepairReport* report, const std::string& key, const char* why) {
    if ((int)report->notes.size() < kRepairMaxNotes) report->notes.push_back(key + ": " + why);
}

// What was left cannot be told: the copies this run made go again, so that the refusal
// leaves the directory as it found it.
bool refuse_untold(const char* index_path, const std::string& why, RepairReport* report) {
    std::vector<std::string> kept;
    for (const std::string& copy : report->copies) {
        if (unlink(copy.c_str()) != 0) kept.push_back(copy);
    }
    // Best effort: a removal the disk loses brings back only a copy, which changes nothing.
    if (kept.size() < report->copies.size()) (void)sync_directory_of(index_path);
    report->copies = kept;
    report->cannot_tell = 1;
    report->error = why;
    return false;
}

}  // namespace repair_part

int repair_database(const char* index_path, const char* data_path, RepairReport* report) {
    *report = RepairReport();
    for (const std::string& name : {std::string(index_path), std::string(data_path)}) {
        if (present_but_not_regular(name)) {
            report->error = name + " is not a regular file";
            return 0;
        }
    }
    RecoverReport state_report;
    StoreStatus state = db_recovery_state(index_path, data_path, &state_report);
    // What cannot be told is never repaired: no copy is made, nothing is changed.
    if (state.code == StoreCode::kCannotTell) {
        return refuse_untold(index_path, state_report.what, report);
    }
    bool nothing_left = state.ok() && !state_report.cut_short;
    int index_is = there(index_path);
    if (index_is < 0) return refuse_untold(index_path, untold(index_path), report);
    int data_is = there(data_path);
    if (data_is < 0) return refuse_untold(index_path, untold(data_path), report);
    int was_sound = nothing_left ? sound(index_path, data_path) : 0;
    if (was_sound < 0) return refuse_untold(index_path, untold(index_path), report);
    if (nothing_left && ((!index_is && !data_is) || was_sound == 1)) {
        report->was_sound = 1;
        report->ok = 1;
        return 1;
    }
    if (!keep_copies(index_path, report)) return 0;
    if (!recover(index_path, data_path, state, state_report, report)) return 0;
    // From here on a look that fails ends the repair with what it changed so far said.
    if (!nothing_left && !keeps_where_the_pack_put_them(*report)) {
        int now_sound = sound(index_path, data_path);
        if (now_sound < 0) return (report->error = cannot_look_at(index_path)), 0;
        if (now_sound == 1) {
            report->sound_after_recovery = 1;
            report->ok = 1;
            return 1;
        }
    }
    data_is = there(data_path);
    if (data_is < 0) return (report->error = cannot_look_at(data_path)), 0;
    if (data_is == 0) {
        report->error = std::string("the data file ") + data_path +
                        " is missing, so no entry can be checked: put it back and repair again";
        return 0;
    }
    index_is = there(index_path);
    if (index_is < 0) return (report->error = cannot_look_at(index_path)), 0;
    Bytes old_index;
    if (index_is == 1 && !read_file(index_path, &old_index)) {
        report->error = std::string("cannot read the index ") + index_path;
        return 0;
    }
    // The data file is read through the store's window, so that memory stays flat however
    // large it is.
    std::unique_ptr<BulletinReader> data = std::make_unique<BulletinReader>();
    bool ok = bulletin_reader_open(data.get(), data_path).ok() &&
              salvage_into_place(index_path, index_is == 1, old_index, data.get(), report);
    bulletin_reader_close(data.get());
    if (!ok && report->error.empty()) {
        report->error = std::string("cannot read the data file ") + data_path;
    }
    report->ok = ok ? 1 : 0;
    return report->ok;
}

// Recovery of what a dead writer left (store/recovery.h).
//
//   Pack record (prefix + ".pak")
//   OFFSET SIZE FIELD
//        0    8 magic      "KOVPAK2" and a NUL: a pack that writes its new index whole
//                          ("KOVPAK1": one of the earlier kind, which repointed the index in
//                          place under its journal; still read)
//        8    8 size       of the old data file (the work file after the move)
//       16    4 head sum   checksum of its first 64 KiB (all of it when shorter)
//       20    4 tail sum   checksum of its last 64 KiB
//       24    4 length n   of the work file's path
//       28    n path       the work file's path: its name alone when it lies in the database's
//                          directory, else absolute
//     28+n    4 checksum   of bytes 0 .. 27+n
//
// The old data file is known by its contents, not by its inode, so that a board copied to
// another disk or directory after a crash (or a crash image a test makes) is recovered the
// same way.  A new data file that is byte for byte the old one is taken for it: putting the
// old index back over it is then harmless, as every offset is the same.
//
// The pack's steps, each durable before the next: the record written (its bytes synced) and
// the new index's work file made (the index's name + kPackNewIndexSuffix, with the old index's
// bytes), both names synced together; the data file moved to the work name; the new data file
// written and synced and its name synced; the new index repointed in its work file and synced; the
// work file renamed over the index and the directory synced; the work file removed; the record
// removed. The old index is never written.  So with the record there, the new index's work name
// tells whether the rename happened: while it is there the database's index is the old one
// and the pack is undone (the work file, the old data file known by its identity, put back
// under the data file's name, then the new index's work file removed); once it is gone the
// new index is in place over a whole new data file, and the work file only waits to be
// removed.  Once the data file can have moved, the work name cannot be gone before the
// rename: it reached the disk with the record's name, and only the rename and the undo remove
// it; a record without it before that names a pack that moved nothing, which finishing only
// removes.  An undo puts the old data file
// back before it removes the work name, so an undo cut short there reads as a finished pack
// with nothing left to remove, which is what the database then is.
//
// A record of the earlier kind is read as then: with its journal still there the index never
// became whole, the work file goes back and the index is rolled back; with no journal left the
// new index and data file are whole and the work file only waits to be removed.  Each step of
// an undo is again durable before the next, and every state it passes through is read the
// same way, so an undo cut short is finished by the next recovery.
//
// What was left is read once, under the lock (look_at_leftovers): the pack record, the files
// it names, and the journal, judged against the index and data file it would be rolled back
// onto.  Everything after acts on that one reading.  A look that fails with anything but
// "no such file" (EIO, ESTALE on a network share, a FIFO where a record belongs) means that
// what was left cannot be told, and nothing is changed: were a failed look taken for "not
// there", a cut-short pack would be taken for a finished one and its old data file removed.
#include "store/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/database_names.h"
#include "base/env.h"
#include "base/path_capacity.h"
#include "store/check.h"
#include "store/checksum.h"
#include "store/durable.h"
#include "store/fatal.h"
#include "store/journal.h"
#include "store/layout.h"

namespace {

constexpr char kPackMagic[8] = {'K', 'O', 'V', 'P', 'A', 'K', '1', '\0'};
constexpr char kPackWholeMagic[8] = {'K', 'O', 'V', 'P', 'A', 'K', '2', '\0'};
constexpr int kPackSizeOffset = 8;
constexpr int kPackHeadSumOffset = 16;
constexpr int kPackTailSumOffset = 20;
constexpr int64_t kPackSummedBytes = 64 * 1024;
constexpr int kPackPathLengthOffset = 24;
constexpr int kPackPathOffset = 28;
constexpr int kPackChecksumSize = 4;
constexpr char kDamagedSuffix[] = ".damaged";
constexpr char kForeignSuffix[] = ".foreign";
constexpr mode_t kRecordMode = 0666;

constexpr int kRecordAbsent = 0;
constexpr int kRecordValid = 1;
constexpr int kRecordUntrusted = 2;
constexpr int kRecordNotBegun = 3;    // never made whole: the pack had moved nothing yet
constexpr int kRecordUnreadable = 4;  // there, or maybe there, but it cannot be read

struct PackRecord {
    int64_t size = 0;
    uint32_t head_sum = 0;
    uint32_t tail_sum = 0;
    std::string work_path;     // resolved against the database's directory
    bool whole_index = false;  // the pack writes its new index whole ("KOVPAK2")
};

// What the record keeps of a data file: 1, 0 when nothing is under the name, -1 when it
// cannot be read (errno).
int identify(const std::string& path, PackRecord* id) {
    int fd = open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    id->size = ok ? (int64_t)st.st_size : 0;
    std::vector<uint8_t> part((size_t)std::min<int64_t>(id->size, kPackSummedBytes));
    ok = ok && env().read_at(fd, part.data(), part.size(), 0) == (ssize_t)part.size();
    id->head_sum = checksum_update(kChecksumStart, part.data(), part.size());
    ok = ok && env().read_at(fd, part.data(), part.size(),
                             (off_t)(id->size - (int64_t)part.size())) == (ssize_t)part.size();
    id->tail_sum = checksum_update(kChecksumStart, part.data(), part.size());
    int saved = errno;
    close(fd);
    errno = saved;
    return ok ? 1 : -1;
}

std::string sibling(const char* index_file_name, const char* suffix) {
    char path[kPathCapacity];
    if (!db_sibling_path(index_file_name, suffix, path, sizeof path)) return std::string();
    return path;
}

std::string journal_name(const char* index_file_name) {
    return std::string(index_file_name) + kJournalSuffix;
}

std::string new_index_name(const char* index_file_name) {
    return std::string(index_file_name) + kPackNewIndexSuffix;
}

int read_pack_record(const char* index_file_name, PackRecord* record) {
    std::string path = sibling(index_file_name, kPackRecordSuffix);
    struct stat st;
    if (path.empty()) return kRecordUnreadable;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kRecordAbsent : kRecordUnreadable;
    if (S_ISREG(st.st_mode) &&
        st.st_size > (off_t)(kPathCapacity + kPackPathOffset + kPackChecksumSize)) {
        return kRecordUntrusted;
    }
    std::vector<uint8_t> b;
    if (!read_whole_file(path.c_str(), &b).ok()) return kRecordUnreadable;
    // The pack moves the data file only once its record is whole and synced: a record that is
    // empty, all zero or a part of the magic was cut short before anything moved.
    if (b.empty() ||
        (b.size() <= sizeof kPackMagic && (memcmp(b.data(), kPackMagic, b.size()) == 0 ||
                                           memcmp(b.data(), kPackWholeMagic, b.size()) == 0))) {
        return kRecordNotBegun;
    }
    if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return kRecordNotBegun;
    if (b.size() < (size_t)kPackPathOffset + kPackChecksumSize) return kRecordUntrusted;
    record->whole_index = memcmp(b.data(), kPackWholeMagic, sizeof kPackWholeMagic) == 0;
    if (!record->whole_index && memcmp(b.data(), kPackMagic, sizeof kPackMagic) != 0) {
        return kRecordUntrusted;
    }
    int32_t n = get_le32(b.data() + kPackPathLengthOffset);
    if (n <= 0 || (size_t)n >= kPathCapacity ||
        b.size() != (size_t)kPackPathOffset + (size_t)n + kPackChecksumSize) {
        return kRecordUntrusted;
    }
    size_t summed = (size_t)kPackPathOffset + (size_t)n;
    if ((uint32_t)get_le32(b.data() + summed) != checksum_update(kChecksumStart, b.data(), summed))
        return kRecordUntrusted;
    record->size = (int64_t)get_le64(b.data() + kPackSizeOffset);
    record->head_sum = (uint32_t)get_le32(b.data() + kPackHeadSumOffset);
    record->tail_sum = (uint32_t)get_le32(b.data() + kPackTailSumOffset);
    record->work_path.assign((const char*)b.data() + kPackPathOffset, (size_t)n);
    if (memchr(record->work_path.data(), '\0', record->work_path.size())) return kRecordUntrusted;
    if (record->work_path[0] != '/') {
        std::string dir = directory_of_path(index_file_name);
        record->work_path = (dir == "." ? std::string() : dir + "/") + record->work_path;
    }
    return kRecordValid;
}

// 1 when the name holds the file the record knows, 0 when it holds another or nothing, -1
// when that cannot be told.
int is_recorded_file(const std::string& path, const PackRecord& record) {
    PackRecord found;
    int there = identify(path, &found);
    if (there <= 0) return there;
    return found.size == record.size && found.head_sum == record.head_sum &&
           found.tail_sum == record.tail_sum;
}

// The work file's path as the record keeps it: its name alone when it lies in the database's
// directory.
bool recorded_work_path(const char* index_file_name, const char* work_path, std::string* out) {
    char cwd[kPathCapacity];
    std::string work = work_path;
    if (work.empty()) return false;
    if (work[0] != '/') {
        if (!getcwd(cwd, sizeof cwd)) return false;
        work = std::string(cwd) + "/" + work;
    }
    char real_dir[PATH_MAX];
    char real_db[PATH_MAX];
    std::string work_dir = directory_of_path(work);
    std::string db_dir = directory_of_path(index_file_name);
    size_t slash = work.rfind('/');
    if (realpath(work_dir.c_str(), real_dir) && realpath(db_dir.c_str(), real_db) &&
        strcmp(real_dir, real_db) == 0) {
        work = work.substr(slash + 1);
    }
    *out = work;
    return out->size() < (size_t)kPathCapacity;
}

bool fail(RecoverReport* report, const std::string& what) {
    report->what = what;
    return false;
}

// What a dead writer left, as one look under the lock found it.
struct Leftovers {
    int pack = kRecordAbsent;
    PackRecord record;
    int work_is_old = 0;    // for a valid record: the work file is the old data file
    int data_is_old = 0;    // the data file is the old one (never moved, or put back)
    int old_data_gone = 0;  // for a valid record: neither of the two is the old data file
    // For a valid record of a pack that writes its index whole: its new index's work name is
    // there (the rename has not happened), and whether that is a regular file.
    int new_index_there = 0;
    int new_index_regular = 0;
    int journal = kJournalAbsent;
    std::vector<uint8_t> journal_bytes;
    std::string unreadable;  // the file that could not be looked at: nothing can be told
    int error = 0;
};

bool cannot_read(Leftovers* l, const std::string& path) {
    l->error = errno;
    l->unreadable = path;
    return false;
}

bool journal_there(const Leftovers& l) {
    return l.journal == kJournalValid || l.journal == kJournalUnused;
}

// The one look: the pack record and the files it names, then the journal, judged against
// the data file the rollback would meet (the old one, when a cut-short pack puts it back).
bool look_at_leftovers(const char* index_file_name, Leftovers* l) {
    std::string record_path = sibling(index_file_name, kPackRecordSuffix);
    std::string data_path = sibling(index_file_name, kDataSuffix);
    l->pack = read_pack_record(index_file_name, &l->record);
    if (l->pack == kRecordUnreadable) return cannot_read(l, record_path);
    std::string tie_data = data_path;
    if (l->pack == kRecordValid) {
        l->work_is_old = is_recorded_file(l->record.work_path, l->record);
        if (l->work_is_old < 0) return cannot_read(l, l->record.work_path);
        l->data_is_old = is_recorded_file(data_path, l->record);
        if (l->data_is_old < 0) return cannot_read(l, data_path);
        if (l->work_is_old) tie_data = l->record.work_path;
        l->old_data_gone = !l->work_is_old && !l->data_is_old;
        if (l->record.whole_index) {
            std::string new_index = new_index_name(index_file_name);
            struct stat st;
            if (lstat(new_index.c_str(), &st) == 0) {
                l->new_index_there = 1;
                l->new_index_regular = S_ISREG(st.st_mode) ? 1 : 0;
            } else if (errno != ENOENT) {
                return cannot_read(l, new_index);
            }
        }
    }
    if (!journal_read(index_file_name, &l->journal_bytes).ok()) {
        return cannot_read(l, journal_name(index_file_name));
    }
    if (l->journal_bytes.empty()) return true;
    // With the old data file gone, the data file under the name is what the pack wrote of
    // the new one: it says nothing of the journal, and the record says how long the old was.
    l->journal = l->old_data_gone
                     ? journal_judge_without_data(index_file_name, l->record.size, l->journal_bytes)
                     : journal_judge(index_file_name, tie_data.c_str(), l->journal_bytes);
    if (l->journal == kJournalUnreadable) {
        errno = EIO;
        return cannot_read(l, std::string(index_file_name) + " or " + tie_data);
    }
    return true;
}

StoreStatus cannot_tell(const Leftovers& l, RecoverReport* report) {
    report->what = l.unreadable + " cannot be read (" + strerror(l.error) +
                   "), so what a program that died left behind cannot be told";
    return store_cannot_tell(l.error);
}

// An undo that failed part-way, with the errno of the step that failed (EIO when it left
// none).
StoreStatus undo_failed() {
    return store_failed(errno != 0 ? errno : EIO);
}

bool roll_back_journal(const char* index_file_name, const Leftovers& l, RecoverReport* report) {
    int applied = 0;
    StoreStatus status = journal_apply(index_file_name, l.journal_bytes, &applied);
    if (!status.ok()) {
        errno = status.error;
        return fail(report, "the index cannot be rolled back");
    }
    report->journal_records = applied;
    return true;
}

// The old data file goes back under its name, over what the pack had written of the new one.
bool put_work_file_back(const PackRecord& record, const std::string& data_path,
                        RecoverReport* report) {
    if (env().rename(record.work_path.c_str(), data_path.c_str()) != 0 ||
        !sync_directory_of(data_path).ok() || !sync_directory_of(record.work_path).ok()) {
        return fail(report, "the old data file " + record.work_path + " cannot be put back as " +
                                data_path);
    }
    return true;
}

bool remove_durably(const std::string& path) {
    if (env().remove(path.c_str()) != 0 && errno != ENOENT) return false;
    return sync_directory_of(path).ok();
}

// A pack that writes its index whole: undone while its new index's work name is there, else
// finished.  The old data file goes back before the work name goes (store/recovery.cpp, top).
bool undo_or_finish_whole_pack(const char* index_file_name, const Leftovers& l,
                               RecoverReport* report) {
    std::string data_path = sibling(index_file_name, kDataSuffix);
    if (!l.new_index_there) {
        if (l.work_is_old) {
            if (!remove_durably(l.record.work_path))
                return fail(report, "the pack's work file cannot be removed");
            report->pack_cleared = 1;
        } else {
            report->pack_finished = 1;
        }
        return true;
    }
    if (l.work_is_old && !put_work_file_back(l.record, data_path, report)) return false;
    std::string new_index = new_index_name(index_file_name);
    if (!l.new_index_regular)
        return fail(report, "the pack's new index " + new_index + " is not a regular file");
    if (env().remove(new_index.c_str()) != 0 && errno != ENOENT)
        return fail(report, "the pack's new index " + new_index + " cannot be removed");
    report->pack_undone = 1;
    return true;
}

// The pack's part; the record is removed when the database is as one of its two ends.
StoreStatus undo_pack(const char* index_file_name, const Leftovers& l, RecoverReport* report) {
    std::string data_path = sibling(index_file_name, kDataSuffix);
    report->pack_whole_index = l.record.whole_index ? 1 : 0;
    if (l.record.whole_index) {
        if (!undo_or_finish_whole_pack(index_file_name, l, report)) return undo_failed();
        if (!remove_durably(sibling(index_file_name, kPackRecordSuffix)))
            return fail(report, "the pack record cannot be removed"), undo_failed();
        return store_ok();
    }
    bool journal = journal_there(l);
    if (l.work_is_old) {
        if (journal) {
            if (!put_work_file_back(l.record, data_path, report)) return undo_failed();
            if (!roll_back_journal(index_file_name, l, report)) return undo_failed();
            report->pack_undone = 1;
        } else {
            if (!remove_durably(l.record.work_path))
                return fail(report, "the pack's work file cannot be removed"), undo_failed();
            report->pack_cleared = 1;
        }
    } else if (l.data_is_old) {
        // The data file never moved, or was put back already.
        if (journal && !roll_back_journal(index_file_name, l, report)) return undo_failed();
        report->pack_undone = journal ? 1 : 0;
    } else if (journal) {
        // classify has refused this already; kept so that no path undoes it.
        report->pack_old_data_gone = 1;
        return store_untrusted();
    }
    if (!remove_durably(sibling(index_file_name, kPackRecordSuffix)))
        return fail(report, "the pack record cannot be removed"), undo_failed();
    return store_ok();
}

void describe(RecoverReport* report) {
    if (report->pack_undone) {
        report->what =
            "A pack that was cut short was undone: the database is as it was before "
            "the pack.";
    } else if (report->pack_cleared) {
        report->what = "A pack that had finished left its work file; it was removed.";
    } else if (report->pack_finished) {
        report->what =
            "A pack that had moved nothing, or had finished, left its record; it was removed.";
    } else if (report->pack_not_begun && report->journal_records == 0) {
        report->what =
            "A pack that was cut short before it had moved anything left its record; "
            "it was removed.";
    } else if (report->journal_foreign) {
        report->what = report->foreign_journal;
    } else {
        char text[160];
        snprintf(text, sizeof text,
                 "A change of the index that was cut short was rolled back (%d stretches).",
                 report->journal_records);
        report->what = text;
    }
}

[[noreturn]] void refuse(const char* index_file_name, const RecoverReport& report) {
    char sentence[kPathCapacity + 512];
    snprintf(sentence, sizeof sentence,
             "The database %s needs repair: %s. Nothing was changed; run KOVCHK -R.",
             index_file_name, report.what.c_str());
    store_refuse(sentence);
}

// A journal set aside as another index's leaves this index as it was: sound, or in need of
// the repair, which the sysop is sent to before anything writes it.
void check_after_foreign_journal(const char* index_file_name, const std::string& data_path,
                                 const RecoverReport& report) {
    fprintf(stderr, "\n  %s\n", report.foreign_journal.c_str());
    IndexCheckReport check;
    if (index_check(index_file_name, data_path.c_str(), 0, &check) == 1) return;
    char sentence[kPathCapacity + 768];
    snprintf(sentence, sizeof sentence,
             "The database %s needs repair: %s The index itself has faults (%s); run KOVCHK -R.",
             index_file_name, report.foreign_journal.c_str(),
             check.fault_count > 0 ? check.faults[0] : "?");
    store_refuse(sentence);
}

// What a hold found, recovered or refused.
void recover_or_refuse(const char* index_file_name) {
    RecoverReport report;
    std::string data_path = sibling(index_file_name, kDataSuffix);
    if (!db_recover(index_file_name, data_path.c_str(), &report).ok()) {
        refuse(index_file_name, report);
    }
    if (report.journal_foreign) check_after_foreign_journal(index_file_name, data_path, report);
}

// Whether anything may be left: a name that cannot be looked at may hide something, so the
// hold goes on to the full look, which tells.
bool something_left(const char* index_file_name) {
    struct stat st;
    std::string record = sibling(index_file_name, kPackRecordSuffix);
    if (journal_present(index_file_name) != 0 || record.empty()) return true;
    return lstat(record.c_str(), &st) == 0 || errno != ENOENT;
}

// A free name beside `path` with `suffix`; empty when none can be had or told.
std::string free_name(const std::string& path, const char* suffix) {
    std::string base = path + suffix;
    struct stat st;
    for (int i = 0; i < 100; i++) {
        std::string name = i == 0 ? base : base + "." + std::to_string(i);
        if (lstat(name.c_str(), &st) == 0) continue;
        return errno == ENOENT ? name : std::string();
    }
    return std::string();
}

// Moves a file aside, never removing it; *to gets its new name.
bool set_aside(const std::string& path, const char* suffix, RecoverReport* report,
               std::string* to) {
    *to = free_name(path, suffix);
    if (to->empty() || env().rename(path.c_str(), to->c_str()) != 0 ||
        !sync_directory_of(path).ok())
        return fail(report, path + " cannot be set aside");
    return true;
}

bool set_aside_and_say(const std::string& path, const char* suffix, RecoverReport* report) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    std::string to;
    std::string said = report->what;
    if (!set_aside(path, suffix, report, &to)) return false;
    report->what = said + (said.empty() ? "" : " ") + path + " was set aside as " + to + ".";
    return true;
}

// The journal of another index goes aside under a name the sysop can find, and is never
// rolled back here.
bool set_foreign_journal_aside(const char* index_file_name, RecoverReport* report) {
    std::string to;
    std::string path = journal_name(index_file_name);
    if (!set_aside(path, kForeignSuffix, report, &to)) return false;
    report->journal_foreign = 1;
    report->foreign_journal = "The journal " + path + " was not made for the index " +
                              index_file_name +
                              " (it belongs to another copy of the database): nothing was "
                              "rolled back, and it was set aside as " +
                              to + ".";
    return true;
}

}  // namespace

namespace {

// Ok, and report->cut_short: something that db_recover undoes.
StoreStatus something_to_undo(RecoverReport* report) {
    report->cut_short = 1;
    return store_ok();
}

// A pack that writes its index whole makes no journal, and writes nothing of the index under
// the database's name but the rename: a journal beside its record belongs to no step of it, and
// neither of its ends can be told from it; nor can the pack be undone once its old data file is
// gone before the rename.  Both are left to kovchk -R.
StoreStatus classify_whole_pack(const Leftovers& l, RecoverReport* report) {
    report->pack_whole_index = 1;
    if (l.journal != kJournalAbsent) {
        report->what = "a pack was cut short, and a journal of the index lies beside its record";
        return store_untrusted();
    }
    if (l.new_index_there && l.old_data_gone) {
        report->pack_old_data_gone = 1;
        report->what =
            "a pack was cut short and its old data file " + l.record.work_path + " is gone";
        return store_untrusted();
    }
    report->what = "a pack was cut short; its work file is " + l.record.work_path;
    return something_to_undo(report);
}

// What the look found, as db_recovery_state tells it.
StoreStatus classify(const Leftovers& l, RecoverReport* report) {
    report->pack_record_beside_journal =
        (l.pack == kRecordValid || l.pack == kRecordUntrusted) && l.journal != kJournalAbsent;
    if (l.pack == kRecordValid && l.record.whole_index) return classify_whole_pack(l, report);
    // Whatever the journal is, the pack may have replaced the data file: only the repair,
    // told so, keeps the entries the pack had put in place.
    if (l.pack == kRecordValid && l.old_data_gone && l.journal != kJournalAbsent) {
        report->pack_old_data_gone = 1;
        report->what =
            "a pack was cut short and its old data file " + l.record.work_path + " is gone";
        if (l.journal == kJournalUntrusted) report->what += ", and the journal does not verify";
        if (l.journal == kJournalForeign)
            report->what += ", and the journal beside it was not made for this index";
        return store_untrusted();
    }
    if (l.journal == kJournalUntrusted) {
        report->what = "the journal of the index does not verify";
        return store_untrusted();
    }
    if (l.pack == kRecordUntrusted) {
        report->what = "the pack record does not verify";
        return store_untrusted();
    }
    if (l.journal == kJournalForeign && l.pack == kRecordValid) {
        report->what =
            "a pack was cut short, and the journal beside it was not made for this index";
        return store_untrusted();
    }
    if (l.pack == kRecordValid) {
        report->what = "a pack was cut short; its work file is " + l.record.work_path;
        return something_to_undo(report);
    }
    if (l.pack == kRecordNotBegun) {
        report->what = "a pack was cut short before it had moved anything";
        return something_to_undo(report);
    }
    if (l.journal == kJournalForeign) {
        report->what = "the journal of the index was made for another copy of the database";
        return something_to_undo(report);
    }
    if (l.journal != kJournalAbsent) {
        report->what = "a change of the index was cut short; its journal is still there";
        return something_to_undo(report);
    }
    return store_ok();
}

}  // namespace

StoreStatus db_recovery_state(const char* index_file_name, const char* data_file_name,
                              RecoverReport* report) {
    (void)data_file_name;
    *report = RecoverReport();
    Leftovers l;
    if (!look_at_leftovers(index_file_name, &l)) return cannot_tell(l, report);
    return classify(l, report);
}

StoreStatus db_recover(const char* index_file_name, const char* data_file_name,
                       RecoverReport* report) {
    (void)data_file_name;
    *report = RecoverReport();
    // Acted on as this one look found it: no second look can read differently.
    Leftovers l;
    if (!look_at_leftovers(index_file_name, &l)) return cannot_tell(l, report);
    StoreStatus state = classify(l, report);
    if (!state.ok() || !report->cut_short) return state;
    *report = RecoverReport();
    if (l.pack == kRecordValid) {
        StoreStatus result = undo_pack(index_file_name, l, report);
        if (!result.ok()) return result;
    } else {
        if (l.pack == kRecordNotBegun) {
            StoreStatus removed = pack_record_remove(index_file_name);
            if (!removed.ok()) {
                fail(report, "the pack record cannot be removed");
                return removed;
            }
            report->pack_not_begun = 1;
        }
        if (l.journal == kJournalForeign && !set_foreign_journal_aside(index_file_name, report))
            return undo_failed();
        if (journal_there(l) && !roll_back_journal(index_file_name, l, report))
            return undo_failed();
    }
    describe(report);
    report->cut_short = 1;
    return store_ok();
}

StoreStatus db_set_aside_untrusted(const char* index_file_name, const char* data_file_name,
                                   RecoverReport* report) {
    (void)data_file_name;
    *report = RecoverReport();
    Leftovers l;
    if (!look_at_leftovers(index_file_name, &l)) return cannot_tell(l, report);
    bool ok = true;
    // An untrusted or foreign journal beside a pack record leaves the pack undecided: both
    // go aside and the work file stays where it is, for the sysop.
    bool foreign = l.journal == kJournalForeign;
    bool beside_whole_pack =
        l.pack == kRecordValid && l.record.whole_index && l.journal != kJournalAbsent;
    if (l.journal == kJournalUntrusted || l.pack == kRecordUntrusted ||
        (foreign && l.pack == kRecordValid) || beside_whole_pack) {
        ok = set_aside_and_say(journal_name(index_file_name),
                               foreign ? kForeignSuffix : kDamagedSuffix, report) &&
             set_aside_and_say(sibling(index_file_name, kPackRecordSuffix), kDamagedSuffix, report);
    }
    return ok ? store_ok() : undo_failed();
}

StoreStatus db_begin_change(DbLock* lock, const char* index_file_name, LockPoll poll) {
    StoreStatus held = db_lock_begin_write(lock, index_file_name, poll);
    if (!held.ok()) return held;
    if (something_left(index_file_name)) recover_or_refuse(index_file_name);
    lock->recovery_checked = 1;
    lock->recovery_count = lock->count;
    return store_ok();
}

StoreStatus db_acquire_recovered(DbLock* lock, int mode, const char* index_file_name,
                                 LockPoll poll) {
    uint64_t seen = lock->recovery_count;
    int checked = lock->recovery_checked;
    StoreStatus held = db_lock_acquire(lock, mode, poll);
    if (!held.ok()) return held;
    // An exclusive hold raised the counter itself.
    uint64_t others = mode == kLockExclusive ? lock->count - 1 : lock->count;
    if (checked && others == seen) {
        lock->recovery_count = lock->count;
        return store_ok();
    }
    if (something_left(index_file_name)) {
        if (mode == kLockExclusive) {
            recover_or_refuse(index_file_name);
        } else {
            db_lock_release(lock);
            if (!db_lock_acquire(lock, kLockExclusive, poll).ok()) {
                RecoverReport report;
                report.what =
                    "a change was cut short and this program cannot take the lock to "
                    "roll it back";
                refuse(index_file_name, report);
            }
            if (something_left(index_file_name)) recover_or_refuse(index_file_name);
            db_lock_release(lock);
            held = db_lock_acquire(lock, mode, poll);
            if (!held.ok()) return held;
        }
    }
    lock->recovery_checked = 1;
    lock->recovery_count = lock->count;
    return store_ok();
}

StoreStatus pack_record_write(const char* index_file_name, const char* data_file_name,
                              const char* work_path) {
    PackRecord id;
    std::string work;
    // A data file that cannot be read whole has no identity to keep: the pack must not begin.
    int identified = identify(data_file_name, &id);
    if (identified == 0) return store_failed(ENOENT);
    if (identified < 0) return store_failed(errno);
    if (!recorded_work_path(index_file_name, work_path, &work)) {
        errno = ENAMETOOLONG;
        return store_failed(ENAMETOOLONG);
    }
    std::vector<uint8_t> b((size_t)kPackPathOffset + work.size() + kPackChecksumSize);
    memcpy(b.data(), kPackWholeMagic, sizeof kPackWholeMagic);
    put_le64(b.data() + kPackSizeOffset, (uint64_t)id.size);
    put_le32(b.data() + kPackHeadSumOffset, (int32_t)id.head_sum);
    put_le32(b.data() + kPackTailSumOffset, (int32_t)id.tail_sum);
    put_le32(b.data() + kPackPathLengthOffset, (int32_t)work.size());
    memcpy(b.data() + kPackPathOffset, work.data(), work.size());
    size_t summed = (size_t)kPackPathOffset + work.size();
    put_le32(b.data() + summed, (int32_t)checksum_update(kChecksumStart, b.data(), summed));
    std::string path = sibling(index_file_name, kPackRecordSuffix);
    int fd = env().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kRecordMode);
    if (fd < 0) return store_failed(errno);
    bool ok = env().write(fd, b.data(), b.size()) == (ssize_t)b.size() && env().sync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        int saved = errno;
        env().remove(path.c_str());
        errno = saved;
        return store_failed(saved != 0 ? saved : EIO);
    }
    return store_ok();
}

StoreStatus pack_record_remove(const char* index_file_name) {
    return remove_durably(sibling(index_file_name, kPackRecordSuffix)) ? store_ok() : undo_failed();
}

StoreStatus pack_record_drop(const char* index_file_name) {
    std::string path = sibling(index_file_name, kPackRecordSuffix);
    if (env().remove(path.c_str()) != 0 && errno != ENOENT) return store_failed(errno);
    return store_ok();
}

// Bringing a database back to its last committed state after a program died in the middle of
// a change (a crash, a power failure, a kill, a fatal I/O error).
//
// Two things can be left behind, and both name the database they belong to:
// - the index's rollback journal (store/journal.h), which undoes a change of the index;
// - the pack record (prefix + ".pak" beside the database), written before a pack moves the
//   data file to its work name; it names the work file and the data file's identity.  The
//   pack writes its new index whole under the index's name + kPackNewIndexSuffix and renames
//   it into place; a pack of the earlier kind repointed the index in place under its journal.
//
// A journal that holds a change, or a pack record, whose owner is gone is hot (an emptied
// journal, which stays between changes, is no journal: store/journal.h).  The owner holds
// the database lock exclusively for as long as either holds something, so whoever holds the lock,
// in any mode, and still finds one knows that its owner is gone.  Every program that opens the
// database for reading or writing (the door, kov_addp, kovdelp) recovers before anything else
// happens; kovchk reports what it finds and kovchk -R recovers after keeping a copy of the damaged
// index.
//
// What was left is read once, under the lock; a file that cannot be looked at (any error
// but "no such file") is never taken for one that is not there: nothing changes then.  A
// journal that verifies but was made for another index or data file (store/journal.h, the
// tie) is never rolled back: it is set aside as its name + ".foreign" and the sysop is told;
// the writer goes on only when the index checks sound as it stands.  The journal of a pack
// whose old data file is gone is judged against the pack record instead of the data file,
// which the pack replaced: such a pack cannot be undone, and is left to kovchk -R.
//
// Recovery undoes: a cut-short pack whose new index is not in place is undone whole (the old
// data file put back under its name, the new index's work file removed; for a pack of the
// earlier kind the index rolled back), one whose new index is in place is finished (its work
// file removed), and a cut-short change of the index is rolled back.  Nothing
// that a program acknowledged (a posting saved, an import done, a kill confirmed, a pack
// done) is ever undone, since each is acknowledged only after its journal is emptied
// or gone.
//
// REQUIRES for db_recover: the caller holds the database lock exclusively.
#pragma once

#include <string>

#include "store/lock.h"

// What db_recover and db_recovery_state give (store/status.h):
// - ok: report.cut_short tells whether something was cut short (and undone, or to undo);
// - untrusted: a journal or pack record does not verify; nothing changed;
// - failed: undoing failed part-way (the errno of the step); run again;
// - cannot tell: a file that was left (or may have been) cannot be read, an error other
//   than "no such file" (its errno).  Nothing changed, since what was left cannot be told.

constexpr char kPackRecordSuffix[] = ".pak";
// After the index's own name: the pack's new index until it is renamed into place.  kovchk -R's
// work names are the index's + ".new" (check/repair.h) and the saved records'
// (check/repair_saved.h).
constexpr char kPackNewIndexSuffix[] = ".pack";

struct RecoverReport {
    // 1 when something was cut short: db_recover undid it, db_recovery_state found it to undo.
    // 0 with an ok status: nothing was left.
    int cut_short = 0;
    int journal_records = 0;  // stretches of the index the journal put back
    int pack_undone = 0;      // 1 when a cut-short pack was undone
    int pack_cleared = 0;     // 1 when a finished pack's work file was removed
    int pack_finished = 0;    // 1 when a pack's record alone was left (nothing moved, or all
                              // done), and removed
    // 1 when the record is of a pack that writes its index whole (no journal of its own).
    int pack_whole_index = 0;
    int pack_not_begun = 0;       // 1 when the record of a pack that had moved nothing was removed
    int journal_foreign = 0;      // 1 when a journal made for another index was set aside
    std::string foreign_journal;  // then: a sentence for the sysop naming where it went
    std::string what;             // a sentence for the sysop: what was found and done, or why not
    // 1 when a pack was cut short and its old data file is gone (neither the work file nor
    // the data file is the one the pack record knows) while a journal is beside the record:
    // the pack cannot be undone, and the result is untrusted with nothing changed.
    // The data file under the name is then the pack's new one, in which an entry's offset may
    // fall on another bulletin's record: only kovchk -R, knowing that, can repair it.
    int pack_old_data_gone = 0;
    // 1 when a pack record that was made whole, whether it verifies or not, lies beside a
    // journal of any kind: unless the pack is undone, the data file under the name may be the
    // pack's new one while the index's entries are only partly repointed into it.
    int pack_record_beside_journal = 0;
};

// Undoes whatever was cut short in the database of index_file_name and data_file_name.
// Ok (report->cut_short 1 when something was undone), or untrusted, failed or cannot tell as
// above, with nothing changed for untrusted and cannot tell.
StoreStatus db_recover(const char* index_file_name, const char* data_file_name,
                       RecoverReport* report);

// What db_recover would meet, without changing anything: ok (report->cut_short 1 when
// something is there to undo), untrusted when it does not verify, cannot tell.
StoreStatus db_recovery_state(const char* index_file_name, const char* data_file_name,
                              RecoverReport* report);

// --- Taking the lock the way every program but kovchk does ---
// db_lock_begin_write, then db_recover.  Ok with the lock held exclusively and nothing left
// cut short; else db_lock_begin_write's status, with nothing held.  What cannot be recovered
// ends the process through store_refuse with a sentence naming KOVCHK -R.
StoreStatus db_begin_change(DbLock* lock, const char* index_file_name, LockPoll poll);
// db_lock_acquire for a reader that keeps its DbLock open across holds.  When the counter
// says the files changed since this lock last looked (or at its first hold), it looks for
// what a dead writer left; a shared hold that finds something is traded for an exclusive one
// to recover, then taken again.  Gives what db_lock_acquire gives; what cannot be recovered
// ends the process as above.
StoreStatus db_acquire_recovered(DbLock* lock, int mode, const char* index_file_name,
                                 LockPoll poll);

// --- The pack record, for kovdelp -P ---
// Writes the record (the old data file's identity and the work file's absolute path) and
// makes its bytes durable; it must not exist yet.  Its name is not synced: the pack syncs the
// directory once for it and its new index's work file, before anything moves.  Failed (the
// data file cannot be read whole, ENAMETOOLONG for a work path that does not fit, open,
// write, fsync or close), with errno set as the status has it.
StoreStatus pack_record_write(const char* index_file_name, const char* data_file_name,
                              const char* work_path);
// Removes the record, durably, once the pack is done or undone.  Failed (remove, or the
// directory's sync).
StoreStatus pack_record_remove(const char* index_file_name);
// Removes the record of a pack whose new index is in place and whose work file is gone, with
// no sync: one that comes back after a power cut is only removed again.  Failed (remove).
StoreStatus pack_record_drop(const char* index_file_name);

// kovchk -R only: moves a journal or pack record that does not verify aside (its name +
// ".damaged"), so that the repair can salvage what the files hold.  Cannot tell as db_recover;
// failed when one cannot be moved (rename, or the directory's sync).
StoreStatus db_set_aside_untrusted(const char* index_file_name, const char* data_file_name,
                                   RecoverReport* report);

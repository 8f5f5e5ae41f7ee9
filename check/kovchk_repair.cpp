// kovchk's side of recovery: what the structural check cannot see (a change or a pack cut
// short, told by the recovery module), and -R, which repairs under the exclusive database
// lock (check/repair.h), says what it kept, dropped and could not know, and checks the
// result again.
#include <cstdio>

#include "check/kovchk.h"
#include "check/kovchk_lastread.h"
#include "check/repair.h"
#include "log/sysop_log.h"
#include "store/lock.h"
#include "store/recovery.h"

namespace {

// Turns the findings of the recovery and repair modules into sentences for the sysop, and runs -R
// from start to end. repair_and_check() sets the order: the last-read file is checked and copied
// before the lock, the database is repaired under it, and then the last-read file is rebuilt, or
// its copy dropped when the database's repair was refused. After a repair that changed something
// and succeeded, the database is checked again and that check gives the exit code. print_repair()
// picks the passages that fit the RepairReport, while report_cut_short_changes() only looks and
// points to -R.
const char* lost_reason(int lost) {
    switch (lost) {
        case kIndexMissing:
            return "it is missing";
        case kIndexTooShort:
            return "it is shorter than its root block";
        default:
            return "its root block gives no entry";
    }
}

void print_rebuild(const RepairReport& r) {
    printf("The index was lost (%s): rebuilt from the data file, its records in file order.\n",
           lost_reason(r.index_lost));
    printf(
        "Kept %lld bulletins: %lld with the date their old entry still held, %lld with a date "
        "chosen to keep the order of the data file.\n",
        (long long)r.kept, (long long)r.keys_known, (long long)r.keys_chosen);
    // A note pairs a count with the words that follow it, which is why the text begins with a
    // space.
    print_count_notes({{r.keys_out_of_order,
                        " bulletins had no room between the dates around them: they are dated "
                        "after all others."}});
    // With no date left at all, three bulletins get now minus 3, 2 and 1 seconds, in data file
    // order. Killed bulletins come back because the data file alone does not tell a killed record
    // from one whose entry was lost.
    fputs(
        "What could not be known: the true dates of the bulletins whose entries were lost "
        "(the chosen dates are one second apart, the last of them one second before now when "
        "no date was left at all), and which records were of bulletins killed or deleted "
        "since the last pack: any such bulletin is back; kill it again.\n",
        stdout);
    print_count_notes({{r.unread_bytes,
                        " bytes of the data file lie in no whole record and cannot be read as "
                        "bulletins; they stay in the data file until the next pack."}});
}

void print_salvage(const RepairReport& r) {
    printf(
        "Read %lld nodes of the old index (%lld damaged), %lld entries in them; the entries "
        "of %lld free nodes were left out.\n",
        (long long)r.nodes_read, (long long)r.nodes_malformed, (long long)r.entries_found,
        (long long)r.free_nodes_skipped);
    // The two notes on unreachable nodes are the two sides of one choice in salvage_into_place:
    // with the index present, such nodes are read when no change was undone and left out when one
    // was, since the undone change may have written them.
    print_count_notes({
        {r.entries_of_damaged_headers,
         " entries were read from nodes whose header is damaged, as far as they were well formed "
         "and in order; one of them may be a bulletin killed before; if so, kill it again."},
        {r.unreachable_kept,
         " bulletins were taken from nodes the tree no longer reaches: no change was undone that "
         "could have written those nodes, so one of them may be a bulletin killed before; if "
         "so, kill it again."},
        {r.unreachable_left_out,
         " entries of nodes the tree does not reach were left out, since a change that was cut "
         "short was undone and such nodes may be its own; the copy kept still holds them."},
    });
    printf("Kept %lld bulletins.\n", (long long)r.kept);
    // Stays 0 when entries were kept by where the pack put their records, since lost ranges are
    // then not indexed again.
    print_count_notes({{r.reindexed,
                        " of them lay in the key range of a lost node (a child past the end of "
                        "the index, or a node of zeros) and were indexed again from the data "
                        "file, dated between the bulletins around them: those dates are "
                        "estimates, and one of them may be a bulletin killed before; if so, kill "
                        "it again."}});
    printf(
        "Dropped %lld keys with no whole record, %lld repeated entries, %lld keys whose record "
        "overlaps another.\n",
        (long long)r.dropped_not_whole, (long long)r.dropped_duplicates,
        (long long)r.dropped_overlapping);
    // The list stops at kRepairMaxNotes, so it may name fewer keys than the counts above add up
    // to.
    for (const std::string& n : r.notes) printf("  dropped %s\n", n.c_str());
}

// A pack that cannot be undone, since its old data file is gone: what was kept and lost.
void print_pack_set_aside(const RepairReport& r) {
    printf(
        "A pack was cut short and its old data file is gone, so it cannot be undone: its record "
        "was set aside as %s",
        r.pack_record_set_aside.c_str());
    // The sentence is printed in pieces; without a journal set aside it goes straight on to its
    // full stop.
    if (!r.pack_journal_set_aside.empty())
        printf(", and the index's journal as %s", r.pack_journal_set_aside.c_str());
    fputs(".  Kept: the bulletins whose records the pack had copied to the new data file.\n",
          stdout);
    print_count_notes({{r.pack_keys_not_copied,
                        " bulletins the pack had not copied yet could not be had back: their "
                        "records were only in its old data file.  The copy of the damaged index "
                        "keeps their entries."}});
}

// A pack record that cannot be trusted lay beside the journal: the data file may be the
// pack's new one, or still the old one.
void print_pack_may_have_replaced(const RepairReport& r) {
    // An entry's offset may belong to the old data file and point at the wrong record in the new
    // one, so an entry counts only where its offset agrees with the pack's placing.
    fputs(
        "A pack record lay beside the index's journal, so the pack may have replaced the data "
        "file: only the entries that lie where the pack puts their records were kept.\n",
        stdout);
    print_count_notes({{r.pack_keys_not_copied,
                        " bulletins have entries past the last record of the data file: if the "
                        "pack had replaced it, their records are only in its old data file (its "
                        "work file, if that is still there).  The copy of the damaged index keeps "
                        "their entries."}});
}

// Where the records no entry reaches went, and how the sysop brings back those they want.
void print_saved(const RepairReport& r) {
    // save_unreached sets the count only after the records were written, so a number above 0 also
    // means that saved_file names a file.
    if (r.saved == 0) return;
    printf(
        "Saved %lld bulletins that no entry reaches to %s, in data file order: bulletins killed "
        "before and bulletins whose entries were lost, which the data file cannot tell apart.\n",
        (long long)r.saved, r.saved_file.c_str());
    printf(
        "To bring back those you want, delete the others from that file, then run "
        "KOV_ADDP -D%s -I%s -Ccp437 (they come back dated when imported).\n",
        check_settings.prefix.c_str(), r.saved_file.c_str());
}

void print_repair(const RepairReport& r) {
    for (const std::string& c : r.copies)
        printf("Kept a copy as %s before any change.\n", c.c_str());
    print_count_notes({{r.stale_work_files_removed,
                        " work files left by a repair that was cut short were removed."}});
    // r.recovery holds the text of whichever was done, the undo or the setting aside.
    if (r.recovered) printf("Undone: %s.\n", r.recovery.c_str());
    if (r.set_aside) printf("Set aside, since it does not verify: %s.\n", r.recovery.c_str());
    if (r.pack_work_file_gone) print_pack_set_aside(r);
    if (r.pack_may_have_replaced_data) print_pack_may_have_replaced(r);
    // What is printed above was done even if the repair failed later; the passages below describe
    // a finished repair.
    if (!r.ok) return;
    // Asked first because repair_database returns before any salvage in this case, so index_lost
    // and the salvage counts were not filled in.
    if (r.sound_after_recovery) {
        fputs("No entry had to be salvaged.\n", stdout);
    } else if (r.index_lost != kIndexPresent) {
        print_rebuild(r);
    } else {
        print_salvage(r);
    }
    print_saved(r);
}

}  // namespace

int report_cut_short_changes() {
    const CheckSettings& s = check_settings;
    RecoverReport r;
    StoreStatus state = db_recovery_state(s.index_file_name.c_str(), s.data_file_name.c_str(), &r);
    // An ok status alone is not enough: it can come with cut_short set, which falls through to the
    // last branch below.
    if (state.ok() && !r.cut_short) return 0;
    if (state.code == StoreCode::kCannotTell) {
        printf("Fault: %s.\n", r.what.c_str());
    } else if (r.pack_old_data_gone) {
        // The flag is asked before kUntrusted, so that a pack which cannot be undone is named as
        // such whatever the status says.
        printf("Fault: a pack cannot be undone: %s.\n", r.what.c_str());
    } else if (state.code == StoreCode::kUntrusted) {
        printf("Fault: a journal or pack record is left that does not verify: %s.\n",
               r.what.c_str());
    } else {
        printf("Fault: a change or a pack was cut short and is not undone yet: %s.\n",
               r.what.c_str());
    }
    fputs("Run KOVCHK -R to repair the database.\n", stdout);
    return 1;
}

int repair_and_check() {
    const CheckSettings& s = check_settings;
    check_print_banner();
    printf("Repairing database '%s'\n", s.prefix.c_str());
    // Becomes 1 only for -1, a last-read file left as it was with a fault; both 0 (nothing to do)
    // and 1 (to be rebuilt) give 0 here.
    int last_read_left = prepare_last_read_repair() < 0;
    DbLock lock;
    if (!db_lock_begin_write(&lock, s.index_file_name.c_str(), nullptr).ok()) {
        fputs("The database lock cannot be had: nothing was changed.\n", stdout);
        return kExitFault;
    }
    RepairReport report;
    int ok = repair_database(s.index_file_name.c_str(), s.data_file_name.c_str(), &report);
    if (report.cannot_tell) {
        db_lock_close(&lock);
        // The database was refused before any change, so the last-read file is not rebuilt either
        // and its copy has no more use.
        abandon_last_read_repair();
        printf("Repair refused: %s. Nothing was changed and no copy was made",
               report.error.c_str());
        // refuse_untold has cut this list down to the copies it could not unlink, so normally
        // nothing is added to the sentence.
        for (const std::string& c : report.copies)
            printf(" (but %s could not be removed)", c.c_str());
        fputs(
            ". Once the file can be read again (a disk or network fault, or something that is "
            "no regular file under that name), run KOVCHK -R again.\n",
            stdout);
        return kExitFault;
    }
    // Runs while the lock is still held, as the rebuild requires, and whatever ok says: a failed
    // database repair does not hold back the last-read file.
    int last_read_changed = repair_last_read_file();
    db_lock_close(&lock);
    // A sound database would end with kExitOk just below; when the last-read file was rebuilt or
    // left with a fault, the exit code comes from a fresh check instead.
    if (report.was_sound && (last_read_changed || last_read_left)) {
        fputs("Nothing else was cut short or damaged.\n\n", stdout);
        return check_database();
    }
    if (report.was_sound) {
        fputs("Nothing was cut short and no fault was found: nothing was changed.\n", stdout);
        return kExitOk;
    }
    print_repair(report);
    if (!ok) {
        printf("Repair failed: %s.\n", report.error.c_str());
        // last_read_changed counts here because the last-read file may have been rebuilt although
        // the database's repair failed.
        bool changed = report.recovered || report.set_aside || last_read_changed;
        // Asked before changed is used: a failed undo leaves recovered at 0, so "Nothing was
        // changed" could be printed with half an undo on the disk.
        if (report.undo_failed) {
            fputs(
                "Part of the undo may be done; the next KOVCHK -R, or the next program to open "
                "the database, finishes it.\n",
                stdout);
        } else {
            fputs(changed ? "Only what is said above was changed.\n" : "Nothing was changed.\n",
                  stdout);
        }
        return kExitFault;
    }
    fputs("\n", stdout);
    // kept is filled in only by a salvage or rebuild; after a recovery that was enough it is still
    // 0, so the log gets the recovery's text instead.
    if (report.sound_after_recovery) {
        sysop_log_counts(s.log, "repair", "%s", report.recovery.c_str());
    } else {
        sysop_log_counts(s.log, "repair", "%lld bulletins kept", (long long)report.kept);
    }
    // The lock was let go above, and a fault that the repair left behind still shows in this
    // check's result.
    return check_database();
}

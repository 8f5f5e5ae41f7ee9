// Repair of a damaged database (kovchk -R), in this order:
// 1. What is there: a change or a pack that was cut short (store/recovery.h) and the
//    structural check.  A database with nothing cut short that passes the check is left
//    exactly as it is: no entry changes, no file is written.  Nor is one whose leftovers
//    cannot be read (recovery cannot tell): what a repair would keep or drop cannot be told.
// 2. Copies of the index, and of a journal and a pack record that lie beside it, are kept
//    (prefix.idx.damaged, .damaged.jnl, .damaged.pak; numbered .damaged.1 and on when taken)
//    before anything changes.
// 3. Recovery: a journal or pack record that verifies is undone (db_recover); one that does not
//    is set aside (db_set_aside_untrusted).  A database sound after that is done.
// 4. Otherwise a new index is salvaged from the old one: the well-formed entries of every node
//    the tree reaches (a node whose header is damaged still gives the entries at the start of
//    its entry area, as far as they are well formed, of printable text and ascending), never
//    those of a free node (marked free, or linked from the free list);
//    those of live nodes the tree does not reach only when no journal was undone, since such
//    nodes may be the undone change's own (the copy kept still holds them).  An entry is kept when
//    a whole record lies at its offset; a key found more than once keeps its first entry with a
//    whole record, the tree's before any other; two keys whose records overlap keep the first.
// 5. An index lost outright (missing, shorter than its root block, or a root that gives
//    nothing) is rebuilt from the data file instead: every whole record from its start, in
//    file order.  A record that an entry of some readable node still points at keeps that
//    key; the others get keys one second apart that keep the order of the file (ending one
//    second before now when no key is known at all).
//    Where the tree itself shows a loss (a child past the end of the file, a node of zeros),
//    the whole records between those of the keys around the lost range that no kept entry
//    reaches are indexed again, with keys spread between those keys (estimated dates).
// 6. Every whole record of the data file that no kept entry reaches is saved to a new file
//    beside the database that kov_addp imports (check/repair_saved.h), before the new index
//    replaces the old one: the data file cannot tell a bulletin killed before from one whose
//    entry was lost, and the next pack would remove both.
// A pack cut short whose old data file is gone (recovery's pack_old_data_gone) cannot be
// undone: its record and the index's journal, whatever that journal is, are set aside
// (renamed, kept) and the salvage keeps the entries whose records the pack had copied, each
// where the pack put it.  So does a pack record that does not verify, or one that verifies
// beside a journal that does not, once both are set aside (recovery's
// pack_record_beside_journal): whether the pack had replaced the data file cannot be told
// then, and the entry of the n-th key is kept only at the n-th record, where a pack puts it;
// in a data file the pack never replaced that record is the key's own too.  Either way the
// salvage goes on even when the index checks sound: an index whose entries all fall on
// record starts may still have them on the wrong ones.
// The new index is built without a journal in a work file made new (prefix.idx.new; a stale
// one, and the journal earlier builds made beside it, are removed first when they are regular
// files, and anything else there is refused), synced, then moved into place in one rename and
// the directory synced.
//
// REQUIRES: the caller holds the database lock exclusively.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

constexpr char kRepairCopySuffix[] = ".damaged";  // the copies kept before the repair
constexpr char kRepairNewIndexSuffix[] = ".new";  // the new index while it is built
constexpr int kRepairMaxNotes = 16;               // dropped entries described one by one

// Why the index counts as lost outright (RepairReport::index_lost).
constexpr int kIndexPresent = 0;
constexpr int kIndexMissing = 1;
constexpr int kIndexTooShort = 2;
constexpr int kIndexRootUnreadable = 3;

struct RepairReport {
    int ok = 0;                       // 1 when the database is sound now
    int was_sound = 0;                // 1 when nothing was cut short and the check found no fault
    int recovered = 0;                // 1 when a cut-short change or pack was undone
    int set_aside = 0;                // 1 when an untrusted journal or pack record was moved aside
    std::string recovery;             // the recovery's own sentence, when it found something
    int sound_after_recovery = 0;     // 1 when the recovery alone made it sound
    std::vector<std::string> copies;  // the copies kept before anything changed
    int64_t nodes_read = 0;           // nodes whose entries were read
    int64_t nodes_malformed = 0;      // of them, with a damaged header or entry area
    int64_t free_nodes_skipped = 0;   // free nodes, whose entries are never taken
    int64_t entries_found = 0;
    int64_t entries_of_damaged_headers =
        0;  // of them, read past what a header vouches for         // well-formed entries read
    int64_t unreachable_kept = 0;      // kept entries from nodes the tree does not reach
    int64_t unreachable_left_out = 0;  // entries of such nodes left out after a recovery
    int64_t kept = 0;                  // bulletins in the new index
    int64_t dropped_not_whole = 0;     // keys whose every entry points at no whole record
    int64_t dropped_duplicates = 0;    // further entries of a key already kept
    int64_t dropped_overlapping = 0;   // keys whose record overlaps a kept one
    int index_lost = kIndexPresent;    // kIndexMissing ...: rebuilt from the data file
    int64_t keys_known = 0;            // rebuild: records that kept their entry's key
    int64_t keys_chosen = 0;           // rebuild: records given a key in file order
    int64_t keys_out_of_order = 0;     // rebuild: given a key after all others (no room)
    int64_t unread_bytes = 0;          // rebuild: data file bytes in no whole record
    std::string error;                 // why ok is 0
    std::vector<std::string> notes;    // the first dropped keys, with the reason

    // A pack cut short whose old data file is gone: it cannot be undone, only set aside.
    int pack_work_file_gone = 0;
    std::string pack_record_set_aside;   // where its record went
    std::string pack_journal_set_aside;  // and the index's journal, not rolled back
    int64_t pack_keys_not_copied = 0;    // keys past the new data file's records: lost with it
    // A pack record that does not verify (or a journal beside it) was set aside: the pack may
    // have replaced the data file, so the salvage keeps entries only where a pack puts them.
    int pack_may_have_replaced_data = 0;

    int64_t reindexed = 0;   // records of lost subtrees indexed again, dates estimated
    int64_t saved = 0;       // whole records no kept entry reaches, saved
    std::string saved_file;  // for an import there (check/repair_saved.h)
    int64_t stale_work_files_removed = 0;  // left by an earlier repair cut short

    // What was left cannot be read (recovery cannot tell, the sentence in error): nothing was
    // changed, and the copies are removed again (those that could not be stay in copies).
    int cannot_tell = 0;
    // The undo of what was cut short failed part-way: some of it may be done; the next run
    // (a repair, or any program at the lock) finishes it.
    int undo_failed = 0;
};

// The copies a repair keeps before it changes a file.  A name for the copy of path that is
// free under each of the kinds (suffixes; "" for the name itself): path + ".damaged", else
// ".damaged.1" and on; "" when none is.
std::string repair_free_copy_name(const std::string& path,
                                  std::initializer_list<const char*> kinds);
// Copies the file `from` into the new file `to` (never over one that is there) and syncs it;
// the caller syncs the directory once its copies are made.  1, or 0.
int repair_copy_file(const std::string& from, const std::string& to);

// Repairs the database of index_path and data_path.  Returns 1 when the database is sound
// now (report->was_sound tells whether anything had to be done), else 0 with report->error
// set; the copies named in report->copies are kept either way.
int repair_database(const char* index_path, const char* data_path, RepairReport* report);

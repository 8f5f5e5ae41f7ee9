// Repair of a damaged database (kovchk -R): a new index is built from every
// entry that can be salvaged from the old one, checked against the data file,
// and moved into place only when it is complete; the old index is kept
// beside it.  A pack that was cut short (its work file still present) is
// finished on the way, so that no bulletin is lost.
//
// First a change cut short is rolled back by its journal (store/journal.h),
// which gives the index as it was before that change.  Then what is
// salvaged: every well-formed entry of every node of the old index
// file, the root block included, whether the tree still reaches the node or
// not (a crash can leave changed nodes written and their parent not); nodes
// on the free list are left out, since their entries were moved elsewhere
// before they were freed.  An entry is kept when a whole record lies at its
// offset (header inside the file, line_count 0 or more, that many lines).  A
// key found more than once keeps the entry whose record is whole, the one
// the tree reaches first; two keys whose records overlap keep the first.
//
// REQUIRES: the caller holds the database lock exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char kRepairOldIndexSuffix[] = ".damaged";  // the old index, kept beside the new
constexpr char kRepairNewIndexSuffix[] = ".new";      // the new index while it is built
constexpr int kRepairMaxNotes = 16;                   // dropped entries described one by one

struct RepairReport {
    int ok = 0;                         // 1 when the new index is in place
    int rolled_back = 0;                // old stretches the journal put back
    int64_t nodes_read = 0;             // node slots of the old file that were well formed
    int64_t nodes_malformed = 0;        // node slots that were not (their entries are lost)
    int64_t entries_found = 0;          // well-formed entries in them
    int64_t kept = 0;                   // bulletins in the new index
    int64_t dropped_not_whole = 0;      // keys whose every entry points at no whole record
    int64_t dropped_duplicates = 0;     // further entries of a key already kept
    int64_t dropped_overlapping = 0;    // keys whose record overlaps a kept one
    int64_t copied_from_work_file = 0;  // records a cut-short pack had not copied yet
    int pack_finished = 0;              // 1 when a cut-short pack was finished
    std::string old_index_name;         // where the old index was kept
    std::string error;                  // why ok is 0
    std::vector<std::string> notes;     // the first dropped keys, with the reason
};

// Repairs the database of index_path and data_path.  work_path names the
// pack's work file; when it exists, the pack it belongs to is finished.
// Returns 1 when the new index is in place, else 0 with report->error set
// (then the old files are as they were).
int repair_database(const char* index_path, const char* data_path, const char* work_path,
                    RepairReport* report);

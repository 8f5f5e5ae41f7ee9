// The records a salvage leaves without an entry, saved where the sysop can bring them back:
// a text file beside the database in the form kov_addp imports (import/import.h), one
// bulletin per record in data file order, its title and text lines as the record holds them.
//
// The file is written whole under a work name made new (prefix.unindexed.new, O_CREAT|O_EXCL|
// O_NOFOLLOW; the repair removes a stale one first, check/repair.h), synced, then moved to the
// first free name, prefix.unindexed.txt, else prefix.unindexed.1.txt and on, never over a
// file that is there; so a saved-records file is always whole.  It is on the disk, name and
// all, before the repair changes the index, so that no record loses its last way back before
// it has a copy.
//
// A record holds what the import cannot read back as it is in two cases, both marked in the
// file's opening comment: a text line that starts with ';' or three backslashes (a comment or
// a new bulletin to the import) gets one space before it, and a 0x1A byte (the end of the
// import file) becomes '?', as does a line end inside a title or an author.  The author and the
// place in the data file go into a comment line, since the import stamps its own author and date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/data_file.h"

constexpr char kSavedRecordsSuffix[] = ".unindexed";
constexpr char kSavedRecordsExtension[] = ".txt";
constexpr char kSavedRecordsWorkSuffix[] = ".new";  // after kSavedRecordsSuffix
constexpr int kSavedRecordsMaxNumbers = 100;        // .unindexed.txt, .unindexed.1.txt, ...

// The names a saved-records file of the database can have, in the order they are taken.
std::vector<std::string> saved_records_names(const char* index_path);

// The work file the records are written under first; "" when the name does not fit.
std::string saved_records_work_name(const char* index_path);

// Writes the whole records at `offsets` (in file order) to a new saved-records file and makes
// it durable.  Returns 1 with *name set, 0 with *error set (no file is left then).  When an
// earlier saved-records file holds exactly the same bytes (the same damage, saved by a repair
// that was cut short), that one is named instead and no new file is left.
// REQUIRES: no file under the work name.
int save_records(const char* index_path, BulletinReader* data, const std::vector<int64_t>& offsets,
                 std::string* name, std::string* error);

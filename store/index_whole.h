// An index written whole under a work name beside the database's index, then put in place in
// one rename: kovchk -R's new index (built by insertion) and kovdelp -P's (a copy of the old
// one, every entry repointed).  The work file is no database until the rename, so its changes
// go straight to it with no journal: a build cut short leaves only a work file, which its owner
// removes (the repair at its next run, the pack's recovery through the pack record).
//
// Invariants: the work file is made new (O_CREAT|O_EXCL|O_NOFOLLOW), never opened over a file
// someone else put there; a stale one is removed only when it is a regular file; its bytes are
// on the disk before the rename, and the rename is on the disk before the index counts as put
// in place.
#pragma once

#include <string>

#include "store/index.h"
#include "store/status.h"

// Removes a work file an earlier build left, when it is a regular file.  Ok when the name is
// free now; refused when something that is no regular file lies there (left untouched); failed
// with errno when the name cannot be looked at or the file removed.
StoreStatus index_work_file_clear(const std::string& path);
// Makes the work file new and empty.  Ok, or failed with errno (EEXIST when the name is taken).
StoreStatus index_work_file_make(const std::string& path);
// Makes the work file new and gives it the bytes of the open index `from`, which the caller
// changes nothing of meanwhile: by the kernel (copy_file_range) where it can, else by reads
// and writes.  Ok, or failed with errno.
StoreStatus index_work_file_copy(const IndexFile* from, const std::string& path);
// Opens the work file as an index with no journal: its root made empty first when `create`,
// else as its bytes have it.  What cannot be opened ends the process as index_open does.
void index_work_file_open(const std::string& path, IndexFile* ix, bool create);
// Closes the work index (as index_close does: its root block and nodes written) and starts
// the write-back of its bytes, so that a sync later, after other work, finds little left.
void index_work_file_close(IndexFile* ix, const std::string& path);
// Makes the closed work index's bytes durable.  Ok, or failed with errno.
StoreStatus index_work_file_sync(const std::string& path);
// The work file, whole on the disk, goes under the index's name in one rename, and the
// directory is synced.  Ok, or failed with errno.
StoreStatus index_work_file_put_in_place(const std::string& work_path,
                                         const std::string& index_path);

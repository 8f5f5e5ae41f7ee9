// Adding bulletins to a database: the one way both the door's posting and kov_addp do it.
//
// A batch is one change of the database, made under its exclusive lock (store/recovery.h,
// db_begin_change).  Each bulletin's entry goes into the index under the first free second
// from the one asked for, then its record to the end of the data file through the buffered
// appender.  At the end the records reach the disk (flush, fdatasync) before the index change
// is committed, so that the index never points at a record that is not there, not even after
// a crash: until the commit the index change has its journal, and the next program to take the
// lock rolls it back.
//
// Invariants: `unwritten` lists, oldest first, the entries whose records are not yet wholly
// in the file, each with the offset its record ends at; a block that cannot be written takes
// those entries out of the index again and cuts the file back to the first of their records,
// so the bulletins added before stay and no entry points at a broken record.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "store/bulletin.h"
#include "store/data_file.h"
#include "store/index.h"
#include "store/status.h"

struct BulletinBatch {
    BulletinAppender data;  // data.fd -1 while closed
    IndexFile index;
    int index_open = 0;
    std::vector<std::pair<IndexEntry, int64_t>> unwritten;
};

// Opens the data file for appending (creating it), then the index (creating it when there is
// none).  Failed as bulletin_appender_open when the data file cannot be opened, before anything
// of the index is touched.
StoreStatus batch_begin(BulletinBatch* b, const char* data_path, const char* index_path);

// Adds one bulletin: header (line_count is set from count) and lines.  *seconds is the first
// second to try as its key and becomes the one taken.  With flush_now the record goes to the
// file at once.  `lengths`, when given, holds each line's strlen.  Refused, with nothing added,
// when the index cannot take the key (it would need a level more than it can have) though no
// entry holds it.  Failed when the data file took no more and the batch should end: a write
// failed (its errno), or the record would lie past the 32-bit offsets or have more lines than
// a header holds (EFBIG).
StoreStatus batch_add(BulletinBatch* b, BulletinHeader* header, const char* const* lines, int count,
                      long long* seconds, int flush_now, const int* lengths = nullptr);

// Makes the records durable, then commits the index change and closes both files.  Failed
// (write, fdatasync or close) when the data file failed: the entries of records not written
// whole are taken out first, and when even the records written before cannot be made durable
// the whole index change is given up and rolled back.
StoreStatus batch_commit(BulletinBatch* b, const char* index_path);

// The last-read file: for each caller, where the bulletins new to that caller start, kept in
// one small file beside the database (prefix + ".lrd" by default).  A caller's place is a key
// (every bulletin up to it has been read) and the keys of the bulletins above it that were
// read out of order (a reading newest first), so that reading the newest bulletin never makes
// the unread ones below it old.
//
//   Header, 64 bytes
//   OFFSET SIZE FIELD
//        0    8 magic        "KOVLRD02" (records of 512 bytes); "KOVLRD01" an older table
//                            (records of 64 bytes, no read keys), read as it is and written
//                            anew in the current layout at its first change
//        8    4 slot_count   records in the table, a power of two, 64..2^24
//       12    4 checksum     CRC-32 (store/checksum.h) of bytes 0..11
//       16   48 reserved     zero
//
//   Record (slot), 512 bytes (64 in an older table), slot i at 64 + record size * i
//   OFFSET SIZE FIELD
//        0    4 checksum     CRC-32 of bytes 4 to the end of the record
//        4    1 state        1 a caller's place, 2 a place forgotten (a tombstone)
//        5   41 name         the caller's name cut to 41 characters, then NUL to the end
//       46   16 key          the place: a bulletin key, decimal digits, then NUL to the end;
//                            empty (all NUL) when nothing is read below the first read key
//       62    2 read_count   keys in read_keys, 0..56 (zero in an older table)
//       64  448 read_keys    read_count keys above the place that the caller has read, each a
//                            u64 whose decimal digits are the key, ascending as keys compare;
//                            zero after the last
//   A place holds a key, a read key, or both; a tombstone neither.  An empty file (0 bytes) is
//   no table yet.  A slot of zero bytes only is empty.  A slot that is neither empty nor
//   verifies (a torn write, a stale sector) holds no place: it reads as absent and may be
//   reused.
//
// The read keys are bounded: when a caller has read more than 56 bulletins above the place,
// the lowest 56 are kept (those nearest the place, that let it move on first) and the others
// are new to the caller again.  Nothing unread is ever taken for read.
//
// The table is hashed: a name lives in the first usable slot at or after its home slot (the
// hash of its upper-cased name), wrapping, never more than kLastReadMaxProbe slots from home.
// A lookup so reads at most that many records, whatever the number of callers.  When an
// insertion finds no slot within reach, the table is rebuilt at twice the size.
//
// Writing: a change of one caller's place is one write of its record in place; a torn record
// fails its checksum, and since the name is inside the checksummed bytes it can never read as
// another caller's place.  A new table (the first, a larger one, one in the current layout
// for an older one, a reset of every caller, a repair) is written whole under a work name
// (path + ".new"), made durable and moved over the old one, so the file under its name is
// always a whole table.  The work file is made new (O_EXCL, no link followed); a stale one is
// removed first only when it is a regular file, and only the one made is moved.  Nothing replaces
// what is no regular file or no table (a link, a device, a database file named by mistake).
//
// REQUIRES: every writer holds the database lock (store/lock.h) exclusively, and a reader
// holds it in either mode, so that no one meets a table half moved or a probe half claimed.
// A change of a caller's place reads the record and writes it within one exclusive hold.
// The file is opened afresh for every operation: another program may have moved a new table
// in since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/status.h"

constexpr int kLastReadHeaderSize = 64;
constexpr int kLastReadRecordSize = 512;
constexpr int kLastReadOldRecordSize = 64;
constexpr char kLastReadMagic[] = "KOVLRD02";
constexpr char kLastReadOldMagic[] = "KOVLRD01";
constexpr int kLastReadMagicSize = 8;
constexpr int kLastReadSlotCountOffset = 8;
constexpr int kLastReadHeaderChecksumOffset = 12;

constexpr int kLastReadChecksumOffset = 0;
constexpr int kLastReadStateOffset = 4;
constexpr int kLastReadNameOffset = 5;
constexpr int kLastReadNameSize = 41;  // names are cut as the door cuts them
constexpr int kLastReadKeyOffset = 46;
constexpr int kLastReadKeySize = 16;  // decimal seconds far past any posting time
constexpr int kLastReadCountOffset = 62;
constexpr int kLastReadReadKeysOffset = 64;
constexpr int kLastReadReadKeySize = 8;
constexpr int kLastReadMaxReadKeys =
    (kLastReadRecordSize - kLastReadReadKeysOffset) / kLastReadReadKeySize;  // 56

constexpr uint8_t kLastReadStatePlace = 1;
constexpr uint8_t kLastReadStateForgotten = 2;

constexpr uint32_t kLastReadFirstSlots = 64;
constexpr uint32_t kLastReadMaxSlots = 1u << 24;
constexpr int kLastReadMaxProbe = 32;

constexpr char kLastReadSuffix[] = ".lrd";
constexpr char kLastReadWorkSuffix[] = ".new";

// The operations on the file give a StoreStatus (store/status.h): refused when there was
// nothing to do or the arguments cannot be kept (nothing was written), failed when the file
// could not be read or written or its header does not verify (kovchk -R rebuilds it).  The
// rules of a place (below) answer with a plain 1 or 0.
//
// What last_read_copy returns in place of a length when it fails.
constexpr int kLastReadError = -1;

// One caller's place as the record holds it.
struct LastReadPlace {
    char key[kLastReadKeySize + 1] = "";  // every bulletin up to it read; "" for none
    int count = 0;                        // read keys
    char read[kLastReadMaxReadKeys][kLastReadKeySize + 1] = {};  // above key, ascending
};

// The place of `name`: copies its key into key (NUL-terminated), "" when the record holds no
// key (no file, an empty name, a record that does not verify, only read keys).  Failed when
// the file cannot be read.
StoreStatus last_read_get(const char* path, const char* name, char* key, size_t key_capacity);

// The whole place of `name`, empty when the caller has none (as last_read_get).  Failed when
// the file cannot be read.
StoreStatus last_read_get_place(const char* path, const char* name, LastReadPlace* place);

// Writes the place of `name` as given, in place or in a new table.  Refused for an empty name
// or a place that is not well formed (last_read_place_well_formed) or empty; failed as
// last_read_advance.
StoreStatus last_read_put_place(const char* path, const char* name, const LastReadPlace& place);

// --- The rules of a place, on a copy in memory ---

// 1 when the caller has read the bulletin of `key`: at or below the place, or a read key.
int last_read_has_read(const LastReadPlace& place, const char* key);
// Adds a well-formed key above the place to the read keys, the lowest kLastReadMaxReadKeys
// kept.  Returns 1 when the place changed (0: already read, not kept, or not well formed).
int last_read_note_read(LastReadPlace* place, const char* key);
// Moves the place forward to `key` and drops the read keys at or below it.  Nothing happens
// when it stands on or past it, or for a key that is not well formed.  Returns 1 on a move.
int last_read_move_to(LastReadPlace* place, const char* key);
// 1 when the place could have been written: key "" or well formed, the read keys well formed,
// ascending, above the key and at most kLastReadMaxReadKeys.
int last_read_place_well_formed(const LastReadPlace& place);

// Moves the place of `name` forward to key (last_read_move_to): nothing happens when the place
// already stands on or past it (keys compare as the index compares them, byte by byte).  Ok when
// the place was written; refused when it stayed (already past, an empty name, a key that is no
// well-formed key); failed when the file cannot be read or written or its header does not
// verify (kovchk -R rebuilds it).
StoreStatus last_read_advance(const char* path, const char* name, const char* key);

// Forgets the place of `name` (every bulletin is new to that caller again).  Ok when there was
// one; refused when not; failed as last_read_advance.
StoreStatus last_read_forget(const char* path, const char* name);
// Forgets every caller's place: an empty table replaces the file.  Failed when it cannot be
// written.
StoreStatus last_read_forget_all(const char* path);

// 1 for a key the file can hold: 1..16 decimal digits, no leading zero.
int last_read_key_well_formed(const char* key);

// What a check of the file found.
struct LastReadReport {
    int64_t places = 0;               // records that verify and hold a place
    int64_t forgotten = 0;            // tombstones
    int64_t slots = 0;                // slots of the table
    int damaged = 0;                  // records (or the header, or the length) that do not verify
    int not_a_table = 0;              // 1: the file does not begin as a table: some other file
    int older_layout = 0;             // 1: a table of 64-byte records (magic KOVLRD01)
    std::vector<std::string> faults;  // one sentence each, the first few
};

// Checks the whole file: the header, the length (a file longer or shorter than its header's
// table is a fault, told from the length alone: nothing past the table is read), every record
// whole (checksum, state, name,
// key well-formed), every place within reach of its home slot and no name twice.  Ok when the
// file was checked, the faults in *report (sound when report->damaged is 0; a missing file is
// sound); failed when it cannot be read.
StoreStatus last_read_check(const char* path, LastReadReport* report);

// Rebuilds the table from the records that verify, dropping what is damaged (and, of a name
// found twice, keeping the place further on).  Ok with report->places the places kept;
// refused for a file that does not begin as a table does (its magic is another's), which is
// left as it was; failed when it cannot be read or the new table cannot be written.
StoreStatus last_read_repair(const char* path, LastReadReport* report);

// A copy of the file under `copy`, made new (never through a link or over a file), synced:
// at most what a scan reads of it (the table its header gives, or the largest there can be),
// its holes kept as holes.  *cut is 1 when the file is longer than that.  Returns the bytes
// the copy holds (0 for an empty or missing file), or kLastReadError.
int64_t last_read_copy(const char* path, const char* copy, int* cut);

// The last-read file: for each caller, the key of the newest bulletin that caller has been
// shown in full, kept in one small file beside the database (prefix + ".lrd" by default).
//
//   Header, 64 bytes
//   OFFSET SIZE FIELD
//        0    8 magic        "KOVLRD01"
//        8    4 slot_count   records in the table, a power of two, 64..2^24
//       12    4 checksum     CRC-32 (store/checksum.h) of bytes 0..11
//       16   48 reserved     zero
//
//   Record (slot), 64 bytes, slot i at 64 + 64 * i
//   OFFSET SIZE FIELD
//        0    4 checksum     CRC-32 of bytes 4..63
//        4    1 state        1 a caller's place, 2 a place forgotten (a tombstone)
//        5   41 name         the caller's name cut to 41 characters, then NUL to the end
//       46   16 key          the place: a bulletin key, decimal digits, then NUL to the end
//       62    2 reserved     zero
//   An empty file (0 bytes) is no table yet.  A slot of 64 zero bytes is empty.  A slot that is
//   neither empty nor verifies (a torn write, a stale sector) holds no place: it reads as absent
//   and may be reused.
//
// The table is hashed: a name lives in the first usable slot at or after its home slot (the
// hash of its upper-cased name), wrapping, never more than kLastReadMaxProbe slots from home.
// A lookup so reads at most that many records, whatever the number of callers.  When an
// insertion finds no slot within reach, the table is rebuilt at twice the size.
//
// Writing: a change of one caller's place is one write of its 64-byte record in place; a
// torn record fails its checksum, and since the name is inside the checksummed bytes it can
// never read as another caller's place.  A new table (the first, a larger one, a reset of
// every caller, a repair) is written whole under a work name (path + ".new"), made durable
// and moved over the old one, so the file under its name is always a whole table.  The work
// file is made new (O_EXCL, no link followed); a stale one is removed first only when it is a
// regular file, and only the one made is moved.  Nothing replaces what is no regular file or
// no table (a link, a device, a database file named by mistake).
//
// REQUIRES: every writer holds the database lock (store/lock.h) exclusively, and a reader
// holds it in either mode, so that no one meets a table half moved or a probe half claimed.
// The file is opened afresh for every operation: another program may have moved a new table
// in since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kLastReadHeaderSize = 64;
constexpr int kLastReadRecordSize = 64;
constexpr char kLastReadMagic[] = "KOVLRD01";
constexpr int kLastReadMagicSize = 8;
constexpr int kLastReadSlotCountOffset = 8;
constexpr int kLastReadHeaderChecksumOffset = 12;

constexpr int kLastReadChecksumOffset = 0;
constexpr int kLastReadStateOffset = 4;
constexpr int kLastReadNameOffset = 5;
constexpr int kLastReadNameSize = 41;  // names are cut as the door cuts them
constexpr int kLastReadKeyOffset = 46;
constexpr int kLastReadKeySize = 16;  // decimal seconds far past any posting time

constexpr uint8_t kLastReadStatePlace = 1;
constexpr uint8_t kLastReadStateForgotten = 2;

constexpr uint32_t kLastReadFirstSlots = 64;
constexpr uint32_t kLastReadMaxSlots = 1u << 24;
constexpr int kLastReadMaxProbe = 32;

constexpr char kLastReadSuffix[] = ".lrd";
constexpr char kLastReadWorkSuffix[] = ".new";

// Test seam: when set, the write of one record in place (a caller's place moved or forgotten)
// goes through it instead, with the file, the offset and the record's bytes; it returns 1 when
// the record was written whole.  The test builds use it to crash in the middle of the write.
using LastReadWriteHook = int (*)(int fd, int64_t offset, const uint8_t* bytes, size_t count);
extern LastReadWriteHook last_read_place_write_hook;

// Results of the operations.
constexpr int kLastReadError = -1;     // the file could not be read or written
constexpr int kLastReadNotTable = -3;  // a repair refused: the file is no last-read table

// The place of `name`: copies its key into key (NUL-terminated) and returns 1, or returns 0
// when the caller has none (no file, an empty name, a record that does not verify), or
// kLastReadError when the file cannot be read.
int last_read_get(const char* path, const char* name, char* key, size_t key_capacity);

// Moves the place of `name` forward to key: nothing happens when the place already stands on
// or past it (keys compare as the index compares them, byte by byte).  Returns 1 when the
// place was written, 0 when it stayed (already past, an empty name, a key that is no
// well-formed key), kLastReadError when the file cannot be read or written or its header
// does not verify (kovchk -R rebuilds it).
int last_read_advance(const char* path, const char* name, const char* key);

// Forgets the place of `name` (every bulletin is new to that caller again): 1 when there was
// one, 0 when not, kLastReadError on failure.
int last_read_forget(const char* path, const char* name);
// Forgets every caller's place: an empty table replaces the file.  1, or kLastReadError.
int last_read_forget_all(const char* path);

// 1 for a key the file can hold: 1..16 decimal digits, no leading zero.
int last_read_key_well_formed(const char* key);

// What a check of the file found.
struct LastReadReport {
    int64_t places = 0;               // records that verify and hold a place
    int64_t forgotten = 0;            // tombstones
    int64_t slots = 0;                // slots of the table
    int damaged = 0;                  // records (or the header, or the length) that do not verify
    int not_a_table = 0;              // 1: the file does not begin as a table: some other file
    std::vector<std::string> faults;  // one sentence each, the first few
};

// Checks the whole file: the header, the length (a file longer or shorter than its header's
// table is a fault, told from the length alone: nothing past the table is read), every record
// whole (checksum, state, name,
// key well-formed), every place within reach of its home slot and no name twice.  Returns 1
// when no fault was found (a missing file is sound), 0 otherwise, kLastReadError when it
// cannot be read.
int last_read_check(const char* path, LastReadReport* report);

// Rebuilds the table from the records that verify, dropping what is damaged (and, of a name
// found twice, keeping the place further on).  Returns the number of places kept, or
// kLastReadError, or kLastReadNotTable for a file that does not begin as a table does (its
// magic is another's), which is left as it was.
int last_read_repair(const char* path, LastReadReport* report);

// A copy of the file under `copy`, made new (never through a link or over a file), synced:
// at most what a scan reads of it (the table its header gives, or the largest there can be),
// its holes kept as holes.  *cut is 1 when the file is longer than that.  Returns the bytes
// the copy holds (0 for an empty or missing file), or kLastReadError.
int64_t last_read_copy(const char* path, const char* copy, int* cut);

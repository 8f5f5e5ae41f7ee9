// Power cuts from a recorded run: the log the recorder wrote, read back, and
// the files a disk could hold had the power failed just before a chosen
// call.
//
// The model of the disk, for one directory:
//   - a file's bytes and length are durable up to its last fsync/fdatasync;
//     of its later writes and truncations any subset reaches the disk, in
//     any order, and one write may be torn at a 512-byte boundary;
//   - a name change (create, rename, link, unlink) is durable once the
//     directory was synced after it; a later one takes effect or not by a
//     coin of its own, and one that does not leaves the name as it was;
//   - a file keeps its identity: a rename or a link that reaches the disk
//     names the file it named in the run, with that file's own bytes, and a
//     file no durable name reaches is lost with its bytes.
// Everything is seeded: one (cut, seed) pair gives one image, every time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace powercut {

enum class Kind { Open, Dir, Write, Trunc, Sync, DirSync, Close, Rename, Link, Unlink, Out, End };

// One record of the log.
struct Call {
    Kind kind;
    long long fd = -1;
    long long ino = 0;
    long long at = 0;      // Write: offset; Trunc: length; Out: 1 stdout, 2 stderr, 3 line
    bool created = false;  // Open: the file did not exist before
    bool truncated = false;
    std::string name;   // Open, Unlink: the name; Rename, Link: from
    std::string to;     // Rename, Link
    std::string bytes;  // Write, Out
};

struct Log {
    std::vector<Call> calls;
    std::vector<size_t> changes;  // index into calls of every file-changing call, in order
};

// Reads the recorder's log; false when it is missing or a record is cut short.
bool read_log(const std::string& path, Log* log);

// Fills log->changes from log->calls.
void index_changes(Log* log);

// What the user was told before call number `before` (an index into calls):
// the bytes of one stream, in order.  stream 0: stdout, stderr and the line.
std::string said_before(const Log& log, size_t before, int stream = 0);

// How the files of an image are chosen.
struct CutChoice {
    size_t cut = 0;       // the power fails before changes[cut] (== changes.size(): after all)
    uint32_t seed = 0;    // drives every coin below
    double keep = 0.5;    // chance that an unsynced write or name change reaches the disk
    bool shuffle = true;  // the kept writes of a file land in any order
    bool tear = true;     // one kept write is torn at a 512-byte boundary
};

// name -> bytes, for the files of the directory.
using Files = std::map<std::string, std::string>;

// The files before the run (all durable), the log, and a choice: the files
// after the power cut.  `everything` keeps every call up to the cut, whole
// and in order, as a clean stop would; with cut == changes.size() that is
// the run's own end state.  `problem` says why the log does not fit the
// model, if it does not.
Files crash_image(const Files& before, const Log& log, const CutChoice& choice, bool everything,
                  std::string* problem = nullptr);

// The changes the image at `choice` lost or tore, in words, for reports.
std::string describe(const CutChoice& choice);

}  // namespace powercut

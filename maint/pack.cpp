// The -P action: rewrites the data file with only the bulletins the index
// refers to, in key order, each record byte for byte, and writes a new index
// whole: a copy of the old one in which every entry gets its new offset in
// place (index_repoint: the key and the tree's shape stay, the cursor stays on
// the entry).  An entry whose record cannot be read whole is deleted;
// index_delete leaves the cursor so that the next index_next returns the key
// after it.
//
// The pack is one change of the database, undone whole if it is cut short
// (store/recovery.h): the new index's work file (the index's name +
// kPackNewIndexSuffix) is made and the pack record beside the database written
// before the data file moves to its work name "kov_dat.bak" in the current
// directory, each durable before the next step.  The new index is no database
// until it is renamed over the old one, so it is written with no journal
// (store/index_whole.h).  Whatever stops the pack before that rename (a read
// error in the old data file, a write error in a new file, a crash or a power
// failure) leaves the database to be put back as it was before the pack: by
// this run itself when it can still act, else by the next program that takes
// the lock.  After the rename the pack is done, and what is left of it is only
// removed.
//
// Invariants kept for the operator's data:
// - the old data file never replaces or is replaced by another file under its
//   work name, and a data file that is a symbolic link is not packed (its
//   link would be replaced by a plain file);
// - the old index is never written: until the rename it is what the database
//   has, and the old data file is what it points into;
// - the old data file is deleted only after the new data file, the new index
//   and their names have reached the disk, and then the pack record goes;
// - every index entry left after a pack points at a whole record: a record
//   found cut short, or whose header lies outside the file, is reported and
//   its entry removed; a record that cannot be read stops the pack instead.
//
// The old file is read through a window, where each record's extent is found
// before anything of it is copied (so a record cut short is never copied), and
// records that lie back to back in the old file go to the new one as one run
// of bytes: after an age deletion that is most of the file in a few calls
// (store/data_file.h).  The bytes are those of a record-by-record copy, and the
// new index's those the old index would have after repointing it in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/sysop_log.h"
#include "maint/maint.h"
#include "store/bulletin.h"
#include "store/data_file.h"
#include "store/durable.h"
#include "store/index.h"
#include "store/index_whole.h"
#include "store/invariant.h"
#include "store/recovery.h"

namespace {

constexpr char kWorkFileName[] = "kov_dat.bak";
constexpr char kEmptyMessage[] = "Index file empty, nothing to do.\n\n";
constexpr size_t kMessageCapacity = 4096 + 256;
// The progress marks reach a terminal in groups: one write per bulletin would
// cost as much as copying it.  Every other message is flushed as before.  Into
// a file or a pipe they go as standard output's buffer fills.
constexpr long kProgressFlushEvery = 64;

// One packing run: the two data files, the index and the counters.
struct PackRun {
    BulletinReader work;    // the old data file under its work name; fd -1 when closed
    BulletinAppender data;  // the new data file; fd -1 when closed
    IndexFile ix;           // the new index, under its work name
    bool ix_open = false;
    std::string new_index;  // the new index's work name
    DbLock lock;            // held from before the first look at the files to the end
    long visited = 0;       // keys met in the walk
    long retained = 0;      // bulletins copied
    // The run of adjacent whole records still to be copied: the old file's bytes [from, end),
    // which go to the new one from `to` on.
    struct {
        int64_t from, end, to;
    } run = {-1, -1, 0};
    bool row_open = false;  // progress characters on the current line
    bool progress_to_terminal = false;
};

PackRun pack;

bool open_work_file() {
    return bulletin_reader_open(&pack.work, kWorkFileName).ok();
}

// The new data file's name need not reach the disk at its creation, as a data file's must where
// an index entry may point into it at once (open_data_file_for_append): every entry that points
// into it belongs to the pack's index change, which is committed only after finish_pack has
// synced the file and then its directory.  A crash before that finds the name there or not, and
// either way the pack record puts the work file back under it.
bool open_new_data_file(const char* name) {
    int fd = open_regular(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) fd = open_regular(name, O_WRONLY | O_APPEND);
    return fd >= 0 && bulletin_appender_attach(&pack.data, fd).ok();
}

void end_row() {
    if (pack.row_open) fputc('\n', stdout);
    pack.row_open = false;
}

// The pack stops: the files are closed without writing anything more, the
// index change is given up, and the database is put back as it was before the
// pack (the index rolled back, the old data file back under its name).  The
// message is printed first, then what became of the database.
[[noreturn]] void stop_and_undo(const char* message, const char* undone, int exit_code) {
    end_row();
    bulletin_reader_close(&pack.work);
    if (pack.data.fd >= 0) close(pack.data.fd);
    pack.data.fd = -1;
    // The recovery below undoes the pack whatever the index met.
    if (pack.ix_open) (void)index_abandon(&pack.ix);
    pack.ix_open = false;
    fputs(message, stdout);
    RecoverReport report;
    StoreStatus recovered =
        db_recover(maint.index_file_name.c_str(), maint.data_file_name.c_str(), &report);
    if (recovered.ok() && report.cut_short && report.pack_undone == 0) {
        // The new index was in place already: the recovery finished the pack instead.
        fputs("The pack is done all the same; the new index is in place.\n\n", stdout);
    } else if (recovered.ok() && report.cut_short) {
        fputs(undone, stdout);
    } else {
        printf("The pack could not be undone (%s); run KOVCHK -R.\n\n", report.what.c_str());
    }
    exit(exit_code);
}

// The copy could not start: nothing of the database changed.
[[noreturn]] void restore_and_exit(const char* what, const char* name, int error) {
    char message[kMessageCapacity];
    snprintf(message, sizeof message, "\nCannot %s %s: %s. Packing failed.\n", what, name,
             strerror(error));
    stop_and_undo(message, "The data file is unchanged.\n\n", kExitUsage);
}

// The new files could not be written whole, or the old one read.
[[noreturn]] void stop_keeping_work_file(const char* what, int error) {
    char message[kMessageCapacity];
    snprintf(message, sizeof message, "\n%s failed: %s. ", what, strerror(error));
    stop_and_undo(message, "Packing stopped; the database is as it was before the pack.\n\n",
                  kExitFault);
}

// A data file that is a symbolic link would be packed into a plain file under
// the link's name, leaving the file it names behind unchanged.
void refuse_linked_data_file() {
    struct stat st;
    if (lstat(maint.data_file_name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    printf(
        "\nThe data file %s is a symbolic link; pack the database where its files lie. "
        "Packing failed.\n\n",
        maint.data_file_name.c_str());
    exit(kExitUsage);
}

// The documented line, then the cause in a line of its own: a name already taken in the
// current directory, a current directory on another file system, a missing data file, or the
// failed step with the system's own word.
[[noreturn]] void trouble_with_work_file(const char* step, int error) {
    fputs("\nTrouble opening a temporary work file. Packing failed.\n\n", stdout);
    const char* data = maint.data_file_name.c_str();
    if (error == EEXIST) {
        printf(
            "The current directory already holds a %s (another pack's work file, or a file "
            "of that name): it is left as it is. Move it away, or run the pack from another "
            "directory.\n\n",
            kWorkFileName);
    } else if (error == EXDEV) {
        printf(
            "The current directory lies on another file system than the data file %s, so "
            "the data file cannot be moved there. Run the pack from a directory on the data "
            "file's file system.\n\n",
            data);
    } else if (error == ENOENT && access(data, F_OK) != 0) {
        printf("The data file %s is missing.\n\n", data);
    } else {
        printf("%s failed: %s.\n\n", step, strerror(error));
    }
    exit(kExitUsage);
}

// Whether the two names lie in one directory (the same one, however named).
bool same_directory(const std::string& a, const std::string& b) {
    struct stat x, y;
    return stat(directory_of_path(a).c_str(), &x) == 0 &&
           stat(directory_of_path(b).c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// A new index work file that someone else put there (no regular file) is left as it is.
[[noreturn]] void refuse_new_index_work_file() {
    fputs("\nTrouble opening a temporary work file. Packing failed.\n\n", stdout);
    printf("%s is not a regular file, so it was left as it is: move it away and pack again.\n\n",
           pack.new_index.c_str());
    exit(kExitUsage);
}

// The pack record, the new index's work file and the move, each durable before the next
// (store/recovery.cpp).  The record's bytes are synced first and then both names with one sync
// of their directory, so that once the data file can have moved, a record on the disk means
// that the work file's name is there too until the rename takes it.  A record whose new index
// was never made, or whose name did not reach the disk, names a pack that moved nothing: the
// next hold of the lock removes it.  A move that fails changed nothing.
void begin_pack_change(IndexFile* old_index) {
    const char* data = maint.data_file_name.c_str();
    const char* index = maint.index_file_name.c_str();
    pack.new_index = maint.index_file_name + kPackNewIndexSuffix;
    StoreStatus cleared = index_work_file_clear(pack.new_index);
    if (cleared.code == StoreCode::kRefused) refuse_new_index_work_file();
    if (!cleared.ok()) trouble_with_work_file("Removing a stale new index", cleared.error);
    StoreStatus recorded = pack_record_write(index, data, kWorkFileName);
    if (!recorded.ok()) trouble_with_work_file("Writing the pack record", recorded.error);
    StoreStatus copied = index_work_file_copy(old_index, pack.new_index);
    StoreStatus closed = index_close_unchanged(old_index);
    StoreStatus named = copied.ok() && closed.ok() ? sync_directory_of(pack.new_index) : copied;
    if (!copied.ok() || !closed.ok() || !named.ok()) {
        int error = !copied.ok() ? copied.error : !closed.ok() ? closed.error : named.error;
        if (copied.ok() || copied.error != EEXIST) (void)index_work_file_clear(pack.new_index);
        (void)pack_record_remove(index);
        trouble_with_work_file("Copying the index", error);
    }
    StoreStatus moved = move_no_replace(data, kWorkFileName);
    if (!moved.ok()) {
        int error = moved.error;
        // Nothing moved: a record that stays names the data file still under its name and no
        // new index, and the next hold of the lock removes it as a finished pack's.
        (void)index_work_file_clear(pack.new_index);
        (void)pack_record_remove(index);
        trouble_with_work_file("Moving the data file to the work file", error);
    }
    // Both names of the move are durable before the data file's name is taken again by the new
    // file: one sync when both lie in one directory, as they do when the pack runs where the
    // database is.
    if (!sync_directory_of(maint.data_file_name).ok() ||
        (!same_directory(maint.data_file_name, kWorkFileName) &&
         !sync_directory_of(kWorkFileName).ok())) {
        restore_and_exit("move the data file to", kWorkFileName, errno);
    }
}

// The new index first, then the files it points into.
void open_pack_files() {
    StoreStatus opened = index_work_file_open(pack.new_index, &pack.ix, false);
    if (!opened.ok()) store_fault_exit(opened);
    pack.ix_open = true;
    if (!open_work_file()) restore_and_exit("read the work file", kWorkFileName, errno);
    if (!open_new_data_file(maint.data_file_name.c_str()))
        restore_and_exit("create the new data file", maint.data_file_name.c_str(), errno);
}

void report_unreadable(const IndexEntry& entry, const char* why) {
    end_row();
    printf(
        "Bulletin %s at offset %ld cannot be read whole (%s); it is left out of the data file "
        "and the index.\n",
        entry.key, (long)entry.data_offset, why);
}

// Copies the pending run to the end of the new data file and starts an empty one there.
void copy_run() {
    // No read failed before (take_bulletin stops at the first): a read error now is this copy's.
    StoreStatus copied =
        bulletin_reader_copy_range(&pack.work, pack.run.from, pack.run.end, &pack.data);
    if (!copied.ok() && pack.work.read_error != 0)
        stop_keeping_work_file("Reading the old data file", pack.work.read_error);
    if (!copied.ok())
        stop_keeping_work_file("Writing the new data file", copied.error ? copied.error : EIO);
    bulletin_appender_start_write_back(&pack.data);
    int32_t next;
    if (!bulletin_appender_offset(&pack.data, &next).ok()) {
        stop_keeping_work_file("Writing the new data file", EFBIG);
    }
    pack.run = {pack.run.end, pack.run.end, next};
}

// Finds where the record of `entry` ends and adds it to the pending run, which is copied
// first when the record does not follow it in the old file.  Returns true with *new_offset
// set to where the record will lie in the new data file; false, having reported it, when it
// cannot be read whole.  Nothing of such a record is copied: its extent is known first.
bool take_bulletin(const IndexEntry& entry, int32_t* new_offset) {
    RecordExtent x;
    int state = bulletin_reader_extent(&pack.work, entry.data_offset, &x);
    // A record that cannot be read is not a damaged one: nothing may be dropped for it.
    if (pack.work.read_error != 0)
        stop_keeping_work_file("Reading the old data file", pack.work.read_error);
    if (state == kRecordCutShort) {
        report_unreadable(entry, "the data file ends before its last line");
        return false;
    }
    if (state == kRecordNoHeader) {
        report_unreadable(entry, "its header lies outside the data file");
        return false;
    }
    // A negative line count has no lines to read: the record is its header, as it always was.
    int64_t end = state == kRecordWhole ? x.end : (int64_t)entry.data_offset + kBulletinHeaderSize;
    if (entry.data_offset != pack.run.end) {
        copy_run();
        pack.run = {entry.data_offset, entry.data_offset, pack.run.to};
    }
    int64_t at = pack.run.to + (entry.data_offset - pack.run.from);
    if (at > INT32_MAX) stop_keeping_work_file("Writing the new data file", EFBIG);
    pack.run.end = end;
    *new_offset = (int32_t)at;
    return true;
}

// Both changes of an entry act on the entry index_next has just put the cursor on, with the
// node still cached, in an index opened without duplicates: the delete finds it where the
// cursor stands (every key in memory passed the node checks), and the repoint matches its key.
// Neither can be refused then; what else can go wrong in them (a node that cannot be read or
// written, or fails its checks) is kDamaged, which ends the process through store_fault_exit,
// and the pack record undoes the pack at the next hold of the lock: the changes were made in
// the new index's work file, which it removes.
void copy_bulletins() {
    IndexEntry entry;
    StoreStatus stepped;
    while ((stepped = index_next(&entry, &pack.ix)).ok()) {
        ++pack.visited;
        int32_t new_offset;
        if (!take_bulletin(entry, &new_offset)) {
            StoreStatus deleted = index_delete(&entry, &pack.ix);
            if (deleted.code == StoreCode::kDamaged) store_fault_exit(deleted);
            KOV_INVARIANT(deleted.ok());
            continue;
        }
        // Same key, same size: the entry takes its new offset where it stands, and the
        // cursor stays on it for the next step.  Its bytes reach the new file with its run,
        // before the file is synced and long before the new index is renamed into place.
        entry.data_offset = new_offset;
        StoreStatus repointed = index_repoint(&entry, &pack.ix);
        if (repointed.code == StoreCode::kDamaged) store_fault_exit(repointed);
        KOV_INVARIANT(repointed.ok());
        ++pack.retained;
        fputc('o', stdout);
        if (pack.retained % kProgressFlushEvery == 0 && pack.progress_to_terminal) fflush(stdout);
        pack.row_open = true;
    }
    if (stepped.code == StoreCode::kDamaged) store_fault_exit(stepped);
    copy_run();
}

// Makes the new data file and the new index durable, puts the new index in place, then drops
// the work file.  The syncs, each for a step of the recovery order (store/recovery.cpp):
// - the new data file's bytes and size, and then its name (made without a sync), before the
//   rename: an index in place over bytes or a name still in memory would leave entries
//   pointing at nothing after a power cut;
// - the new index's bytes before the rename, for the same reason: a rename that reaches the
//   disk before the file's bytes would put an index of holes under the name;
// - the rename's directory, before the work file goes: until the rename is on the disk a
//   power cut undoes the pack, which needs the old data file;
// - the work file's removal before the pack record's: a record gone first would leave a work
//   file no program owns, and every later pack would refuse to run beside it.
// The record's removal needs none: a record that comes back after a power cut names a pack
// whose new index is in place and whose work file is gone, which the next recovery only
// removes, changing nothing.  With the record's write (its bytes, then one directory sync for
// its name and the new index work file's) and the move's directory sync, a pack makes 8.
void finish_pack() {
    bulletin_reader_close(&pack.work);
    // The new index's write-back runs while the data file is synced.
    pack.ix_open = false;
    StoreStatus closed = index_work_file_close(&pack.ix, pack.new_index);
    if (!closed.ok()) store_fault_exit(closed);
    errno = 0;
    if (!bulletin_appender_flush(&pack.data).ok() || fsync(pack.data.fd) != 0) {
        stop_keeping_work_file("Flushing the new data file to disk", errno);
    }
    if (!bulletin_appender_close(&pack.data).ok()) {
        stop_keeping_work_file("Closing the new data file", errno);
    }
    if (!sync_directory_of(maint.data_file_name).ok()) {
        stop_keeping_work_file("Flushing the new data file to disk", errno);
    }
    StoreStatus synced = index_work_file_sync(pack.new_index);
    if (!synced.ok()) stop_keeping_work_file("Flushing the new index to disk", synced.error);
    StoreStatus placed = index_work_file_put_in_place(pack.new_index, maint.index_file_name);
    if (!placed.ok()) stop_keeping_work_file("Putting the new index in place", placed.error);
    // From here the pack is done: the new index is in place over a whole data file.
    if ((unlink(kWorkFileName) != 0 && errno != ENOENT) || !sync_directory_of(kWorkFileName).ok() ||
        !pack_record_drop(maint.index_file_name.c_str()).ok()) {
        printf(
            "\nThe work file %s could not be removed: %s. The next program to open the "
            "database removes it.\n",
            kWorkFileName, strerror(errno));
    }
}

}  // namespace

void pack_data_file() {
    fputs("Packing KV data file....\n", stdout);
    // A pack starts from nothing of an earlier one in this process: a run left over from it
    // would be taken for one the first record follows, and give that record its old offset.
    pack.work.fd = -1;
    pack.data.fd = -1;
    pack.visited = 0;
    pack.retained = 0;
    pack.run = {-1, -1, 0};
    pack.row_open = false;
    pack.ix_open = false;
    pack.progress_to_terminal = isatty(STDOUT_FILENO) != 0;
    lock_database(&pack.lock);
    if (file_kind(maint.index_file_name.c_str()) == kFileMissing) {
        fputs(kEmptyMessage, stdout);
        exit(kExitOk);
    }
    IndexFile old_index;
    StoreStatus opened = index_open(maint.index_file_name.c_str(), &old_index, 0);
    if (!opened.ok()) store_fault_exit(opened);
    refuse_linked_data_file();
    begin_pack_change(&old_index);
    open_pack_files();
    copy_bulletins();
    if (pack.visited == 0) fputs(kEmptyMessage, stdout);
    printf("\n\nRetaining %ld bulletins\n\n", pack.retained);
    finish_pack();
    db_lock_close(&pack.lock);
    sysop_log_counts(maint.log, "pack", "%ld bulletins kept", pack.retained);
    fputs("Done!\n\n", stdout);
}

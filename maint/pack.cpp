// The -P action: rewrites the data file with only the bulletins the index
// refers to, in key order, each record byte for byte, and gives every index
// entry its new offset in place (index_repoint: the key and the tree's shape
// stay, the cursor stays on the entry). An entry whose record cannot be read
// whole is deleted; index_delete leaves the cursor so that the next
// index_next returns the key after it.
//
// The pack is one change of the database, undone whole if it is cut short
// (store/recovery.h): before the data file moves to its work name
// "kov_dat.bak" in the current directory, a pack record beside the database
// names that work file and the index change begins (its journal is made), each
// durable before the next step.  Whatever stops the copy (a read error in the
// old data file, a write error in the new one, a crash or a power failure)
// leaves the database to be put back as it was before the pack: by this run
// itself when it can still act, else by the next program that takes the lock.
//
// Invariants kept for the operator's data:
// - the old data file never replaces or is replaced by another file under its
//   work name, and a data file that is a symbolic link is not packed (its
//   link would be replaced by a plain file);
// - it is deleted only after the new data file, the index and their
//   directories have reached the disk, and then the pack record goes;
// - every index entry left after a pack points at a whole record: a record
//   found cut short, or whose header lies outside the file, is reported and
//   its entry removed; a record that cannot be read stops the pack instead.
//
// The old file is read through a window and the new one written in large
// blocks (store/data_file.h); the bytes are those of a record-by-record copy,
// so a record taken back when found cut short may still sit in the block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maint/maint.h"
#include "store/bulletin.h"
#include "store/data_file.h"
#include "store/durable.h"
#include "store/index.h"
#include "store/recovery.h"
#include "store/sysop_log.h"

namespace {

constexpr char kWorkFileName[] = "kov_dat.bak";
constexpr char kEmptyMessage[] = "Index file empty, nothing to do.\n\n";
constexpr size_t kMessageCapacity = 4096 + 256;
// The progress marks reach a terminal in groups: one write per bulletin would
// cost as much as copying it.  Every other message is flushed as before.  Into
// a file or a pipe they go as standard output's buffer fills.
constexpr long kProgressFlushEvery = 64;

// Results of bulletin_reader_copy.
constexpr int kCopyWhole = 1;
constexpr int kCopyCutShort = 0;

// One packing run: the two data files, the index and the counters.
struct PackRun {
    BulletinReader work;    // the old data file under its work name; fd -1 when closed
    BulletinAppender data;  // the new data file; fd -1 when closed
    IndexFile ix;
    DbLock lock;            // held from before the first look at the files to the end
    long visited = 0;       // keys met in the walk
    long retained = 0;      // bulletins copied
    bool row_open = false;  // progress characters on the current line
    bool progress_to_terminal = false;
};

PackRun pack;

bool open_work_file() {
    return bulletin_reader_open(&pack.work, kWorkFileName) == 1;
}

bool open_new_data_file(const char* name) {
    return bulletin_appender_open(&pack.data, name) == 1;
}

// Moves a file to a name that must not exist yet. A plain rename() would
// silently replace an existing file, and the work file may be the only
// whole copy of the bulletins. File systems that do not know the no-replace
// flag get a hard link and unlink, which refuses an existing name just the
// same. A move to another file system fails (EXDEV) either way.
int move_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    if (link(from, to) != 0) return -1;
    if (unlink(from) != 0) {
        int saved = errno;
        unlink(to);
        errno = saved;
        return -1;
    }
    return 0;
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
    index_abandon(&pack.ix);
    fputs(message, stdout);
    RecoverReport report;
    if (db_recover(maint.index_file_name.c_str(), maint.data_file_name.c_str(), &report) ==
        kRecoverDone) {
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

// The pack record, the index change and the move, each durable before the
// next (store/recovery.cpp).  A move that fails changed nothing.
void begin_pack_change() {
    const char* data = maint.data_file_name.c_str();
    const char* index = maint.index_file_name.c_str();
    if (pack_record_write(index, data, kWorkFileName) != 1) {
        trouble_with_work_file("Writing the pack record", errno);
    }
    index_begin_change(&pack.ix);
    if (move_no_replace(data, kWorkFileName) != 0) {
        int error = errno;
        index_close(&pack.ix);
        pack_record_remove(index);
        trouble_with_work_file("Moving the data file to the work file", error);
    }
    if (sync_directory_of(maint.data_file_name) != 1 || sync_directory_of(kWorkFileName) != 1) {
        restore_and_exit("move the data file to", kWorkFileName, errno);
    }
}

void open_pack_files() {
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

// Drops what was copied of a record that turned out to be cut short.
void discard_partial_copy(int32_t start) {
    if (bulletin_appender_take_back(&pack.data, start) != 1) {
        stop_keeping_work_file("Writing the new data file", errno);
    }
}

// Copies the record of `entry` to the end of the new data file. Returns true
// with *new_offset set when the whole record was copied; false, having
// reported it and left the new file as before, when it cannot be read whole.
bool copy_bulletin(const IndexEntry& entry, int32_t* new_offset) {
    int32_t start;
    if (bulletin_appender_offset(&pack.data, &start) != 1) {
        stop_keeping_work_file("Writing the new data file", EFBIG);
    }
    errno = 0;
    int result = bulletin_reader_copy(&pack.work, entry.data_offset, &pack.data, new_offset);
    if (result == kCopyWhole) return true;
    // A record that cannot be read is not a damaged one: nothing may be dropped for it.
    if (pack.work.read_error != 0)
        stop_keeping_work_file("Reading the old data file", pack.work.read_error);
    if (result == kCopyCutShort) {
        discard_partial_copy(start);
        report_unreadable(entry, "the data file ends before its last line");
        return false;
    }
    int write_error = errno;
    BulletinHeader header;
    if (bulletin_reader_header(&pack.work, entry.data_offset, &header) == 1) {
        stop_keeping_work_file("Writing the new data file", write_error ? write_error : EIO);
    }
    discard_partial_copy(start);
    report_unreadable(entry, "its header lies outside the data file");
    return false;
}

void copy_bulletins() {
    IndexEntry entry;
    while (index_next(&entry, &pack.ix) == 1) {
        ++pack.visited;
        int32_t new_offset;
        if (!copy_bulletin(entry, &new_offset)) {
            index_delete(&entry, &pack.ix);
            continue;
        }
        // Same key, same size: the entry takes its new offset where it stands, and the
        // cursor stays on it for the next step.
        entry.data_offset = new_offset;
        index_repoint(&entry, &pack.ix);
        bulletin_appender_start_write_back(&pack.data);
        ++pack.retained;
        fputc('o', stdout);
        if (pack.retained % kProgressFlushEvery == 0 && pack.progress_to_terminal) fflush(stdout);
        pack.row_open = true;
    }
}

// Makes the new data file and the index durable, then drops the work file.
void finish_pack() {
    bulletin_reader_close(&pack.work);
    errno = 0;
    if (bulletin_appender_flush(&pack.data) != 1 || fsync(pack.data.fd) != 0) {
        stop_keeping_work_file("Flushing the new data file to disk", errno);
    }
    if (bulletin_appender_close(&pack.data) != 1) {
        stop_keeping_work_file("Closing the new data file", errno);
    }
    if (sync_directory_of(maint.data_file_name) != 1) {
        stop_keeping_work_file("Flushing the new data file to disk", errno);
    }
    // From here the pack is done: its index change is committed over a whole data file.
    index_close(&pack.ix);
    if ((unlink(kWorkFileName) != 0 && errno != ENOENT) || sync_directory_of(kWorkFileName) != 1 ||
        pack_record_remove(maint.index_file_name.c_str()) != 1) {
        printf(
            "\nThe work file %s could not be removed: %s. The next program to open the "
            "database removes it.\n",
            kWorkFileName, strerror(errno));
    }
}

}  // namespace

void pack_data_file() {
    fputs("Packing KV data file....\n", stdout);
    pack.work.fd = -1;
    pack.data.fd = -1;
    pack.progress_to_terminal = isatty(STDOUT_FILENO) != 0;
    lock_database(&pack.lock);
    if (file_kind(maint.index_file_name.c_str()) == kFileMissing) {
        fputs(kEmptyMessage, stdout);
        exit(kExitOk);
    }
    index_open(maint.index_file_name.c_str(), &pack.ix, 0);
    index_first(&pack.ix);
    refuse_linked_data_file();
    begin_pack_change();
    open_pack_files();
    copy_bulletins();
    if (pack.visited == 0) fputs(kEmptyMessage, stdout);
    printf("\n\nRetaining %ld bulletins\n\n", pack.retained);
    finish_pack();
    db_lock_close(&pack.lock);
    sysop_log_counts(maint.index_file_name.c_str(), "pack", "%ld bulletins kept", pack.retained);
    fputs("Done!\n\n", stdout);
}

// Telling the paths a sysop may name for a file of their own (store/board_files.h).
#include "store/board_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/database_names.h"
#include "store/durable.h"
#include "store/journal.h"
#include "store/lock.h"
#include "store/recovery.h"

namespace {

// Names of the board's directory that are the board's whatever the prefix.
constexpr const char* kBoardNames[] = {"kov.ctl",    "kov_dat.bak", "kov_no.bbs",
                                       "kov_no.gbs", "kovp",        "kov_addp",
                                       "kovdelp",    "kovchk",      "kovhost"};
// The database's names: prefix + each; a name that begins with one of the first two is a
// copy, a journal or a work file of the data file or the index.
constexpr const char* kDatabaseStarts[] = {kDataSuffix, kIndexSuffix};
constexpr const char* kDatabaseNames[] = {kLockSuffix, kPackRecordSuffix};
// The pack's copy of the old data file, made in the current directory (maint/pack.cpp).
constexpr char kPackWorkFile[] = "kov_dat.bak";

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory of a path with every link and "." resolved, or "" when it is not there.
std::string real_directory(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(directory_of_path(path).c_str(), resolved) == nullptr) return "";
    return resolved;
}

bool board_name(const std::string& name, const std::string& prefix) {
    for (const char* n : kBoardNames) {
        if (name == n) return true;
    }
    for (const char* s : kDatabaseNames) {
        if (name == prefix + s) return true;
    }
    for (const char* s : kDatabaseStarts) {
        if (name.compare(0, prefix.size() + strlen(s), prefix + s) == 0) return true;
    }
    return false;
}

// A board file that cannot be looked at (EIO, ESTALE) may be this one: taken as the same, so
// that a sysop's path is refused rather than written over the journal or the pack's work file.
bool same_file(const struct stat& a, const std::string& other) {
    struct stat b;
    if (stat(other.c_str(), &b) != 0) return errno != ENOENT;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file as one of the board's that is there, whatever name the path gives it.
bool same_as_a_board_file(const std::string& path, const std::string& dir,
                          const std::string& prefix) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    for (const char* n : kBoardNames) {
        if (same_file(st, dir + n)) return true;
    }
    for (const char* s : {kDataSuffix, kIndexSuffix, kLockSuffix, kPackRecordSuffix}) {
        if (same_file(st, dir + prefix + s)) return true;
    }
    std::string index = dir + prefix + kIndexSuffix;
    return same_file(st, index + kJournalSuffix) || same_file(st, kPackWorkFile);
}

}  // namespace

int board_file_named(const char* path, const char* index_file_name) {
    std::string index = index_file_name;
    std::string dir = directory_of_path(index) + "/";
    std::string prefix = base_name(index);
    size_t suffix = prefix.rfind(kIndexSuffix);
    if (suffix != std::string::npos) prefix.erase(suffix);
    std::string board_dir = real_directory(index);
    if (!board_dir.empty() && real_directory(path) == board_dir &&
        board_name(base_name(path), prefix)) {
        return 1;
    }
    return same_as_a_board_file(path, dir, prefix) ? 1 : 0;
}

const char* sysop_path_refusal(const char* path, const char* index_file_name) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return "cannot be looked at";
    } else if (S_ISLNK(st.st_mode)) {
        return "is a symbolic link";
    } else if (S_ISDIR(st.st_mode)) {
        return "is a directory";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return "is a device";
    } else if (S_ISFIFO(st.st_mode)) {
        return "is a FIFO";
    } else if (!S_ISREG(st.st_mode)) {
        return "is no regular file";
    }
    if (board_file_named(path, index_file_name)) return "names one of the board's own files";
    return nullptr;
}

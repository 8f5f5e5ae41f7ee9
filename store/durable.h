// The file-system steps that the store's durability rules are made of, in one place: opening
// only regular files, syncing a file or the directory that holds a name, and the directory
// of a path.  A database file that is a FIFO, a device or a directory is refused at once: a
// FIFO would hold a program for ever at its open or read, a device such as /dev/zero reads
// for ever.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/status.h"

constexpr int kFileMissing = 0;
constexpr int kFileRegular = 1;
constexpr int kFileNotRegular = 2;   // there, but a FIFO, device, directory or socket
constexpr int kFileCannotTell = -1;  // the name cannot be looked at (errno): maybe there

// What lies under a name (symbolic links followed), without opening it.  kFileMissing only
// when nothing is there (ENOENT); any other failure is kFileCannotTell, never "missing".
int file_kind(const char* path);

// open(2) for a database file: never blocks at the open, refuses what is not a regular file
// (-1 with errno EINVAL), and is close-on-exec.  flags as for open(2).
int open_regular(const char* path, int flags, mode_t mode = 0666);

// Opens a data file for appending, creating it when missing; a file it creates is on the
// disk, name and all, before it returns, since an index entry may soon point into it.
// -1 with errno set when it cannot be opened, made durable, or is not a regular file.
int open_data_file_for_append(const char* path);

// Reads the whole of a regular file into out.  Failed (open, or EINVAL for a FIFO or device,
// as open_regular; read); with max_bytes above 0, refused for a file longer than that.
StoreStatus read_whole_file(const char* path, std::vector<uint8_t>* out, size_t max_bytes = 0);

// fsync of a file by its name.  Failed (open, fsync or close).
StoreStatus sync_file_named(const std::string& path);

// Moves a file to a name that must not exist yet: a plain rename() would silently replace a
// file that is there, and the file moved may be the only whole copy of the bulletins.  File
// systems without the no-replace flag get a hard link and unlink, which refuse an existing
// name just the same.  A move to another file system fails (EXDEV) either way.  Failed, with
// errno (EEXIST when the name is taken), changes nothing.
StoreStatus move_no_replace(const char* from, const char* to);

// The directory that holds a path's name: "." for a plain name, "/" for a name in the root.
std::string directory_of_path(const std::string& path);

// fsync of the directory that holds the name, so that a name made, moved or removed in it is
// on the disk.  Failed (open or fsync of the directory).
StoreStatus sync_directory_of(const std::string& path);

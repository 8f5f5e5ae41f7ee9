// A database's names: a prefix (a plain base name, "KOV" unless -D gives one) joined to the
// program's own directory, with ".dat" for the data file and ".idx" for the index.  The
// prefix is never taken as a path: it names files inside that directory.
#pragma once

#include <string>

constexpr char kDefaultPrefix[] = "KOV";
constexpr char kDataSuffix[] = ".dat";
constexpr char kIndexSuffix[] = ".idx";

// The prefix a -D option gives: its value, or the default when it is empty.  A value that is
// a path ends the program through usage_exit (base/usage.h), as every utility words it.
std::string database_prefix_option(const char* value);

// 1 when anything lies under the name (a file that is no regular file is refused where it
// is opened), else 0.  Never opens it: a FIFO would hold the program at the open.
int file_exists(const char* path);

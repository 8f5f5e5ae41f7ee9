// Where the programs of the suite find their files: the database, kov.ctl
// and the display files live in the directory of the running program.
#pragma once

#include <string>

// The directory of the running program, ending with '/': from argv0 when it
// names a path, else from the system's record of the running executable (a
// program found through PATH).  "" when neither tells.
std::string program_directory(const char* argv0);

// 1 when a database prefix is a plain base name (no '/' or '\'), else 0.
// A prefix is joined to the program's directory, never taken as a path.
int prefix_is_plain_name(const char* prefix);

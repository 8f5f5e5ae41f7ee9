// What the door says when the database fails it during a call: the caller is told in one
// line what happened to them, and the sysop (the local screen and the sysop log) which file
// failed, where, and that KOVCHK -R repairs it.  The caller never sees file names or the
// repair's name: those are for the sysop.
//
// The store's fatal exit (store/store_io.h) prints its fixed line on standard output and ends
// the process; the door's hook adds its own lines before that end.  A hook installed before
// the door's (a test build's crash hook) still runs first, and one that does not return keeps
// the crash exactly where it was.
#pragma once

#include <cstdint>

// Installs the door's report behind the store's fatal exit.  Called once the caller's line
// and the local console are open.
void door_watch_store_faults();

// The caller's sentence for a fatal error while a change of theirs is under way ("" or null:
// none): the posting says that the bulletin was not saved.
void door_set_fault_note(const char* note);

// The local screen's and the log's lines for a record of the data file that cannot be read
// (`error` the errno of the failed read).
void door_report_unreadable_record(int64_t offset, int error);

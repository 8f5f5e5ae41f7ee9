// What the door says when the database fails it during a call: the caller is told in one
// line what happened to them, and the sysop (the local screen and the sysop log) which file
// failed, where, and that KOVCHK -R repairs it.  The caller never sees file names or the
// repair's name: those are for the sysop.
//
// A store call that gives kDamaged (store/status.h) ends the call through
// door_end_on_store_fault: the store's line on standard output, as every program prints it,
// then the door's own lines, then exit code 1 (exit handlers run: the reader's closes its
// index, which writes nothing once it faulted, so the journal of a kill cut short stays for
// the rollback at the next hold of the lock).
#pragma once

#include <cstdint>

#include "store/status.h"

// From now on a fault is told on the caller's line and the local console too.  Called once
// they are open.
void door_watch_store_faults();

// Ends the door on a kDamaged status.
[[noreturn]] void door_end_on_store_fault(const StoreStatus& fault);
// The door's one look at a store call's status: a kDamaged one ends the call.
inline void door_end_if_damaged(const StoreStatus& status) {
    if (status.code == StoreCode::kDamaged) door_end_on_store_fault(status);
}

// The caller's sentence for a fatal error while a change of theirs is under way ("" or null:
// none): the posting says that the bulletin was not saved.
void door_set_fault_note(const char* note);

// The local screen's and the log's lines for a record of the data file that cannot be read
// (`error` the errno of the failed read).
void door_report_unreadable_record(int64_t offset, int error);

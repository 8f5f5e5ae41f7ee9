// The door's report of a database that fails it during a call (call/store_fault.h).
//
// The store's line goes to standard output first, as every program of the suite prints it:
// that line is the local screen's (or, when the line is the door's standard output, the
// caller's already), so the caller's line gets a copy of it only when it is a line of its own.
#include "call/store_fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_codes.h"
#include "call/door_log.h"
#include "settings/settings.h"
#include "store/fatal.h"
#include "terminal/terminal.h"

namespace {

constexpr size_t kReportCapacity = kPathCapacity + 256;  // a file name and a sentence
constexpr size_t kNoteCapacity = 160;
constexpr int kColourFault = 12;  // bright red on black

struct StoreFaultState {
    bool watching = false;  // the caller's line and the local console are open
    char note[kNoteCapacity] = "";
};
StoreFaultState store_fault;

const char* failed_doing(int kind) {
    switch (kind) {
        case kFatalRead:
            return "cannot be read";
        case kFatalWrite:
            return "cannot be written";
        default:
            return "cannot be opened or closed";
    }
}

void log_fault(const char* detail) {
    const DoorSettings& s = door_settings;
    sysop_log(door_log, {(int)s.task_number, s.caller_name, "fault", nullptr, detail});
}

// A refusal's sentence is for the sysop (it names the repair): the caller hears only the note.
void tell_the_caller(const StoreStatus& fault) {
    char line[kReportCapacity];
    if (fault.sentence == nullptr) {
        store_fault_line(fault, "\r\n", line, sizeof line);
        line_only_puts(line);
    }
    if (store_fault.note[0] == '\0') return;
    set_colour(kColourFault);
    snprintf(line, sizeof line, "\r\n%s\r\n", store_fault.note);
    door_puts(line);
    set_colour(kColourNormal);
}

// A refusal's sentence is on the local screen already, and says what to run.
void tell_the_sysop(const StoreStatus& fault) {
    if (fault.sentence != nullptr) {
        log_fault(fault.sentence);
        return;
    }
    char detail[kReportCapacity];
    snprintf(detail, sizeof detail, "%s - Record Number %ld; run KOVCHK -R: the index %s %s",
             store_fatal_message(fault.kind), (long)fault.position, door_settings.index_file_name,
             failed_doing(fault.kind));
    char screen[kReportCapacity + 8];
    snprintf(screen, sizeof screen,
             "\r\n  The index %s %s at record %ld.\r\n"
             "  Run KOVCHK -R to repair the database.\r\n",
             door_settings.index_file_name, failed_doing(fault.kind), (long)fault.position);
    local_screen_puts(screen);
    log_fault(detail);
}

}  // namespace

void door_watch_store_faults() {
    store_fault.watching = true;
}

void door_end_on_store_fault(const StoreStatus& fault) {
    char line[kReportCapacity + 64];
    store_fault_line(fault, "\n", line, sizeof line);
    fputs(line, stdout);
    fflush(stdout);
    if (store_fault.watching) {
        tell_the_caller(fault);
        tell_the_sysop(fault);
    }
    exit(kExitFault);
}

void door_set_fault_note(const char* note) {
    snprintf(store_fault.note, sizeof store_fault.note, "%s", note ? note : "");
}

void door_report_unreadable_record(int64_t offset, int error) {
    char screen[kReportCapacity];
    snprintf(screen, sizeof screen,
             "\r\n  The bulletin at offset %lld of %s cannot be read (%s).\r\n"
             "  Run KOVCHK -R to check the database.\r\n",
             (long long)offset, door_settings.data_file_name, strerror(error));
    local_screen_puts(screen);
    char detail[kReportCapacity];
    snprintf(detail, sizeof detail,
             "a bulletin cannot be read (%s) at offset %lld; run KOVCHK -R: the data file %s",
             strerror(error), (long long)offset, door_settings.data_file_name);
    log_fault(detail);
}

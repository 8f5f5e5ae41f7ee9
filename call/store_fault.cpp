// The door's report of a database that fails it during a call (call/store_fault.h).
//
// The hook runs inside store_fatal, after its line is on standard output: that line is the
// local screen's (or, when the line is the door's standard output, the caller's already), so
// the caller's line gets a copy of it only when it is a line of its own.
#include "call/store_fault.h"

#include <cstdio>
#include <cstring>

#include "call/door_log.h"
#include "settings/settings.h"
#include "store/store_io.h"
#include "terminal/terminal.h"

namespace {

constexpr size_t kReportCapacity = kPathCapacity + 256;  // a file name and a sentence
constexpr size_t kNoteCapacity = 160;
constexpr int kColourFault = 12;  // bright red on black

struct StoreFaultState {
    void (*earlier_hook)(int32_t position, int kind) = nullptr;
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
void tell_the_caller(int32_t position, int kind) {
    char line[kReportCapacity];
    if (store_refusal == nullptr) {
        snprintf(line, sizeof line, "\r\n  %s - Record Number %ld\r\n", store_fatal_message(kind),
                 (long)position);
        line_only_puts(line);
    }
    if (store_fault.note[0] == '\0') return;
    set_colour(kColourFault);
    snprintf(line, sizeof line, "\r\n%s\r\n", store_fault.note);
    door_puts(line);
    set_colour(kColourNormal);
}

// A refusal's sentence is on the local screen already, and says what to run.
void tell_the_sysop(int32_t position, int kind) {
    if (store_refusal != nullptr) {
        log_fault(store_refusal);
        return;
    }
    char detail[kReportCapacity];
    snprintf(detail, sizeof detail, "%s - Record Number %ld; run KOVCHK -R: the index %s %s",
             store_fatal_message(kind), (long)position, door_settings.index_file_name,
             failed_doing(kind));
    char screen[kReportCapacity + 8];
    snprintf(screen, sizeof screen,
             "\r\n  The index %s %s at record %ld.\r\n"
             "  Run KOVCHK -R to repair the database.\r\n",
             door_settings.index_file_name, failed_doing(kind), (long)position);
    local_screen_puts(screen);
    log_fault(detail);
}

void report_store_fault(int32_t position, int kind) {
    if (store_fault.earlier_hook) store_fault.earlier_hook(position, kind);
    tell_the_caller(position, kind);
    tell_the_sysop(position, kind);
}

}  // namespace

void door_watch_store_faults() {
    if (store_fatal_hook == report_store_fault) return;
    store_fault.earlier_hook = store_fatal_hook;
    store_fatal_hook = report_store_fault;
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

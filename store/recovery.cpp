// Stand-in for the recovery module (store/recovery.h) until the real one lands: it knows only
// the rollback journal as store/journal.h writes it today, and no pack record, so a cut-short
// pack is never found here.  It keeps kovchk -R rolling a journal back as before.
#include "store/recovery.h"

#include "store/journal.h"

int db_recovery_state(const char* index_file_name, const char* data_file_name,
                      RecoverReport* report) {
    (void)data_file_name;
    *report = RecoverReport();
    if (!journal_present(index_file_name)) return kRecoverNothing;
    report->what = "a change of the index was cut short; its journal is still there";
    return kRecoverDone;
}

int db_recover(const char* index_file_name, const char* data_file_name, RecoverReport* report) {
    (void)data_file_name;
    *report = RecoverReport();
    if (!journal_present(index_file_name)) return kRecoverNothing;
    int records = journal_rollback(index_file_name);
    if (records < 0) {
        report->what = "the journal of the change that was cut short cannot be rolled back";
        return kRecoverFailed;
    }
    report->journal_records = records;
    report->what = "rolled back a change of the index that was cut short";
    return kRecoverDone;
}

int db_set_aside_untrusted(const char* index_file_name, const char* data_file_name,
                           RecoverReport* report) {
    (void)index_file_name;
    (void)data_file_name;
    *report = RecoverReport();
    return 1;
}

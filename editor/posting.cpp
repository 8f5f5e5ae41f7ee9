// Posting: the title prompt, the key stamp, the record appended to the data file and the key
// inserted into the index.
//
// The record and its entry go into the database as one batch (store/bulletin_batch.h): the
// record reaches the file and the disk before the index change is committed, so the index
// never points at a record that is not there, not even after a crash.  The line list is empty
// after every save, written or not.
//
// Several nodes post at once: the whole save, from finding the data file's end to closing the
// index, holds the database lock exclusively, so two records never share an offset and no
// node's index_close undoes another's entry.  While the lock is taken the door keeps watching
// the carrier and the time limit.
#include "editor/posting.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/line_list.h"
#include "call/door_log.h"
#include "call/store_fault.h"
#include "editor/editor.h"
#include "settings/settings.h"
#include "store/bulletin.h"
#include "store/bulletin_batch.h"
#include "store/durable.h"
#include "store/index.h"
#include "store/lock.h"
#include "store/recovery.h"
#include "terminal/terminal.h"

PostingState posting;

namespace {

constexpr int kColourTitlePrompt = 14;
constexpr int kColourText = 7;
constexpr int kColourError = 12;
constexpr int kTitleRulerWidth = 76;
constexpr char kNotSavedNote[] = "Sorry, your bulletin was not saved.";

void set_key(long long seconds) {
    snprintf(posting.bulletin_key, sizeof posting.bulletin_key, "%lld", seconds);
}

void build_header(BulletinHeader *header) {
    bulletin_header_clear(header);
    bulletin_set_title(header, posting.bulletin_title);
    bulletin_set_author(header, door_settings.caller_name);
}

void report_save_failure() {
    set_colour(kColourError);
    door_puts(
        "\r\nSorry, your bulletin could not be saved: the bulletin file cannot be written.\r\n");
    set_colour(kColourText);
    wait_any_key();
}

// The caller holds the database lock exclusively.  The record and its entry go in as one
// batch (store/bulletin_batch.h); *written is 0 when the data file took no record.
int add_to_database(int *written) {
    BulletinBatch batch;
    *written = 0;
    if (!batch_begin(&batch, door_settings.data_file_name, door_settings.index_file_name).ok()) {
        return 0;
    }
    BulletinHeader header;
    build_header(&header);
    std::vector<const char *> lines;
    for (LineNode *node = line_list_head(); node != nullptr; node = node->next) {
        lines.push_back(node->text);
    }
    long long seconds = strtoll(posting.bulletin_key, nullptr, 10);
    StoreStatus added = batch_add(&batch, &header, lines.data(), (int)lines.size(), &seconds, 1);
    bool committed = batch_commit(&batch, door_settings.index_file_name).ok();
    *written = added.code != StoreCode::kFailed && committed;
    if (added.ok()) set_key(seconds);
    return added.ok() && committed;
}

void log_posting() {
    sysop_log(door_log, {(int)door_settings.task_number, door_settings.caller_name, "post",
                         posting.bulletin_key, posting.bulletin_title});
}

}  // namespace

int ask_title() {
    set_colour(kColourTitlePrompt);
    door_puts("\r\n\r\nPlease enter a title for your bulletin:\r\n");
    draw_ruler(kTitleRulerWidth);
    set_colour(kColourText);
    door_puts(" ");
    return read_field(posting.bulletin_title, kTitleMax);
}

int stamp_bulletin() {
    if (posting.bulletin_title[0] == '\0') return 0;
    clear_screen();
    if (line_list_head() == nullptr) return 0;
    set_key((long long)clock_now());
    return 1;
}

int save_bulletin() {
    set_colour(kColourAlarm);
    door_puts("\r\nSaving your bulletin.....\r\n");
    set_colour(kColourNormal);
    // A fatal error of the store from here to the end of the change ends the call: the caller
    // hears that the bulletin was not saved (the change is rolled back).
    door_set_fault_note(kNotSavedNote);
    DbLock lock;
    bool locked =
        db_begin_change(&lock, door_settings.index_file_name, watch_caller_while_waiting).ok();
    int written = 0;
    int indexed = locked && add_to_database(&written);
    free_all_lines();
    db_lock_close(&lock);
    door_set_fault_note(nullptr);
    if (!written) report_save_failure();
    if (indexed) log_posting();
    return indexed;
}

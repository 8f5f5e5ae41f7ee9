// Posting: the title prompt, the key stamp, the record appended to the data file and the key
// inserted into the index.
//
// The record is written and the data file closed before the index is touched, and the index
// gets an entry only when every byte of the record reached the file and the disk, so the index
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

#include "door/settings.h"
#include "door/terminal.h"
#include "editor/editor.h"
#include "editor/line_list.h"
#include "store/bulletin.h"
#include "store/clock.h"
#include "store/index.h"
#include "store/lock.h"
#include "store/sysop_log.h"

PostingState posting;

namespace {

constexpr int kColourTitlePrompt = 14;
constexpr int kColourText = 7;
constexpr int kColourError = 12;
constexpr int kTitleRulerWidth = 76;
constexpr int kNoDuplicates = 0;

void set_key(long long seconds) {
    snprintf(posting.bulletin_key, sizeof posting.bulletin_key, "%lld", seconds);
}

int count_lines() {
    int count = 0;
    for (LineNode *node = line_list_head(); node != nullptr; node = node->next) ++count;
    return count;
}

void build_header(BulletinHeader *header) {
    bulletin_header_clear(header);
    header->line_count = (int16_t)count_lines();
    bulletin_set_title(header, posting.bulletin_title);
    bulletin_set_author(header, door_settings.caller_name);
}

// The record must be on the disk before an index entry can point at it.
int flush_to_disk(FILE *data) {
    return fflush(data) == 0 && fdatasync(fileno(data)) == 0;
}

// Appends the record; 1 and its offset when the whole record was written and the file closed.
int write_record(int32_t *offset) {
    FILE *data = bulletin_open_append(door_settings.data_file_name);
    if (data == nullptr) return 0;
    BulletinHeader header;
    build_header(&header);
    int written = bulletin_end_offset(data, offset) == 1 && bulletin_write_header(data, &header);
    for (LineNode *node = line_list_head(); written && node != nullptr; node = node->next) {
        written = bulletin_write_line(data, node->text) == 1;
    }
    if (written && !flush_to_disk(data)) written = 0;
    if (fclose(data) != 0) written = 0;
    return written;
}

void report_save_failure() {
    set_colour(kColourError);
    door_puts(
        "\r\nSorry, your bulletin could not be saved: the bulletin file cannot be written.\r\n");
    set_colour(kColourText);
    wait_any_key();
}

int open_or_create_index(IndexFile *index) {
    FILE *probe = fopen(door_settings.index_file_name, "rb");
    if (probe != nullptr) {
        fclose(probe);
        return index_open(door_settings.index_file_name, index, kNoDuplicates);
    }
    return index_create(door_settings.index_file_name, index, kNoDuplicates);
}

int key_present(IndexFile *index) {
    IndexEntry probe;
    index_entry_set(&probe, posting.bulletin_key, 0);
    return index_find(&probe, index) == 1;
}

// Two bulletins of one second would share a key; the later one takes the next free second.
int insert_with_free_key(int32_t offset, IndexFile *index) {
    for (;;) {
        IndexEntry entry;
        index_entry_set(&entry, posting.bulletin_key, offset);
        if (index_insert(&entry, index) == 1) return 1;
        if (!key_present(index)) return 0;
        set_key(strtoll(posting.bulletin_key, nullptr, 10) + 1);
    }
}

// The caller holds the database lock exclusively.
int add_index_entry(int32_t offset) {
    IndexFile index;
    if (open_or_create_index(&index) != 1) return 0;
    int inserted = insert_with_free_key(offset, &index);
    index_close(&index);
    return inserted;
}

void log_posting() {
    sysop_log(door_settings.index_file_name,
              {(int)door_settings.task_number, door_settings.caller_name, "post",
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
    DbLock lock;
    int locked =
        db_lock_begin_write(&lock, door_settings.index_file_name, watch_caller_while_waiting);
    int32_t offset = 0;
    int written = locked && write_record(&offset);
    free_all_lines();
    int indexed = written && add_index_entry(offset);
    db_lock_close(&lock);
    if (!written) report_save_failure();
    if (indexed) log_posting();
    return indexed;
}

int index_bulletin(int32_t offset) {
    DbLock lock;
    if (!db_lock_begin_write(&lock, door_settings.index_file_name, watch_caller_while_waiting)) {
        return 0;
    }
    int indexed = add_index_entry(offset);
    db_lock_close(&lock);
    return indexed;
}

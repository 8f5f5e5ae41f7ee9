// The import run: collecting each bulletin of the text file in the line list and appending it to
// the database, its index entry first, then its header and lines.
//
// Keys are the clock read at each bulletin plus the bulletin's number in the run.  When the index
// already holds such a key, the next second is taken until one is free, so no stored bulletin is
// left without its entry; every later bulletin of the run keeps that lead, so it goes on from
// there instead of probing the same taken keys again, and the run's keys stay distinct and
// ascending.  Records reach the data file in large blocks through the store's appender, which
// keeps the file's end in memory (the lock keeps other writers out); the first record goes out
// at once, so that a data file that takes no write stops the run at its first bulletin.  A block
// that cannot be written whole is cut off the file and the entries of its records are taken out
// of the index again, so the index never points at a broken record.
#include "import/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "door/usage.h"
#include "editor/line_list.h"
#include "store/bulletin.h"
#include "store/clock.h"

ImportState import_state;

namespace {

constexpr int kKeyTextSize = 32;
constexpr int kExitDataWriteFailed = 1;  // as a write failure of the index
constexpr int kLockNameCapacity = 4096;

// Lines before the first separator belong to no bulletin.
bool is_separator(const char *line) {
    return std::strncmp(line, "\\\\\\", kSeparatorLength) == 0;
}

// The line buffer holds at most 79 characters, so the title always fits its 76.
void take_title(const char *separator) {
    const char *text = separator + kSeparatorLength;
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(kTitleChars)) n = kTitleChars;
    std::memcpy(import_state.title, text, n);
    import_state.title[n] = '\0';
}

// A directory opens on this system but reads as nothing; it is no input file either.
bool is_directory(FILE *file) {
    struct stat st;
    return fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
}

void open_input_file() {
    import_state.input.file = std::fopen(import_state.input_file_name.c_str(), "rb");
    import_state.input.ended = 0;
    import_state.input.block_at = import_state.input.block_end = 0;
    if (import_state.input.file != nullptr && is_directory(import_state.input.file)) {
        std::fclose(import_state.input.file);
        import_state.input.file = nullptr;
    }
    if (import_state.input.file == nullptr) {
        usage_exit("Trouble opening the input file '%s'.", import_state.input_file_name.c_str());
    }
}

// The whole run is one change of the database: other nodes wait until its index is closed.
// Taken before the data file is opened, since a pack moves the data file aside.
void lock_database() {
    const char *name = import_state.index_file_name.c_str();
    if (db_lock_begin_write(&import_state.lock, name, nullptr) == 1) return;
    char path[kLockNameCapacity];
    if (db_lock_path(name, path, sizeof path) != 1) path[0] = '\0';
    usage_exit("Trouble opening the lock file '%s'.", path);
}

// Opened before the index, so that a data file we cannot append to stops the run before
// anything of the database has been written.
void open_data_file() {
    import_state.unwritten.clear();
    if (bulletin_appender_open(&import_state.data, import_state.data_file_name.c_str()) != 1) {
        usage_exit("Trouble opening the data file '%s' for appending.",
                   import_state.data_file_name.c_str());
    }
}

void open_or_create_index() {
    const char *name = import_state.index_file_name.c_str();
    FILE *probe = std::fopen(name, "rb");
    if (probe != nullptr) {
        std::fclose(probe);
        index_open(name, &import_state.index, 0);
    } else {
        index_create(name, &import_state.index, 0);
    }
    import_state.index_open = 1;
}

[[noreturn]] void out_of_memory() {
    std::fputs("\r\n Out of Memory!\r\n", stdout);
    close_import_files();
    std::exit(kExitNoMemory);
}

// The bulletin being collected gets the line; lines past what its header can count are dropped.
void collect_line(const char *text) {
    if (import_state.line_count >= kMaxBulletinLines) return;
    LineNode *node = new_line_node();
    if (node == nullptr) out_of_memory();
    if (set_line_text(node, text, static_cast<int>(std::strlen(text))) != 1) {
        std::free(node);
        out_of_memory();
    }
    insert_line_after(node, line_list_tail());
    ++import_state.line_count;
}

// Inserts the entry under the bulletin's key, moving on a second while the key is taken.
void insert_index_entry(int32_t data_offset) {
    char key[kKeyTextSize];
    for (;;) {
        const long long when = static_cast<long long>(clock_now()) + import_state.bulletins_added +
                               import_state.key_shift;
        std::snprintf(key, sizeof key, "%lld", when);
        index_entry_set(&import_state.entry, key, data_offset);
        if (index_insert(&import_state.entry, &import_state.index) == kIndexOk) return;
        ++import_state.key_shift;
    }
}

int write_record() {
    BulletinHeader header;
    bulletin_header_clear(&header);
    header.line_count = static_cast<int16_t>(import_state.line_count);
    bulletin_set_title(&header, import_state.title);
    bulletin_set_author(&header, import_sysop_name());
    uint8_t bytes[kBulletinHeaderSize];
    bulletin_header_encode(&header, bytes);
    BulletinAppender *data = &import_state.data;
    if (bulletin_appender_put(data, bytes, kBulletinHeaderSize) != 1) return 0;
    static const char kLineEnd = kBulletinLineEnd;
    for (LineNode *n = line_list_head(); n != nullptr; n = n->next) {
        if (bulletin_appender_put(data, n->text, n->length) != 1 ||
            bulletin_appender_put(data, &kLineEnd, 1) != 1) {
            return 0;
        }
    }
    return 1;
}

// Entries whose records are now wholly in the file are safe.
void forget_written_entries() {
    auto &unwritten = import_state.unwritten;
    size_t written = 0;
    while (written < unwritten.size() && unwritten[written].second <= import_state.data.file_end) {
        ++written;
    }
    unwritten.erase(unwritten.begin(), unwritten.begin() + static_cast<long>(written));
}

// The appender has cut the failed block off the file, but a block may end inside a record: the
// file goes back to the start of the first record not written whole, and those records lose
// their entries.
void remove_unwritten_entries() {
    if (!import_state.unwritten.empty()) {
        bulletin_appender_cut(&import_state.data, import_state.unwritten.front().first.data_offset);
    }
    for (auto &pending : import_state.unwritten) {
        index_delete(&pending.first, &import_state.index);
    }
    import_state.unwritten.clear();
}

[[noreturn]] void data_write_failed() {
    remove_unwritten_entries();
    std::printf("\n  Trouble writing the data file '%s'.\n", import_state.data_file_name.c_str());
    free_all_lines();
    close_import_files();
    std::exit(kExitDataWriteFailed);
}

void skip_to_first_separator() {
    while (read_import_line() == 1) {
        if (is_separator(import_state.line)) {
            take_title(import_state.line);
            return;
        }
    }
}

}  // namespace

void store_bulletin() {
    std::printf("Adding '%s'\n", import_state.title);
    ++import_state.bulletins_added;
    int32_t data_offset = 0;
    if (bulletin_appender_offset(&import_state.data, &data_offset) != 1) data_write_failed();
    insert_index_entry(data_offset);
    int32_t record_end = 0;
    bool written = write_record() == 1 && bulletin_appender_offset(&import_state.data, &record_end);
    import_state.unwritten.push_back({import_state.entry, written ? record_end : INT64_MAX});
    if (written && import_state.bulletins_added == 1) {
        written = bulletin_appender_flush(&import_state.data) == 1;
    }
    if (!written) data_write_failed();
    forget_written_entries();
    free_all_lines();
}

// The records reach the disk before the index that points at them is closed.  A last block that
// cannot be written takes its entries out of the index first.
void close_import_files() {
    if (import_state.input.file != nullptr) std::fclose(import_state.input.file);
    import_state.input.file = nullptr;
    bool data_failed = false;
    if (import_state.data.fd >= 0) {
        data_failed = bulletin_appender_flush(&import_state.data) != 1;
        if (data_failed && import_state.index_open) remove_unwritten_entries();
        if (!data_failed) fdatasync(import_state.data.fd);
        import_state.unwritten.clear();
        bulletin_appender_close(&import_state.data);
    }
    if (import_state.index_open) index_close(&import_state.index);
    import_state.index_open = 0;
    db_lock_close(&import_state.lock);
    if (data_failed) {
        std::printf("\n  Trouble writing the data file '%s'.\n",
                    import_state.data_file_name.c_str());
        std::exit(kExitDataWriteFailed);
    }
}

void run_import() {
    import_state.data.fd = -1;
    std::printf("Importing bulletins from text file '%s'\n", import_state.input_file_name.c_str());
    std::printf("into KOV style database '%s'\n\n", import_state.prefix.c_str());
    open_input_file();
    lock_database();
    open_data_file();
    open_or_create_index();
    import_state.title[0] = '\0';
    skip_to_first_separator();
    import_state.line_count = 0;
    import_state.bulletins_added = 0;
    import_state.key_shift = 0;
    while (read_import_line() == 1) {
        const char *line = import_state.line;
        if (is_separator(line)) {
            store_bulletin();
            import_state.line_count = 0;
            take_title(line);
        } else if (line[0] != ';') {
            collect_line(line);
        }
    }
    if (import_state.line_count > 0) store_bulletin();
    close_import_files();
}

// The import run: collecting each bulletin of the text file in one block of memory and appending
// it to the database, its index entry first, then its header and lines.
//
// The collected lines lie one after another in the bulletin's block, each with a terminating
// zero; the block is taken at the bulletin's first line and doubled when a line does not fit,
// so a bulletin costs one allocation (a long one a few), not two for each of its lines, and it
// is given back once the bulletin is stored.  Running out of memory is still met at a line: the
// line that cannot get its room ends the run, with the bulletins stored before kept whole.
//
// The clock is read once for each block read of the import file, not for every bulletin: the
// bulletins of one block are read within the same moment.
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
#include <vector>

#include "base/charset.h"
#include "base/clock.h"
#include "base/exit_codes.h"
#include "base/line_list.h"
#include "base/path_capacity.h"
#include "base/usage.h"
#include "log/sysop_log.h"
#include "store/bulletin.h"
#include "store/bulletin_batch.h"
#include "store/durable.h"
#include "store/recovery.h"

ImportState import_state;

void *(*import_lines_alloc_hook)(void *block, size_t size) = nullptr;

namespace {

constexpr size_t kFirstBlockRoom = 1024;

// The bulletin being collected: its lines' texts in `block`, where line i starts at starts[i].
// The two lists keep their room from bulletin to bulletin.
struct CollectedLines {
    char *block = nullptr;
    size_t used = 0;
    size_t room = 0;
    std::vector<size_t> starts;
    std::vector<int> lengths;
};

CollectedLines collected;

void *grow_block(void *block, size_t size) {
    if (import_lines_alloc_hook != nullptr) return import_lines_alloc_hook(block, size);
    return std::realloc(block, size);
}

void release_lines() {
    std::free(collected.block);
    collected.block = nullptr;
    collected.used = collected.room = 0;
    collected.starts.clear();
    collected.lengths.clear();
}

// Room for `more` bytes at the block's end; false when no memory is to be had.
bool make_room(size_t more) {
    if (collected.used + more <= collected.room) return true;
    size_t room = collected.room != 0 ? collected.room : kFirstBlockRoom;
    while (room < collected.used + more) room *= 2;
    void *grown = grow_block(collected.block, room);
    if (grown == nullptr) return false;
    collected.block = static_cast<char *>(grown);
    collected.room = room;
    return true;
}

// The clock as it was read for the import file's current block (clock_block is 0 until then).
uint64_t clock_block;
time_t clock_seconds;

time_t block_clock() {
    if (clock_block != import_state.input.blocks_read || clock_block == 0) {
        clock_seconds = clock_now();
        clock_block = import_state.input.blocks_read;
    }
    return clock_seconds;
}

// The next line of the file, in code page 437 and cut to 79 characters.
int next_line() {
    if (read_import_line() != 1) return 0;
    import_state.line_length = import_convert_line(import_state.line, import_state.line_length,
                                                   import_state.line_high != 0);
    return 1;
}

// Lines before the first separator belong to no bulletin.
bool is_separator(const char *line) {
    return std::strncmp(line, "\\\\\\", kSeparatorLength) == 0;
}

// The line buffer holds at most 79 characters, so the title always fits its 76.
void take_title(const char *separator, int length) {
    const char *text = separator + kSeparatorLength;
    size_t n = static_cast<size_t>(length - kSeparatorLength);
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
    import_state.input.blocks_read = 0;
    clock_block = 0;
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
    if (db_begin_change(&import_state.lock, name, nullptr).ok()) return;
    char path[kPathCapacity];
    if (!db_lock_path(name, path, sizeof path)) path[0] = '\0';
    usage_exit("Trouble opening the lock file '%s'.", path);
}

[[noreturn]] void out_of_memory() {
    std::fputs("\r\n Out of Memory!\r\n", stdout);
    close_import_files();
    std::exit(kExitUsage);
}

// The bulletin being collected gets the line; lines past what its header can count are dropped.
void collect_line(const char *text, int length) {
    if (import_state.line_count >= kMaxBulletinLines) return;
    const size_t n = static_cast<size_t>(length);
    if (!make_room(n + 1)) out_of_memory();
    std::memcpy(collected.block + collected.used, text, n);
    collected.block[collected.used + n] = '\0';
    collected.starts.push_back(collected.used);
    collected.lengths.push_back(length);
    collected.used += n + 1;
    ++import_state.line_count;
}

// The index refused a key that it does not hold (it would need a level more than it can
// have): no later second would do better.  The run ends with what was added before.
[[noreturn]] void index_refused() {
    std::printf("\n  The index '%s' cannot take another bulletin.\n",
                import_state.index_file_name.c_str());
    release_lines();
    close_import_files();
    std::exit(kExitFault);
}

// Opened before the index, so that a data file we cannot append to stops the run before
// anything of the database has been written.
void open_database() {
    if (!batch_begin(&import_state.batch, import_state.data_file_name.c_str(),
                     import_state.index_file_name.c_str())
             .ok()) {
        usage_exit("Trouble opening the data file '%s' for appending.",
                   import_state.data_file_name.c_str());
    }
}

// The batch has taken the entries of what was not written out of the index again.
[[noreturn]] void data_write_failed() {
    std::printf("\n  Trouble writing the data file '%s'.\n", import_state.data_file_name.c_str());
    release_lines();
    close_import_files();
    std::exit(kExitFault);
}

// "Adding '%s'\n" with the title as the terminal shows it, put together without a format.
const char *adding_line(const char *title) {
    static char line[sizeof "Adding ''\n" + kTitleChars * kUtf8MaxBytes];
    constexpr size_t kPrefix = sizeof "Adding '" - 1;
    std::memcpy(line, "Adding '", kPrefix);
    size_t at = kPrefix + import_screen_text(title, line + kPrefix);
    line[at++] = '\'';
    line[at++] = '\n';
    line[at] = '\0';
    return line;
}

void skip_to_first_separator() {
    while (next_line() == 1) {
        if (is_separator(import_state.line)) {
            take_title(import_state.line, import_state.line_length);
            return;
        }
    }
}

}  // namespace

int import_collected_lines() {
    return static_cast<int>(collected.starts.size());
}

void store_bulletin() {
    std::fputs(adding_line(import_state.title), stdout);
    ++import_state.bulletins_added;
    BulletinHeader header;
    bulletin_header_clear(&header);
    bulletin_set_title(&header, import_state.title);
    bulletin_set_author(&header, import_sysop_name());
    // Kept from bulletin to bulletin: its room grows to the longest bulletin once.
    static std::vector<const char *> lines;
    lines.clear();
    for (size_t start : collected.starts) lines.push_back(collected.block + start);
    const long long asked = static_cast<long long>(block_clock()) + import_state.bulletins_added +
                            import_state.key_shift;
    long long taken = asked;
    StoreStatus added =
        batch_add(&import_state.batch, &header, lines.data(), (int)lines.size(), &taken,
                  import_state.bulletins_added == 1, collected.lengths.data());
    if (added.code == StoreCode::kRefused) index_refused();
    if (added.code == StoreCode::kFailed) data_write_failed();
    import_state.key_shift += static_cast<time_t>(taken - asked);
    release_lines();
}

// The records reach the disk before the index change that points at them is committed.
void close_import_files() {
    if (import_state.input.file != nullptr) std::fclose(import_state.input.file);
    import_state.input.file = nullptr;
    bool data_failed =
        !batch_commit(&import_state.batch, import_state.index_file_name.c_str()).ok();
    db_lock_close(&import_state.lock);
    if (data_failed) {
        std::printf("\n  Trouble writing the data file '%s'.\n",
                    import_state.data_file_name.c_str());
        std::exit(kExitFault);
    }
}

void run_import() {
    import_state.batch.data.fd = -1;
    import_state.batch.index_open = 0;
    std::printf("Importing bulletins from text file '%s'\n", import_state.input_file_name.c_str());
    std::printf("into KOV style database '%s'\n\n", import_state.prefix.c_str());
    open_input_file();
    lock_database();
    open_database();
    import_state.title[0] = '\0';
    skip_to_first_separator();
    import_state.line_count = 0;
    import_state.bulletins_added = 0;
    import_state.key_shift = 0;
    while (next_line() == 1) {
        const char *line = import_state.line;
        if (is_separator(line)) {
            store_bulletin();
            import_state.line_count = 0;
            take_title(line, import_state.line_length);
        } else if (line[0] != ';') {
            collect_line(line, import_state.line_length);
        }
    }
    if (import_state.line_count > 0) store_bulletin();
    close_import_files();
    sysop_log_counts(import_state.log, "import", "%ld bulletins from %s",
                     (long)import_state.bulletins_added, import_state.input_file_name.c_str());
}

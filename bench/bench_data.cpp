// The bulletins of a benchmark run and the data-file steps every store shares:
// the records are the same bytes for each store, appended, read and copied by
// the same calls of the bulletin store, so only the index work differs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "bench/bench.h"

namespace bench {

namespace {

// Generates repeatable bulletins from a seeded pool of lines and wraps the store's appender and
// reader for the benchmark. A bulletin's number alone decides its key, title and lines, so stores
// given the same numbers get the same content. Writers and readers live on the heap: an open call
// makes one, and the matching data_close closes and deletes it. A failed check ends the process
// through fail(), so callers receive no error codes.
constexpr int kLinePoolSize = 4096;
constexpr unsigned kPoolSeed = 20240601;
constexpr unsigned kFindSeed = 424242;
constexpr char kFirstPrintable = ' ';
constexpr char kLastPrintable = '~';
constexpr char kFirstLetter = 'A';
constexpr int kLetters = 26;
constexpr char kAuthor[] = "Bench Sysop";
constexpr int kCopyChunk = 1 << 20;

// Filled once, on the first call of bulletin_content, and unchanged afterwards, so the line
// pointers handed out stay valid until the process ends.
struct LinePool {
    char text[kLinePoolSize][kLongestLine + 1];
    int length[kLinePoolSize];
    bool ready = false;
};
LinePool pool;

void fill_pool() {
    std::mt19937 random(kPoolSeed);
    std::uniform_int_distribution<int> letter(kFirstPrintable, kLastPrintable);
    std::uniform_int_distribution<int> length(kShortestLine, kLongestLine);
    for (int i = 0; i < kLinePoolSize; i++) {
        int n = length(random);
        for (int c = 0; c < n; c++) pool.text[i][c] = (char)letter(random);
        // A line the import would take for a comment or a separator is no text line.
        pool.text[i][0] = (char)kFirstLetter + (char)(i % kLetters);
        // n is at most 79, so the NUL falls at the latest on index 79, the last byte of the row.
        pool.text[i][n] = '\0';
        pool.length[i] = n;
    }
    pool.ready = true;
}

}  // namespace

struct DataWriter {
    BulletinAppender appender;
    std::string path;
};

struct DataReader {
    BulletinReader reader;
};

// Only the difference between two readings means anything, as the monotonic clock has an arbitrary
// start.
double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "kovbench: %s: %s\n", what, detail.c_str());
    exit(1);
}

// The single quotes keep spaces in the path from splitting it; a path that holds a quote itself
// would end them early, so it is refused before the shell runs.
void remove_tree(const std::string& path) {
    std::string command = "rm -rf -- '" + path + "'";
    if (path.find('\'') != std::string::npos) fail("odd path", path);
    if (system(command.c_str()) != 0) fail("cannot remove", path);
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make", path);
}

void copy_file(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) fail("cannot copy", from);
    for (;;) {
        // The null offsets make each call use and advance the files' own positions, so a short
        // copy simply continues on the next round until 0 marks the end of the source.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
        if (n < 0) fail("cannot copy", from);
        if (n == 0) break;
    }
    close(in);
    close(out);
}

std::string data_path(const Fixture& f) {
    return f.dir + kDataName;
}

void bulletin_key(int64_t number, char out[kKeySize]) {
    // Number 5 gives "1600000005"; while keys keep ten digits, their text order equals their
    // numeric order.
    snprintf(out, kKeySize, "%" PRId64, kFirstKey + number);
}

void bulletin_content(int64_t number, BulletinHeader* header, const char* lines[],
                      int line_lengths[]) {
    if (!pool.ready) fill_pool();
    char title[kBulletinTitleSize + 1];
    snprintf(title, sizeof title, "Bulletin number %" PRId64 " of the benchmark", number);
    bulletin_header_clear(header);
    bulletin_set_title(header, title);
    bulletin_set_author(header, kAuthor);
    header->line_count = kLinesPerBulletin;
    for (int j = 0; j < kLinesPerBulletin; j++) {
        // Successive bulletins take successive runs of five lines, wrapping at the pool's end:
        // bulletin 819 starts at 4095 and continues at 0.
        int at = (int)((number * kLinesPerBulletin + j) % kLinePoolSize);
        lines[j] = pool.text[at];
        line_lengths[j] = pool.length[at];
    }
}

std::vector<int> random_bulletins(int count) {
    std::mt19937 random(kFindSeed);
    // Both bounds are inclusive, so count must be at least 1; a number may be drawn more than
    // once.
    std::uniform_int_distribution<int> pick(0, count - 1);
    std::vector<int> numbers(kFindCount);
    for (int& n : numbers) n = pick(random);
    return numbers;
}

DataWriter* data_open_append(const std::string& path) {
    DataWriter* w = new DataWriter;
    w->path = path;
    if (!bulletin_appender_open(&w->appender, path.c_str()).ok())
        fail("cannot open for appending", path);
    return w;
}

int32_t data_end_offset(DataWriter* w) {
    int32_t offset;
    if (!bulletin_appender_offset(&w->appender, &offset).ok()) fail("no end offset", w->path);
    return offset;
}

void data_write(DataWriter* w, int64_t number) {
    BulletinHeader header;
    const char* lines[kLinesPerBulletin];
    int lengths[kLinesPerBulletin];
    bulletin_content(number, &header, lines, lengths);
    int32_t offset;
    if (!bulletin_appender_add(&w->appender, &header, lines, kLinesPerBulletin, &offset).ok()) {
        fail("cannot write", w->path);
    }
}

int32_t data_append(DataWriter* w, int64_t number) {
    // Taken before the write, while the end of the file is still the place where the new record
    // will start.
    int32_t offset = data_end_offset(w);
    data_write(w, number);
    return offset;
}

void data_sync(DataWriter* w) {
    if (!bulletin_appender_sync(&w->appender).ok()) fail("cannot sync", w->path);
}

void data_close(DataWriter* w) {
    if (!bulletin_appender_close(&w->appender).ok()) fail("cannot close", w->path);
    delete w;
}

DataReader* data_open_read(const std::string& path) {
    DataReader* r = new DataReader;
    if (!bulletin_reader_open(&r->reader, path.c_str()).ok()) fail("cannot open for reading", path);
    return r;
}

int data_read_header(DataReader* r, int32_t offset) {
    BulletinHeader header;
    if (!bulletin_reader_header(&r->reader, offset, &header).ok()) fail("no header", "data file");
    return header.line_count;
}

int32_t data_copy_record(DataReader* from, int32_t offset, DataWriter* to) {
    int32_t new_offset;
    // A good status alone does not suffice: the copy must also report the record as whole, or the
    // run ends.
    bool whole = false;
    if (!bulletin_reader_copy(&from->reader, offset, &to->appender, &new_offset, &whole).ok() ||
        !whole) {
        fail("cannot copy record", to->path);
    }
    return new_offset;
}

void data_close(DataReader* r) {
    bulletin_reader_close(&r->reader);
    delete r;
}

}  // namespace bench

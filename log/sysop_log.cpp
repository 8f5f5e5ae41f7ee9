// The sysop's log (log/sysop_log.h): finding it through the board's kov.ctl, formatting one
// line whole and appending it in one write.
//
// kov.ctl is read with the programs' own reader (base/control_file.h), as the door keeps its
// lines, but only for the two keywords the log needs, so that every program, the utilities
// that read no kov.ctl of their own included, finds the same log.
#include "log/sysop_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/charset.h"
#include "base/clock.h"
#include "base/control_file.h"
#include "base/path_capacity.h"
#include "store/board_files.h"

namespace {

constexpr size_t kNameCapacity = 80;
constexpr char kControlFileName[] = "kov.ctl";
constexpr int kLogFileMode = 0644;

// The directory part of a file name, with its '/', or "".
void directory_of(const char* file, char* dir, size_t size) {
    const char* slash = strrchr(file, '/');
    size_t length = slash ? (size_t)(slash - file) + 1 : 0;
    if (length >= size) length = 0;
    memcpy(dir, file, length);
    dir[length] = '\0';
}

// The `log` value as written ("" when there is none) and the `sysop` value.
struct ControlValues {
    char path[kPathCapacity];
    char sysop[kNameCapacity];
};

void take_log_line(char* line, int, void* context) {
    ControlValues* values = static_cast<ControlValues*>(context);
    char word[kControlWordCapacity];
    int keyword = control_keyword_of(line, word, sizeof word);
    if (keyword == kControlLog) {
        control_line_word(line, 2, values->path, sizeof values->path);
    } else if (keyword == kControlSysop) {
        control_sysop_value(line, values->sysop, sizeof values->sysop);
    }
}

// Appends `text` to the line with control characters shown as '?' and, for code page 437
// text, every byte from 0x80 up as its UTF-8 form; cut to the room left, before a character
// that would not fit whole.
void add_field(char* out, size_t* used, size_t size, const char* text, bool cp437) {
    if (text == nullptr || *text == '\0') text = "-";
    for (; *text != '\0'; text++) {
        uint8_t c = (uint8_t)*text;
        uint8_t bytes[kUtf8MaxBytes];
        size_t length = 1;
        bytes[0] = (c < 0x20 || c == 0x7F) ? '?' : c;
        if (cp437 && c >= 0x80) length = cp437_to_utf8(c, bytes);
        if (*used + length >= size) break;
        memcpy(out + *used, bytes, length);
        *used += length;
    }
    out[*used] = '\0';
}

void add_text(char* out, size_t* used, size_t size, const char* text) {
    size_t length = strlen(text);
    if (*used + length >= size) length = size - 1 - *used;
    memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
}

size_t format_line(const SysopLogLine& line, const char* sysop, char* out, size_t size) {
    time_t now = clock_now();
    struct tm t;
    size_t used = 0;
    if (localtime_r(&now, &t) != nullptr) used = strftime(out, size, "%Y-%m-%d %H:%M:%S", &t);
    out[used] = '\0';
    char node[32];
    if (line.node >= 0) {
        snprintf(node, sizeof node, " | node %d | ", line.node);
    } else {
        snprintf(node, sizeof node, " | - | ");
    }
    add_text(out, &used, size - 1, node);
    add_field(out, &used, size - 1, line.caller ? line.caller : sysop, true);
    add_text(out, &used, size - 1, " | ");
    add_field(out, &used, size - 1, line.action, false);
    add_text(out, &used, size - 1, " | ");
    add_field(out, &used, size - 1, line.key, false);
    add_text(out, &used, size - 1, " | ");
    add_field(out, &used, size - 1, line.detail, line.detail_is_cp437 != 0);
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

// The log opened for appending, or -1 with one line on standard error.  It is looked at before
// the open and again through the descriptor, since the name may change between the two; the
// open neither waits (a FIFO without a reader) nor follows a link.
int open_log(const char* index_file_name, const char* path) {
    const char* refusal = sysop_path_refusal(path, index_file_name);
    int fd = -1;
    if (refusal == nullptr) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                  kLogFileMode);
        if (fd < 0 && errno == ELOOP) refusal = "is a symbolic link";
        if (fd < 0 && errno == ENXIO) refusal = "is a FIFO";
    }
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        refusal = "is no regular file";
    }
    if (fd >= 0) return fd;
    if (refusal != nullptr) {
        fprintf(stderr, "The sysop's log %s %s: nothing was written to it.\n", path, refusal);
    } else {
        fprintf(stderr, "The sysop's log %s cannot be opened: %s.\n", path, strerror(errno));
    }
    return -1;
}

}  // namespace

SysopLog sysop_log_of_board(const std::string& index_file_name) {
    SysopLog log;
    log.index_file_name = index_file_name;
    char dir[kPathCapacity];
    directory_of(index_file_name.c_str(), dir, sizeof dir);
    char control_file[kPathCapacity];
    if (snprintf(control_file, sizeof control_file, "%s%s", dir, kControlFileName) >=
        (int)sizeof control_file) {
        return log;
    }
    ControlValues values;
    values.path[0] = '\0';
    values.sysop[0] = '\0';
    visit_control_lines(control_file, kDoorControlLineChars, take_log_line, &values);
    log.sysop = values.sysop;
    if (values.path[0] == '\0') return log;
    char path[kPathCapacity];
    const char* base = values.path[0] == '/' ? "" : dir;
    if (snprintf(path, sizeof path, "%s%s", base, values.path) < (int)sizeof path) log.path = path;
    return log;
}

int sysop_log(const SysopLog& log, const SysopLogLine& line) {
    if (log.path.empty()) return 0;
    char text[kSysopLogLineMax + 1];
    size_t length = format_line(line, log.sysop.c_str(), text, sizeof text);
    const char* path = log.path.c_str();
    int fd = open_log(log.index_file_name.c_str(), path);
    if (fd < 0) return -1;
    ssize_t put;
    do {
        put = write(fd, text, length);
    } while (put < 0 && errno == EINTR);
    int closed = close(fd);
    if (put == (ssize_t)length && closed == 0) return 1;
    fprintf(stderr, "The sysop's log %s could not be written: %s.\n", path,
            strerror(put < 0 ? errno : EIO));
    return -1;
}

int sysop_log_counts(const SysopLog& log, const char* action, const char* format, ...) {
    char counts[kSysopLogLineMax];
    va_list args;
    va_start(args, format);
    vsnprintf(counts, sizeof counts, format, args);
    va_end(args);
    return sysop_log(log, {-1, nullptr, action, nullptr, counts, 0});
}

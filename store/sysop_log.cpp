// The sysop's log (store/sysop_log.h): finding it through kov.ctl, formatting one line whole
// and appending it in one write.
//
// kov.ctl is read here with the rules of the programs' own reader (text mode: CR LF is a line
// end and 0x1A ends the file; ';' starts a remark; keywords in any case; a later line wins),
// but only for the two keywords the log needs, so that every program, the utilities that
// read no kov.ctl of their own included, finds the same log.
#include "store/sysop_log.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"

namespace {

constexpr size_t kPathCapacity = 4096;
constexpr size_t kLineCapacity = 4096;
constexpr size_t kNameCapacity = 80;
constexpr char kControlFileName[] = "kov.ctl";
constexpr int kEndOfFileMark = 0x1A;
constexpr int kLogFileMode = 0644;

struct LogSettings {
    char path[kPathCapacity];   // the `log` value as written, "" when there is none
    char sysop[kNameCapacity];  // the `sysop` value
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The directory part of a file name, with its '/', or "".
void directory_of(const char* file, char* dir, size_t size) {
    const char* slash = strrchr(file, '/');
    size_t length = slash ? (size_t)(slash - file) + 1 : 0;
    if (length >= size) length = 0;
    memcpy(dir, file, length);
    dir[length] = '\0';
}

// Reads one line without its line end; false at the end of the file.
bool read_line(FILE* f, char* line, size_t size) {
    size_t n = 0;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF && c != kEndOfFileMark) {
        any = true;
        if (c == '\n') break;
        if (n + 1 < size) line[n++] = (char)c;
    }
    if (n > 0 && line[n - 1] == '\r') n--;
    line[n] = '\0';
    return any;
}

// The keyword of a line matched without regard to case; `rest` is what follows its blanks.
bool line_has_keyword(const char* line, const char* keyword, const char** rest) {
    while (is_blank(*line)) line++;
    size_t length = strlen(keyword);
    if (strncasecmp(line, keyword, length) != 0) return false;
    const char* after = line + length;
    if (*after != '\0' && !is_blank(*after)) return false;
    while (is_blank(*after)) after++;
    *rest = after;
    return true;
}

void copy_word(const char* text, char* out, size_t size) {
    size_t n = 0;
    while (text[n] != '\0' && !is_blank(text[n]) && n + 1 < size) {
        out[n] = text[n];
        n++;
    }
    out[n] = '\0';
}

void read_settings(const char* control_file, LogSettings* settings) {
    settings->path[0] = '\0';
    settings->sysop[0] = '\0';
    FILE* f = fopen(control_file, "rb");
    if (!f) return;
    char line[kLineCapacity];
    while (read_line(f, line, sizeof line)) {
        if (line[0] == ';') continue;
        const char* rest;
        if (line_has_keyword(line, "log", &rest)) {
            copy_word(rest, settings->path, sizeof settings->path);
        } else if (line_has_keyword(line, "sysop", &rest)) {
            snprintf(settings->sysop, sizeof settings->sysop, "%s", rest);
        }
    }
    fclose(f);
}

// Appends `text` to the line with control characters shown as '?', cut to the room left.
void add_field(char* out, size_t* used, size_t size, const char* text) {
    if (text == nullptr || *text == '\0') text = "-";
    for (; *text != '\0' && *used + 1 < size; text++) {
        unsigned char c = (unsigned char)*text;
        out[(*used)++] = (c < 0x20 || c == 0x7F) ? '?' : (char)c;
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
    add_field(out, &used, size - 1, line.caller ? line.caller : sysop);
    add_text(out, &used, size - 1, " | ");
    add_field(out, &used, size - 1, line.action);
    add_text(out, &used, size - 1, " | ");
    add_field(out, &used, size - 1, line.key);
    add_text(out, &used, size - 1, " | ");
    add_field(out, &used, size - 1, line.detail);
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

int find_log(const char* board_file, char* path, size_t path_size, LogSettings* settings) {
    char dir[kPathCapacity];
    directory_of(board_file, dir, sizeof dir);
    char control_file[kPathCapacity];
    if (snprintf(control_file, sizeof control_file, "%s%s", dir, kControlFileName) >=
        (int)sizeof control_file) {
        return 0;
    }
    read_settings(control_file, settings);
    if (settings->path[0] == '\0') return 0;
    const char* base = settings->path[0] == '/' ? "" : dir;
    return snprintf(path, path_size, "%s%s", base, settings->path) < (int)path_size;
}

}  // namespace

int sysop_log(const char* board_file, const SysopLogLine& line) {
    LogSettings settings;
    char path[kPathCapacity];
    if (!find_log(board_file, path, sizeof path, &settings)) return 0;
    char text[kSysopLogLineMax + 1];
    size_t length = format_line(line, settings.sysop, text, sizeof text);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return -1;
    ssize_t put;
    do {
        put = write(fd, text, length);
    } while (put < 0 && errno == EINTR);
    int closed = close(fd);
    return put == (ssize_t)length && closed == 0 ? 1 : -1;
}

int sysop_log_counts(const char* board_file, const char* action, const char* format, ...) {
    char counts[kSysopLogLineMax];
    va_list args;
    va_start(args, format);
    vsnprintf(counts, sizeof counts, format, args);
    va_end(args);
    return sysop_log(board_file, {-1, nullptr, action, nullptr, counts});
}

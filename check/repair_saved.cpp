// Saving the records a salvage leaves without an entry (check/repair_saved.h).
//
// Invariants: the file is one this run made new, never one that was there; it is either whole
// and durable (file synced, then its directory) or removed again; the data file is only read.
#include "check/repair_saved.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/bulletin.h"
#include "store/durable.h"
#include "store/lock.h"

namespace {

constexpr char kImportSeparator[] = "\\\\\\";  // three backslashes start a bulletin
constexpr char kImportComment = ';';
constexpr char kImportEndMark = 0x1A;
constexpr char kEndMarkStandIn = '?';
constexpr int kPathCapacity = 4096;
constexpr int kLineChunk = 4096;           // a line longer than this is read in parts
constexpr size_t kWriteBlock = 64 * 1024;  // bytes gathered before each write
constexpr char kIndexSuffix[] = ".idx";

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The database's prefix, as kov_addp -D takes it: the index's base name without ".idx".
std::string prefix_of(const char* index_path) {
    std::string name = base_name(index_path);
    size_t n = sizeof kIndexSuffix - 1;
    if (name.size() > n && strncasecmp(name.c_str() + name.size() - n, kIndexSuffix, n) == 0)
        name.resize(name.size() - n);
    return name;
}

struct Out {
    int fd;
    std::string pending;
    bool ok;
};

void flush(Out* out) {
    size_t done = 0;
    while (out->ok && done < out->pending.size()) {
        ssize_t n = write(out->fd, out->pending.data() + done, out->pending.size() - done);
        if (n < 0 && errno == EINTR) continue;
        out->ok = n > 0;
        if (out->ok) done += (size_t)n;
    }
    out->pending.clear();
}

void put(Out* out, const std::string& text) {
    out->pending += text;
    if (out->pending.size() >= kWriteBlock) flush(out);
}

// A text line as the import reads it back: no byte that would end the import file.
std::string importable(std::string text) {
    for (char& c : text) {
        if (c == kImportEndMark) c = kEndMarkStandIn;
    }
    return text;
}

// A header field, which goes on a line of its own: no byte that would end that line either.
std::string importable_field(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = kEndMarkStandIn;
    }
    return importable(text);
}

bool starts_as_marker(const std::string& line) {
    return (!line.empty() && line[0] == kImportComment) ||
           line.compare(0, sizeof kImportSeparator - 1, kImportSeparator) == 0;
}

// One record: the separator with its title, a comment with its author and place, its lines.
// False when it cannot be read whole after all.
bool put_record(Out* out, BulletinReader* data, int64_t offset, bool last) {
    BulletinHeader h;
    if (offset > INT32_MAX || bulletin_reader_header(data, (int32_t)offset, &h) != 1) return false;
    char title[kBulletinTitleSize + 1];
    char author[kBulletinAuthorSize + 1];
    bulletin_get_title(&h, title, (int)sizeof title);
    bulletin_get_author(&h, author, (int)sizeof author);
    put(out, std::string(kImportSeparator) + importable_field(title) + "\n");
    put(out, std::string("; by ") + importable_field(author) + ", at offset " +
                 std::to_string(offset) + " of the data file\n");
    for (int i = 0; i < h.line_count; i++) {
        std::string line;
        char chunk[kLineChunk];
        int n;
        while ((n = bulletin_reader_line(data, chunk, (int)sizeof chunk)) > 0) {
            line.append(chunk, (size_t)n);
            if (line.back() == '\n') break;
        }
        if (line.empty() || line.back() != '\n') return false;
        line.pop_back();
        line = importable(line);
        put(out, (starts_as_marker(line) ? " " : "") + line + "\n");
    }
    // The import stores its last bulletin only when it has a line.
    if (last && h.line_count == 0) put(out, "\n");
    return true;
}

void put_opening(Out* out, const char* index_path, const std::string& name, size_t count) {
    std::string prefix = prefix_of(index_path);
    put(out, "; " + std::to_string(count) + " bulletins of " + prefix +
                 " that no index entry reached after a repair, in data file order.\n");
    put(out, "; Delete those you do not want back, then: kov_addp -D" + prefix + " -I" +
                 base_name(name) + " -Ccp437\n");
    put(out,
        "; They come back dated when imported.  A text line that began with ';' or three "
        "backslashes has a space put before it, and a 0x1A byte is '?'.\n");
}

// Opens the first free name; -1 when none is, or it cannot be made.
int create_free(const std::vector<std::string>& names, std::string* name) {
    for (const std::string& n : names) {
        int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *name = n;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

std::vector<std::string> saved_records_names(const char* index_path) {
    std::vector<std::string> names;
    for (int i = 0; i < kSavedRecordsMaxNumbers; i++) {
        std::string suffix = std::string(kSavedRecordsSuffix) + (i ? "." + std::to_string(i) : "") +
                             kSavedRecordsExtension;
        char path[kPathCapacity];
        if (db_sibling_path(index_path, suffix.c_str(), path, sizeof path) != 1) break;
        names.push_back(path);
    }
    return names;
}

int save_records(const char* index_path, BulletinReader* data, const std::vector<int64_t>& offsets,
                 std::string* name, std::string* error) {
    Out out{create_free(saved_records_names(index_path), name), std::string(), true};
    if (out.fd < 0) {
        *error = "no new file can be made for the bulletins no entry reaches";
        return 0;
    }
    put_opening(&out, index_path, *name, offsets.size());
    for (size_t i = 0; i < offsets.size() && out.ok; i++) {
        out.ok = put_record(&out, data, offsets[i], i + 1 == offsets.size());
    }
    flush(&out);
    out.ok = out.ok && data->read_error == 0 && fsync(out.fd) == 0;
    out.ok = close(out.fd) == 0 && out.ok;
    if (!out.ok || sync_directory_of(*name) != 1) {
        unlink(name->c_str());
        *error = "cannot write " + *name + ", the copy of the bulletins no entry reaches";
        return 0;
    }
    return 1;
}

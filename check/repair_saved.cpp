// Saving the records a salvage leaves without an entry (check/repair_saved.h).
//
// Invariants: the work file is one this run made new, never one that was there; a file under a
// saved-records name is whole and durable (written and synced before its move, the directory
// synced after); no file is ever written over; the data file is only read.
#include "check/repair_saved.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/path_capacity.h"
#include "store/bulletin.h"
#include "store/durable.h"
#include "store/lock.h"

namespace {

constexpr char kImportSeparator[] = "\\\\\\";  // three backslashes start a bulletin
constexpr char kImportComment = ';';
constexpr char kImportEndMark = 0x1A;
constexpr char kEndMarkStandIn = '?';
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
    if (offset > INT32_MAX || !bulletin_reader_header(data, (int32_t)offset, &h).ok()) return false;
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

// Names no file, so that two repairs of the same damage write the same bytes.
void put_opening(Out* out, const char* index_path, size_t count) {
    std::string prefix = prefix_of(index_path);
    put(out, "; " + std::to_string(count) + " bulletins of " + prefix +
                 " that no index entry reached after a repair, in data file order.\n");
    put(out, "; Delete those you do not want back, then: kov_addp -D" + prefix +
                 " -I<this file> -Ccp437\n");
    put(out,
        "; They come back dated when imported.  A text line that began with ';' or three "
        "backslashes has a space put before it, and a 0x1A byte is '?'.\n");
}

// The work file under the first free name; false when none is, or it cannot be moved.
bool move_to_free_name(const char* index_path, const std::string& work, std::string* name) {
    for (const std::string& n : saved_records_names(index_path)) {
        StoreStatus moved = move_no_replace(work.c_str(), n.c_str());
        if (moved.ok()) {
            *name = n;
            return true;
        }
        if (moved.error != EEXIST) return false;
    }
    return false;
}

// The records, written whole and synced under the work name.
bool write_work_file(const char* index_path, BulletinReader* data,
                     const std::vector<int64_t>& offsets, const std::string& work) {
    int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    Out out{fd, std::string(), true};
    put_opening(&out, index_path, offsets.size());
    for (size_t i = 0; i < offsets.size() && out.ok; i++) {
        out.ok = put_record(&out, data, offsets[i], i + 1 == offsets.size());
    }
    flush(&out);
    out.ok = out.ok && data->read_error == 0 && fsync(fd) == 0;
    return close(fd) == 0 && out.ok;
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::vector<uint8_t> x, y;
    return read_whole_file(a.c_str(), &x).ok() && read_whole_file(b.c_str(), &y).ok() && x == y;
}

// A repair cut short after it saved the records leaves their file; the next repair of the
// same damage writes the same bytes, and one file of them is enough: an earlier one that holds
// exactly the work file's bytes (made durable again, as its repair may have died before its
// sync) is taken instead.  An earlier file the sysop has edited differs, and both stay.
bool earlier_copy(const char* index_path, const std::string& work, std::string* name) {
    for (const std::string& earlier : saved_records_names(index_path)) {
        if (same_bytes(earlier, work) && sync_file_named(earlier).ok()) {
            *name = earlier;
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> saved_records_names(const char* index_path) {
    std::vector<std::string> names;
    for (int i = 0; i < kSavedRecordsMaxNumbers; i++) {
        std::string suffix = std::string(kSavedRecordsSuffix) + (i ? "." + std::to_string(i) : "") +
                             kSavedRecordsExtension;
        char path[kPathCapacity];
        if (!db_sibling_path(index_path, suffix.c_str(), path, sizeof path)) break;
        names.push_back(path);
    }
    return names;
}

std::string saved_records_work_name(const char* index_path) {
    char path[kPathCapacity];
    std::string suffix = std::string(kSavedRecordsSuffix) + kSavedRecordsWorkSuffix;
    if (!db_sibling_path(index_path, suffix.c_str(), path, sizeof path)) return "";
    return path;
}

int save_records(const char* index_path, BulletinReader* data, const std::vector<int64_t>& offsets,
                 std::string* name, std::string* error) {
    std::string work = saved_records_work_name(index_path);
    bool ok = !work.empty() && write_work_file(index_path, data, offsets, work);
    bool taken = ok && earlier_copy(index_path, work, name);
    if (taken) ok = unlink(work.c_str()) == 0;
    if (ok && !taken) ok = move_to_free_name(index_path, work, name);
    if (!ok || !sync_directory_of(work).ok()) {
        unlink(work.c_str());
        *error = "cannot save the bulletins no entry reaches to a new file beside " +
                 std::string(index_path);
        return 0;
    }
    return 1;
}

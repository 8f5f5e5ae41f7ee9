// The last-caller record: its bytes, its file name, and where it goes.
// The door only reads the record; writing it is the host's job, from the layout
// the door decodes (base/lastuser.h), and kov.ctl is read with the door's own
// reader so both find the same directory.
#include "host/caller_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/control_file.h"
#include "base/lastuser.h"
#include "base/little_endian.h"

namespace {

constexpr int kFileNameSize = 32;

// Where the control-file handler leaves the lastuser_path it finds; the
// shared reader's handler takes no context of its own.
std::string* found_record_dir = nullptr;

void take_lastuser_path(char* line) {
    char word[kControlWordCapacity];
    if (control_line_keyword(line, word, sizeof word) != kControlLastuserPath) return;
    // The door keeps the whole word, so it is not cut here either.
    char dir[kDoorControlLineChars + 1];
    control_line_word(line, 2, dir, sizeof dir);
    *found_record_dir = dir;
}

}  // namespace

void encode_caller_record(const CallerRecord& rec, uint8_t out[kLastuserRecordSize]) {
    memset(out, 0, kLastuserRecordSize);
    size_t name_len = rec.name.size();
    if (name_len > static_cast<size_t>(kLastuserNameMax)) name_len = kLastuserNameMax;
    memcpy(out + kLastuserNameOffset, rec.name.data(), name_len);
    put_le16u(out + kLastuserMinutesOffset, static_cast<uint16_t>(rec.minutes));
    put_le16u(out + kLastuserFlagsOffset, rec.colour ? kLastuserColourFlag : 0);
    out[kLastuserScreenOffset] = static_cast<uint8_t>(rec.screen_lines);
}

std::string caller_record_file_name(int node) {
    char name[kFileNameSize];
    lastuser_base_name(node, name, sizeof name);
    return name;
}

std::string join_record_dir(const std::string& dir, const std::string& file_name) {
    if (dir.empty()) return file_name;
    char last = dir.back();
    if (last == '/' || last == '\\') return dir + file_name;
    return dir + "/" + file_name;
}

int read_record_dir(const std::string& control_file, std::string* dir) {
    FILE* probe = fopen(control_file.c_str(), "rb");
    if (!probe) return 0;
    fclose(probe);
    dir->clear();
    found_record_dir = dir;
    read_control_lines(control_file.c_str(), kDoorControlLineChars, take_lastuser_path);
    found_record_dir = nullptr;
    return 1;
}

int write_caller_record(const std::string& path, const CallerRecord& rec) {
    uint8_t bytes[kLastuserRecordSize];
    encode_caller_record(rec, bytes);
    std::string temp = path + ".new";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f) return 0;
    bool written = fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
    if (fclose(f) != 0) written = false;
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return 0;
    }
    return 1;
}

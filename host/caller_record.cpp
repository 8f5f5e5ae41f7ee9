// The last-caller record: its bytes, its file name, and where it goes.
// The door only reads the record; writing it is the host's job, so the layout
// here must match what the door decodes, byte for byte.
#include "host/caller_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kControlKeyword[] = "lastuser_path";
constexpr int kCtrlZ = 0x1A;
constexpr int kFileNameSize = 32;

void put_u16_le(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// One line of a control file read in text mode: CR LF counts as LF and a
// Ctrl-Z ends the file. Returns 0 at the end of the file.
int read_text_line(FILE* f, std::string* line) {
    line->clear();
    int c = fgetc(f);
    if (c == EOF || c == kCtrlZ) return 0;
    while (c != EOF && c != kCtrlZ && c != '\n') {
        line->push_back(static_cast<char>(c));
        c = fgetc(f);
    }
    if (c == kCtrlZ) ungetc(c, f);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return 1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next blank-separated word of line from *pos on.
std::string next_word(const std::string& line, size_t* pos) {
    size_t i = *pos;
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    *pos = i;
    return line.substr(start, i - start);
}

bool same_keyword(const std::string& word, const char* keyword) {
    if (word.size() != strlen(keyword)) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != keyword[i]) return false;
    }
    return true;
}

}  // namespace

void encode_caller_record(const CallerRecord& rec, uint8_t out[kRecordSize]) {
    memset(out, 0, kRecordSize);
    size_t name_len = rec.name.size();
    if (name_len > static_cast<size_t>(kRecordNameMax)) name_len = kRecordNameMax;
    memcpy(out + kRecordNameOffset, rec.name.data(), name_len);
    put_u16_le(out + kRecordMinutesOffset, static_cast<uint16_t>(rec.minutes));
    put_u16_le(out + kRecordFlagsOffset, rec.colour ? kRecordColourFlag : 0);
    out[kRecordScreenOffset] = static_cast<uint8_t>(rec.screen_lines);
}

std::string caller_record_file_name(int node) {
    if (node == 0) return "lastuser.bbs";
    char name[kFileNameSize];
    snprintf(name, sizeof name, "lastus%02d.bbs", node);
    return name;
}

std::string join_record_dir(const std::string& dir, const std::string& file_name) {
    if (dir.empty()) return file_name;
    char last = dir.back();
    if (last == '/' || last == '\\') return dir + file_name;
    return dir + "/" + file_name;
}

int read_record_dir(const std::string& control_file, std::string* dir) {
    FILE* f = fopen(control_file.c_str(), "rb");
    if (!f) return 0;
    dir->clear();
    std::string line;
    while (read_text_line(f, &line)) {
        if (line.empty() || line[0] == ';') continue;
        size_t pos = 0;
        if (same_keyword(next_word(line, &pos), kControlKeyword)) *dir = next_word(line, &pos);
    }
    fclose(f);
    return 1;
}

int write_caller_record(const std::string& path, const CallerRecord& rec) {
    uint8_t bytes[kRecordSize];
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

// The tests' own reading of where a data file record ends, written from the record layout
// and sharing no code with the store, the check or the repair it is held against: the
// header's 118 bytes, then as many lines as its little-endian signed count says, each up to
// and including its line feed.
#pragma once

#include <cstdint>
#include <string>

namespace kovtest {

constexpr int64_t kOracleHeaderSize = 118;

// The header's line count at `offset`, which must lie inside `data` with its header.
inline int oracle_line_count(const std::string& data, int64_t offset) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return static_cast<int16_t>(h[0] | (h[1] << 8));
}

// The bytes of the record at `offset` when its header and all its line feeds lie inside the
// file (a negative count is a header alone), with *whole true; else "" with *whole false.
inline std::string record_bytes(const std::string& data, int64_t offset, bool* whole = nullptr) {
    bool ignored;
    if (!whole) whole = &ignored;
    *whole = false;
    if (offset < 0 || offset + kOracleHeaderSize > static_cast<int64_t>(data.size())) return "";
    int count = oracle_line_count(data, offset);
    size_t end = static_cast<size_t>(offset + kOracleHeaderSize);
    for (int i = 0; i < count; i++) {
        size_t lf = data.find('\n', end);
        if (lf == std::string::npos) return "";
        end = lf + 1;
    }
    *whole = true;
    return data.substr(static_cast<size_t>(offset), end - static_cast<size_t>(offset));
}

}  // namespace kovtest

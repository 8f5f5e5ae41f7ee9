// Shared helpers of the kov_addp tests: the records a run must leave in the data file, the
// entries it must leave in the index, and a run of the real program under a pinned clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/check.h"
#include "store/index.h"
#include "tests/support/harness.h"

namespace importtest {

constexpr long long kClock = 1700000000;  // the pinned clock of every run
constexpr int kBulletinHeaderBytes = 118;
constexpr int kTitleField = 75;
constexpr int kAuthorField = 41;

struct Bulletin {
    std::string title;
    std::vector<std::string> lines;
};

struct Entry {
    std::string key;
    int32_t offset;
    bool operator==(const Entry &o) const { return key == o.key && offset == o.offset; }
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << "{" << e.key << ", " << e.offset << "}";
}

// A text field as writers fill it: cut to the width, the rest NUL.
inline std::string field(const std::string &text, size_t width) {
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    return f;
}

inline std::string record_bytes(const Bulletin &b, const std::string &author) {
    const uint16_t count = static_cast<uint16_t>(b.lines.size());
    std::string r;
    r += static_cast<char>(count & 0xFF);
    r += static_cast<char>(count >> 8);
    r += field(b.title, kTitleField);
    r += field(author, kAuthorField);
    for (const std::string &line : b.lines) r += line + "\n";
    return r;
}

// The data file after appending `bulletins` to `before`, and the entries they get, keyed
// first_key, first_key + 1, ...
inline std::string data_bytes(const std::vector<Bulletin> &bulletins, const std::string &author,
                              const std::string &before = "") {
    std::string d = before;
    for (const Bulletin &b : bulletins) d += record_bytes(b, author);
    return d;
}

inline std::vector<Entry> entries_for(const std::vector<Bulletin> &bulletins,
                                      const std::string &author, long long first_key,
                                      size_t start_offset = 0) {
    std::vector<Entry> e;
    size_t offset = start_offset;
    long long key = first_key;
    for (const Bulletin &b : bulletins) {
        e.push_back({std::to_string(key++), static_cast<int32_t>(offset)});
        offset += record_bytes(b, author).size();
    }
    return e;
}

// Every entry of the index in key order, read through the store.
inline std::vector<Entry> index_entries(const std::string &path) {
    std::vector<Entry> all;
    IndexFile ix;
    EXPECT_TRUE(index_open(path.c_str(), &ix, 0).ok());
    IndexEntry e;
    while (index_next(&e, &ix).ok()) all.push_back({e.key, e.data_offset});
    EXPECT_TRUE(index_close(&ix).ok());
    return all;
}

// The structural check with the data file: every entry points at a whole record.
inline void expect_sound_index(const std::string &index_path, const std::string &data_path) {
    IndexCheckReport report;
    const int ok = index_check(index_path.c_str(), data_path.c_str(), 0, &report);
    std::string faults;
    for (int i = 0; i < report.fault_count && i < kCheckMaxFaults; ++i) {
        faults += std::string(report.faults[i]) + "\n";
    }
    EXPECT_EQ(ok, 1) << faults;
}

inline const char *banner() {
    return "KOV_ADD v0.05a.OS/2 - KOV Import Utility";
}

inline std::string usage_screen(const std::string &message) {
    return std::string(banner()) + "\n\nError: " + message +
           "\n\n"
           "Usage: KOV_ADDP -Dfilename -Ifilename\n\n"
           "      -d ,where filename is the prefix for the bulletin\n"
           "          database, if not given it defaults to 'KOV'.\n"
           "      -i ,import text from filename into the KOV bulletin database.\n"
           "      -c ,the character set of the import file: -Cutf8 or -Ccp437.  By\n"
           "          default a file that is UTF-8 is read as UTF-8.\n"
           "      -h ,--help shows this screen; --version the version.\n";
}

// What a run prints up to the first "Adding".
inline std::string run_opening(const std::string &input, const std::string &prefix) {
    return "\n" + std::string(banner()) + "\n\nImporting bulletins from text file '" + input +
           "'\ninto KOV style database '" + prefix + "'\n\n";
}

inline std::string run_output(const std::string &input, const std::string &prefix,
                              const std::vector<std::string> &titles) {
    std::string out = run_opening(input, prefix);
    for (const std::string &t : titles) out += "Adding '" + t + "'\n";
    return out + "done!\n\n";
}

inline kovtest::Result run_addp(const kovtest::TestDir &dir, const std::vector<std::string> &args,
                                long long clock = kClock, const std::string &cwd = "") {
    kovtest::RunOptions opt;
    opt.args = args;
    opt.fake_time = clock;
    opt.clock_speed = 0;
    opt.cwd = cwd;
    return kovtest::run(dir.program("kov_addp"), opt, 120000);
}

}  // namespace importtest

// Boards and calls for the titles list and the search, end to end through the real door on a
// socketpair: a board whose kov.ctl has the `titles` line, a caller at its menu, and the
// reading of what the list showed.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "store/index.h"
#include "store/lock.h"
#include "tests/reader_support.h"

namespace readertest {

constexpr char kListMore[] = "Number and [ENTER] to read, [ENTER] for more, [Q]uit: ";
constexpr char kListEnd[] = "End of the list.  Number and [ENTER] to read, [Q]uit: ";
constexpr char kMenuSelect[] = "Select: ";

struct TitlesBoard : Board {
    explicit TitlesBoard(const std::string& extra_lines = "") {
        write_control("sysop Sys Op\ntitles\n" + extra_lines);
    }
};

// A caller at the menu of a board; `screen_lines` sets the list's pages (lines - 1 a page).
inline bool call_to_menu(Board& board, Proc& p, const std::string& name = "Jane Caller",
                         int screen_lines = 25) {
    Caller c;
    c.name = name;
    c.screen_lines = screen_lines;
    if (!board.start_remote(p, c)) return false;
    return p.wait_line(kMenuSelect, kWaitMs);
}

// Sends keys and waits until `text` shows after what was on the line before.
inline bool keys_until(Proc& p, const std::string& keys, const std::string& text) {
    size_t from = p.line.size();
    p.send(keys);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (p.line.find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        p.pump(50);
    }
    return true;
}

// The list lines on the line from `from`: number and title number, in the order shown.
struct ListedLine {
    int number;
    bool marked;
    int bulletin;
    bool operator==(const ListedLine& o) const {
        return number == o.number && marked == o.marked && bulletin == o.bulletin;
    }
};

inline std::vector<ListedLine> listed_lines(const std::string& bytes) {
    std::vector<ListedLine> lines;
    std::regex line(
        " *([0-9]+)([ *]) [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4}  .{18}  Bulletin-([0-9]+)");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), line);
         it != std::sregex_iterator(); ++it) {
        lines.push_back({std::stoi((*it)[1]), (*it)[2] == "*", std::stoi((*it)[3])});
    }
    return lines;
}

// Every screen line of the bytes (split at CR LF, erase sequences dropped) is at most 79
// columns, counting a UTF-8 character as one.
inline size_t widest_line(const std::string& bytes) {
    size_t widest = 0, column = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = (unsigned char)bytes[i];
        if (c == '\033') {
            while (i < bytes.size() && !isalpha((unsigned char)bytes[i])) i++;
            continue;
        }
        if (c == '\r' || c == '\n') {
            column = 0;
        } else if (c == 8) {
            if (column > 0) column--;
        } else if ((c & 0xC0) != 0x80) {
            column++;
            if (column > widest) widest = column;
        }
    }
    return widest;
}

// Deletes the entries of these bulletins as another node's change: under the lock.
inline void delete_as_another_node(Board& board, const std::vector<int>& numbers) {
    DbLock lock;
    std::string index = board.dir.file("KOV.idx");
    ASSERT_TRUE(db_lock_begin_write(&lock, index.c_str(), nullptr).ok());
    IndexFile ix;
    EXPECT_TRUE(index_open(index.c_str(), &ix, 0).ok());
    for (int n : numbers) {
        IndexEntry e;
        index_entry_set(&e, numbered(n).key.c_str(), 0);
        ASSERT_TRUE(index_delete(&e, &ix).ok()) << n;
    }
    EXPECT_TRUE(index_close(&ix).ok());
    db_lock_close(&lock);
}

}  // namespace readertest

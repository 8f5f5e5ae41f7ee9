// The import file's block reader against the format's rules, with every edge of the text
// format put at the seam between two blocks (and a byte either side of it): CR LF split by
// the seam, a lone CR, the 0x1A end mark, 0xFF, a line longer than the reader keeps (the conversion
// cuts it to 79 characters later), a last line without a newline, and zero bytes (the line is
// a string: it ends at the first, and the length the reader gives is the string's), and bytes
// from 0x80 up, which the reader must report for the string it gives and no further (not past
// a zero byte, nor past the bytes it keeps).  The rules are spelt out once here, a character at
// a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "import/import.h"
#include "tests/support/harness.h"

namespace {

// The lines a text-mode reading of `bytes` gives, by the format's rules.
std::vector<std::string> lines_by_the_rules(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    bool in_line = false;
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1A) break;
        in_line = true;
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            i++;
            c = '\n';
        }
        if (c == '\n') {
            lines.push_back(line.c_str());
            line.clear();
            in_line = false;
        } else if (line.size() < static_cast<size_t>(kImportLineReadBytes)) {
            line += static_cast<char>(c);
        }
    }
    if (in_line) lines.push_back(line.c_str());
    return lines;
}

bool has_high_byte(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

std::vector<std::string> lines_read(const std::string& path) {
    import_state.input.file = std::fopen(path.c_str(), "rb");
    import_state.input.ended = 0;
    import_state.input.block_at = import_state.input.block_end = 0;
    std::vector<std::string> lines;
    while (read_import_line() == 1) {
        lines.push_back(import_state.line);
        EXPECT_EQ(import_state.line_length, (int)lines.back().size()) << lines.back();
        EXPECT_EQ(import_state.line_high != 0, has_high_byte(lines.back())) << lines.back();
    }
    std::fclose(import_state.input.file);
    import_state.input.file = nullptr;
    return lines;
}

TEST(ImportReader, FormatEdgesAtTheSeamBetweenBlocks) {
    struct Case {
        const char* name;
        std::string edge;  // put so that its middle byte falls at the seam
    } cases[] = {
        {"CR LF", "ab\r\ncd\n"},
        {"lone CR", "ab\rcd\n"},
        {"CR at the end of the file", "ab\r"},
        {"CR before CR LF", "a\r\r\nb\n"},
        {"end mark",
         "ab\x1A"
         "cd\n"},
        {"end mark after CR",
         "ab\r\x1A"
         "cd\n"},
        {"0xFF",
         "a\xff\xff"
         "b\n"},
        {"a long line", std::string(200, 'x') + "\n"},
        {"a long line ending in CR LF", std::string(100, 'y') + "\r\n"},
        {"the last line without a newline", "last"},
        {"an empty line", "\n\n"},
        {"zero bytes", std::string("a\0b\0\0c\n", 7)},
        {"a zero byte first", std::string("\0abc\r\n", 7)},
        {"a zero byte after CR", std::string("ab\r\0cd\n", 7)},
        {"a UTF-8 sequence",
         "ab\xc3\xa9"
         "cd\n"},
        {"high bytes after a zero byte", std::string("ab\0\xe9\xe9\n", 6)},
        {"a high byte past the bytes kept", std::string(kImportLineReadBytes, 'k') + "\xe9\n"},
    };
    kovtest::TestDir dir;
    for (const Case& c : cases) {
        for (int shift = -3; shift <= 3; shift++) {
            SCOPED_TRACE(std::string(c.name) + ", shift " + std::to_string(shift));
            // Short lines fill the first block up to where the edge starts.
            std::string bytes;
            size_t edge_start = kImportBlockSize - c.edge.size() / 2 + static_cast<size_t>(shift);
            while (bytes.size() + 40 < edge_start) bytes += std::string(37, 'f') + "\r\n";
            bytes += std::string(edge_start - bytes.size() - 1, 'g') + "\n";
            bytes += c.edge;
            if (c.edge.back() == '\n') bytes += "after\n";
            dir.write("in.txt", bytes);
            ASSERT_EQ(lines_read(dir.file("in.txt")), lines_by_the_rules(bytes));
        }
    }
}

TEST(ImportReader, AFileOfSeveralBlocksAndAnEmptyFile) {
    kovtest::TestDir dir;
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * kImportBlockSize + 17; i++) {
        bytes += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'z') +
                 (i % 3 == 0   ? "\r\n"
                  : i % 3 == 1 ? "\n"
                               : "\r");
        if (i % 41 == 0) bytes += std::string(1, '\0') + "rest";
    }
    dir.write("big.txt", bytes);
    EXPECT_EQ(lines_read(dir.file("big.txt")), lines_by_the_rules(bytes));
    dir.write("empty.txt", "");
    EXPECT_TRUE(lines_read(dir.file("empty.txt")).empty());
}

}  // namespace

// kov_addp running out of memory part-way: the bulletins stored before stay complete and
// indexed, the one being collected is lost, and the files are closed on the way out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "import/import.h"
#include "tests/import_support.h"

using namespace importtest;
using kovtest::TestDir;

namespace {

long allocations_left;

void *failing_alloc(void *block, size_t size) {
    if (allocations_left-- <= 0) return nullptr;
    return std::realloc(block, size);
}

// Twenty lines of 79 characters: more than a bulletin's first block of lines holds.
std::string long_lines() {
    std::string text;
    for (int i = 0; i < 20; i++) text += std::string(79, (char)('a' + i)) + "\n";
    return text;
}

TEST(ImportMemory, OutOfMemoryKeepsTheBulletinsStoredBefore) {
    // Bulletin A's lines take one block; the run then fails on B's first line, or where B's
    // lines outgrow their first block.
    struct Case {
        long allowed;
        std::string b_lines;
    };
    for (const Case &c : {Case{1, "b1\nb2\n"}, Case{2, "b1\n" + long_lines()}}) {
        SCOPED_TRACE(c.allowed);
        TestDir dir;
        dir.write("kov.ctl", "sysop Owl\n");
        dir.write("news.txt", "\\\\\\A\na1\na2\n\\\\\\B\n" + c.b_lines);
        const std::string out = dir.file("out.txt");
        EXPECT_EXIT(
            {
                if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::exit(2);
                import_state.prefix = "KOV";
                import_state.input_file_name = dir.file("news.txt");
                import_state.data_file_name = dir.file("KOV.dat");
                import_state.index_file_name = dir.file("KOV.idx");
                import_state.control_file_name = dir.file("kov.ctl");
                read_import_control_file();
                allocations_left = c.allowed;
                import_lines_alloc_hook = failing_alloc;
                run_import();
                std::exit(0);
            },
            ::testing::ExitedWithCode(255), "");
        EXPECT_EQ(kovtest::visible(dir.read("out.txt")),
                  kovtest::visible("Importing bulletins from text file '" + dir.file("news.txt") +
                                   "'\ninto KOV style database 'KOV'\n\nAdding 'A'\n"
                                   "\r\n Out of Memory!\r\n"));
        const std::vector<Bulletin> stored = {{"A", {"a1", "a2"}}};
        EXPECT_EQ(dir.read("KOV.dat"), data_bytes(stored, "Owl"));
        const std::vector<Entry> entries = index_entries(dir.file("KOV.idx"));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].offset, 0);
        expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));
    }
}

}  // namespace

// kov_addp running out of memory part-way: the bulletins stored before stay complete and
// indexed, the one being collected is lost, and the files are closed on the way out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/line_list.h"
#include "import/import.h"
#include "tests/import_support.h"

using namespace importtest;
using kovtest::TestDir;

namespace {

long allocations_left;

void *failing_alloc(size_t size) {
    if (allocations_left-- <= 0) return nullptr;
    return std::malloc(size);
}

TEST(ImportMemory, OutOfMemoryKeepsTheBulletinsStoredBefore) {
    // Bulletin A takes four allocations (node and text of two lines); the next one fails on
    // B's first node, then on its first text.
    for (long allowed : {4L, 5L}) {
        SCOPED_TRACE(allowed);
        TestDir dir;
        dir.write("kov.ctl", "sysop Owl\n");
        dir.write("news.txt", "\\\\\\A\na1\na2\n\\\\\\B\nb1\nb2\n");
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
                allocations_left = allowed;
                line_list_alloc_hook = failing_alloc;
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

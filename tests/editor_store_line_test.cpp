// Storing a line when memory runs out: the door says so and ends with exit code 255.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/line_list.h"
#include "editor/editor.h"
#include "settings/settings.h"

namespace {

int allocations_left = 0;

void *failing_alloc(size_t size) {
    if (allocations_left-- <= 0) return nullptr;
    return malloc(size);
}

// In the dying child: the local screen goes to stderr, where the death test looks.
void store_with_allocations(int allowed) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    door_settings.local_mode = 1;
    allocations_left = allowed;
    line_list_alloc_hook = failing_alloc;
    store_line(3, "abc");
}

TEST(EditorStoreLine, NoMemoryForTheNodeOrItsTextEndsTheDoor) {
    EXPECT_EXIT(store_with_allocations(0), testing::ExitedWithCode(255), "\r\n Out of Memory!")
        << "no node could be had";
    EXPECT_EXIT(store_with_allocations(1), testing::ExitedWithCode(255), "\r\n Out of Memory!")
        << "a node but no text";
}

}  // namespace

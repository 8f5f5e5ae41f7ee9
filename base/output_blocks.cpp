// Standard output in large blocks (base/output_blocks.h).
#include "base/output_blocks.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {

constexpr size_t kOutputBlock = 1 << 16;
char output_block[kOutputBlock];

}  // namespace

void write_output_in_blocks_unless_terminal() {
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, output_block, _IOFBF, sizeof output_block);
}

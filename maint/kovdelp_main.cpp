// kovdelp: deletes old bulletins and packs the data file of a database.
// Deletion always runs before packing, whatever the order of the options,
// so one run can remove old bulletins from the index and then drop them
// from the data file.
// Standard output that is no terminal (a file, a pipe) is written in large
// blocks: a run prints a line per deleted bulletin or a mark per one packed.
// A terminal keeps its lines as they come.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "maint/maint.h"

namespace {

constexpr size_t kOutputBlock = 1 << 16;
char output_block[kOutputBlock];

}  // namespace

int main(int argc, char** argv) {
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, output_block, _IOFBF, sizeof output_block);
    parse_command_line(argc, argv);
    printf("\n%s\n\n", kMaintBanner);
    if (maint.delete_requested) delete_old_bulletins(maint.days_old);
    if (maint.pack_requested) pack_data_file();
    return kExitOk;
}

// kov_addp: imports bulletins from a plain text file into a bulletin database.
//
// Exit codes: 0 after "done!"; 255 for a usage error or lack of memory; 1 for a fatal error of
// the index or a data file that cannot be written.
// Standard output that is no terminal (a file, a pipe) is written in large blocks, as a run
// prints a line per bulletin; a terminal keeps its lines as they come.
#include <unistd.h>

#include <cstdio>

#include "import/import.h"

namespace {

constexpr size_t kOutputBlock = 1 << 16;
char output_block[kOutputBlock];

}  // namespace

int main(int argc, char **argv) {
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, output_block, _IOFBF, sizeof output_block);
    parse_command_line(argc, argv);
    read_import_control_file();
    std::printf("\n%s\n\n", kImportBanner);
    run_import();
    std::fputs("done!\n\n", stdout);
    return kExitOk;
}

// kov_addp: imports bulletins from a plain text file into a bulletin database.
//
// Exit codes: 0 after "done!"; 255 for a usage error or lack of memory; 1 for a fatal error of
// the index or a data file that cannot be written.
// Standard output that is no terminal is written in large blocks (base/output_blocks.h).
#include <cstdio>

#include "base/output_blocks.h"
#include "import/import.h"

int main(int argc, char **argv) {
    write_output_in_blocks_unless_terminal();
    parse_command_line(argc, argv);
    read_import_control_file();
    std::printf("\n%s\n\n", kImportBanner);
    run_import();
    std::fputs("done!\n\n", stdout);
    return kExitOk;
}

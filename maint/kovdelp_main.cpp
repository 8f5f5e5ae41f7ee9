// kovdelp: deletes old bulletins and packs the data file of a database.
// Deletion always runs before packing, whatever the order of the options,
// so one run can remove old bulletins from the index and then drop them
// from the data file.
// Standard output that is no terminal is written in large blocks (base/output_blocks.h).
#include <cstdio>
#include <cstdlib>

#include "base/output_blocks.h"
#include "maint/maint.h"

int main(int argc, char** argv) {
    write_output_in_blocks_unless_terminal();
    parse_command_line(argc, argv);
    printf("\n%s\n\n", kMaintBanner);
    warn_of_unknown_control_keywords();
    if (maint.delete_requested) delete_old_bulletins(maint.days_old);
    if (maint.pack_requested) pack_data_file();
    return kExitOk;
}

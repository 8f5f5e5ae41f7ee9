// kovdelp: deletes old bulletins and packs the data file of a database.
// Deletion always runs before packing, whatever the order of the options,
// so one run can remove old bulletins from the index and then drop them
// from the data file.
#include <cstdio>
#include <cstdlib>

#include "maint/maint.h"

int main(int argc, char** argv) {
    parse_command_line(argc, argv);
    printf("\n%s\n\n", kMaintBanner);
    if (maint.delete_requested) delete_old_bulletins(maint.days_old);
    if (maint.pack_requested) pack_data_file();
    return kExitOk;
}

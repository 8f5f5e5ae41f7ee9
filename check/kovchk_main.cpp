// kovchk: checks a bulletin database and reports what it finds.
#include "check/kovchk.h"
#include "check/kovchk_lastread.h"

int main(int argc, char** argv) {
    check_parse_command_line(argc, argv);
    if (last_read_reset_requested()) return reset_last_read_places();
    return check_settings.repair ? repair_and_check() : check_database();
}

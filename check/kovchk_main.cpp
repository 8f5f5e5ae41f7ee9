// kovchk: checks a bulletin database and reports what it finds.
#include "check/kovchk.h"

int main(int argc, char** argv) {
    check_parse_command_line(argc, argv);
    return check_settings.repair ? repair_and_check() : check_database();
}

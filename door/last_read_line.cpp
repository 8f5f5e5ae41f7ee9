// The `lastread` line of kov.ctl (settings/last_read_setting.h).  Apart from the rest of the
// setting, since it needs the control-file reader, which not every user of the door's
// settings links.
#include "base/control_file.h"
#include "settings/last_read_setting.h"

void set_last_read_line(const char* line) {
    last_read_setting.on = 1;
    control_line_word(line, 2, last_read_setting.given_path, sizeof last_read_setting.given_path);
}

// The one object of the door's settings and of the last-read setting (settings/settings.h,
// settings/last_read_setting.h), and their state at process start.
#include "settings/settings.h"

#include <cstdio>
#include <cstring>

#include "base/database_names.h"
#include "settings/last_read_setting.h"

DoorSettings door_settings;
LastReadSetting last_read_setting;

void reset_door_settings() {
    memset(&door_settings, 0, sizeof door_settings);
    snprintf(door_settings.database_prefix, sizeof door_settings.database_prefix, "%s",
             kDefaultPrefix);
    door_settings.page_lines = kLocalPageLines;
}

// The door's sysop log (log/sysop_log.h): found once at start-up, from the kov.ctl beside the
// database, and written by the posting, the kill and the store-fault report.
#pragma once

#include "log/sysop_log.h"

extern SysopLog door_log;

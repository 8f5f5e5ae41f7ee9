// The door's one sysop log (call/door_log.h).
#include "call/door_log.h"

SysopLog door_log;

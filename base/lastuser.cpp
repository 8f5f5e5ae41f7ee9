// The last-caller record's file name (base/lastuser.h).
#include "base/lastuser.h"

#include <cstdio>

// Picks one of three snprintf formats by node, cutting the name to capacity; nodes 1 to 9 get a
// padding zero.
void lastuser_base_name(int32_t node, char* name, size_t capacity) {
    if (node == 0) {
        snprintf(name, capacity, "lastuser.bbs");
    } else if (node < 10) {
        snprintf(name, capacity, "lastus0%d.bbs", static_cast<int>(node));
    } else {
        snprintf(name, capacity, "lastus%d.bbs", static_cast<int>(node));
    }
}

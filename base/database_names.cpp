// A database's names (base/database_names.h).
#include "base/database_names.h"

#include <sys/stat.h>

#include "base/file_places.h"
#include "base/usage.h"

// Settles the prefix a -D option gives and tests whether a name exists.
std::string database_prefix_option(const char* value) {
    if (*value == '\0') value = kDefaultPrefix;
    if (!prefix_is_plain_name(value)) {
        usage_exit("The database prefix '%s' must be a plain name, not a path.", value);
    }
    return value;
}

int file_exists(const char* path) {
    struct stat st;
    // stat follows links, so a dangling one counts as absent.
    return stat(path, &st) == 0 ? 1 : 0;
}

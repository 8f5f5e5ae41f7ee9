// The file places of store/file_places.h.
#include "base/file_places.h"

#include <unistd.h>

#include <cstring>

#include "base/path_capacity.h"

namespace {

// Finds the program's directory by cutting a path just after its last slash, and tests a database
// prefix for either kind of slash.
constexpr char kSelfExePath[] = "/proc/self/exe";

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string program_directory(const char* argv0) {
    if (argv0 != nullptr && strchr(argv0, '/') != nullptr) return directory_of(argv0);
    char exe[kPathCapacity];
    // readlink adds no NUL, so the string is built from the n bytes it returned.
    ssize_t n = readlink(kSelfExePath, exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    return directory_of(std::string(exe, (size_t)n));
}

int prefix_is_plain_name(const char* prefix) {
    return strchr(prefix, '/') == nullptr && strchr(prefix, '\\') == nullptr;
}

// The bytes of a file name the suite keeps, its NUL included: any path the system accepts.
#pragma once

#include <cstddef>

constexpr size_t kPathCapacity = 4096;

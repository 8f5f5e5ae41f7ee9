// The checksum of the suite's own recovery files (the index journal, the pack record): the
// CRC-32 of the reflected polynomial 0xEDB88320, so that a torn, zeroed or stale stretch of
// such a file is told from one its writer made.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kChecksumStart = 0;

// Extends `crc` (kChecksumStart for a new sum) over `count` bytes.
uint32_t checksum_update(uint32_t crc, const void* bytes, size_t count);

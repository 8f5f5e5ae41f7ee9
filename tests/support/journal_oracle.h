// The tests' own writer of the index journal's format, sharing no code with the store: a
// bitwise CRC-32 and the byte layout written out again, so that a test can make journals the
// store's writer never would (torn, zeroed, stale, lying) and see what the rollback does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace journal_oracle {

inline uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void le(std::vector<uint8_t>* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out->push_back((uint8_t)(v >> (8 * i)));
}

// Header: "KOVJNL2\0", nonce, length before, 4 reserved, CRC of the 28 bytes before it.
inline std::vector<uint8_t> header(uint64_t nonce, uint64_t length_before) {
    std::vector<uint8_t> h = {'K', 'O', 'V', 'J', 'N', 'L', '2', 0};
    le(&h, nonce, 8);
    le(&h, length_before, 8);
    le(&h, 0, 4);
    le(&h, crc32(h.data(), h.size()), 4);
    return h;
}

// Record: position, count, CRC of (nonce, position, count, old bytes), old bytes.
inline std::vector<uint8_t> record(uint64_t nonce, int32_t position, const uint8_t* old_bytes,
                                   int32_t count) {
    std::vector<uint8_t> r;
    le(&r, (uint32_t)position, 4);
    le(&r, (uint32_t)count, 4);
    std::vector<uint8_t> summed;
    le(&summed, nonce, 8);
    summed.insert(summed.end(), r.begin(), r.end());
    summed.insert(summed.end(), old_bytes, old_bytes + count);
    le(&r, crc32(summed.data(), summed.size()), 4);
    r.insert(r.end(), old_bytes, old_bytes + count);
    return r;
}

}  // namespace journal_oracle

// The tests' own writer of the index journal's format, sharing no code with the store: a
// bitwise CRC-32 and the byte layout written out again, so that a test can make journals the
// store's writer never would (torn, zeroed, stale, lying) and see what the rollback does.
#pragma once

#include <algorithm>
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

// The units of an index of `length` bytes whose bytes the index sum of a "KOVJNL3" or
// "KOVJNL4" header covers, in order: every unit up to 1,024 of them; else 1,024 spread one by
// one (3) or in 16 runs of 64 neighbours (4), the first unit and the last among them.  Unit 0
// is the 1,030-byte root block, unit u > 0 the node at 1030 + (u - 1) * 1024.
inline std::vector<int64_t> tied_units(int version, int64_t length) {
    const int64_t root = 1030, node = 1024, tied = 1024, runs = 16;
    int64_t total = length <= root ? 1 : 2 + (length - 1 - root) / node;
    std::vector<int64_t> units;
    if (total <= tied) {
        for (int64_t u = 0; u < total; u++) units.push_back(u);
    } else if (version == 3) {
        for (int64_t i = 0; i < tied; i++) units.push_back(i * (total - 1) / (tied - 1));
    } else {
        int64_t run = tied / runs;
        for (int64_t i = 0; i < runs; i++) {
            int64_t first = i * (total - run) / (runs - 1);
            for (int64_t u = first; u < first + run; u++) units.push_back(u);
        }
    }
    return units;
}

// Header of "KOVJNL3" or "KOVJNL4" for the index `before`, with no data file: magic, nonce,
// length before, data length (all ones), index sum, 8 data sums (0), 8 reserved, CRC of the
// 76 bytes before it.
inline std::vector<uint8_t> tied_header(int version, uint64_t nonce,
                                        const std::vector<uint8_t>& before) {
    const int64_t root = 1030, node = 1024, length = (int64_t)before.size();
    uint32_t sum = 0;
    for (int64_t u : tied_units(version, length)) {
        int64_t start = u == 0 ? 0 : root + (u - 1) * node;
        int64_t end = std::min<int64_t>(u == 0 ? root : start + node, length);
        sum = crc32(before.data() + start, (size_t)(end - start), sum);
    }
    std::vector<uint8_t> h = {'K', 'O', 'V', 'J', 'N', 'L', (uint8_t)('0' + version), 0};
    le(&h, nonce, 8);
    le(&h, (uint64_t)length, 8);
    le(&h, ~0ull, 8);
    le(&h, sum, 4);
    h.resize(76, 0);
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

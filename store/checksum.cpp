// CRC-32 by eight tables of 256 entries made on first use (store/checksum.h): eight bytes
// per step ("slicing by eight"), the same sums as the one-table form a byte at a time.
#include "store/checksum.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr int kSlices = 8;

struct Table {
    uint32_t entry[kSlices][256];
    Table() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; bit++) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
            entry[0][i] = c;
        }
        for (int s = 1; s < kSlices; s++) {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t c = entry[s - 1][i];
                entry[s][i] = entry[0][c & 0xFF] ^ (c >> 8);
            }
        }
    }
};

}  // namespace

uint32_t checksum_update(uint32_t crc, const void* bytes, size_t count) {
    static const Table table;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    crc = ~crc;
    for (; count >= kSlices; count -= kSlices, p += kSlices) {
        uint32_t low = crc ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                              (uint32_t)p[3] << 24);
        uint32_t high =
            (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
        crc = table.entry[7][low & 0xFF] ^ table.entry[6][(low >> 8) & 0xFF] ^
              table.entry[5][(low >> 16) & 0xFF] ^ table.entry[4][low >> 24] ^
              table.entry[3][high & 0xFF] ^ table.entry[2][(high >> 8) & 0xFF] ^
              table.entry[1][(high >> 16) & 0xFF] ^ table.entry[0][high >> 24];
    }
    while (count-- > 0) crc = table.entry[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// CRC-32 by a table of 256 entries made on first use (store/checksum.h).
#include "store/checksum.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

struct Table {
    uint32_t entry[256];
    Table() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; bit++) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};

}  // namespace

uint32_t checksum_update(uint32_t crc, const void* bytes, size_t count) {
    static const Table table;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    crc = ~crc;
    while (count-- > 0) crc = table.entry[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

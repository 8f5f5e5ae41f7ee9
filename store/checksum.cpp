// CRC-32 by eight tables of 256 entries made on first use (store/checksum.h): eight bytes
// per step ("slicing by eight"), the same sums as the one-table form a byte at a time.
#include "store/checksum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// The same sums by carry-less multiplication, 64 bytes a step, for a processor that has it:
// the folding of the input by the powers of x modulo the polynomial and the Barrett reduction
// of the last 64 bits, with the constants of the reflected polynomial.  `crc` is the register
// (inverted), and count a multiple of 16 of at least 64.
// x folded 128 bits on by the constants k, onto the next 16 bytes.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i k, __m128i x, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

[[gnu::target("pclmul,sse4.1")]] uint32_t fold_crc(uint32_t crc, const uint8_t* p, size_t count) {
    alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[2] = {0x01db710641, 0x01f7011641};
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128((int)crc));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    count -= 64;
    for (; count >= 64; p += 64, count -= 64) {
        x1 = fold(k, x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        x2 = fold(k, x2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        x3 = fold(k, x3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
        x4 = fold(k, x4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(k, x1, x2);
    x1 = fold(k, x1, x3);
    x1 = fold(k, x1, x4);
    for (; count >= 16; p += 16, count -= 16)
        x1 = fold(k, x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    // 128 bits to 64, then to 32 by Barrett's reduction.
    __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
    return (uint32_t)_mm_extract_epi32(_mm_xor_si128(x1, x2), 1);
}

bool can_fold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}
#endif

constexpr size_t kFoldBlock = 16;
constexpr size_t kFoldMinimum = 64;

}  // namespace

uint32_t checksum_update(uint32_t crc, const void* bytes, size_t count) {
    static const Table table;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    crc = ~crc;
#if defined(__x86_64__)
    if (count >= kFoldMinimum && can_fold()) {
        size_t folded = count - count % kFoldBlock;
        crc = fold_crc(crc, p, folded);
        p += folded;
        count -= folded;
    }
#endif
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

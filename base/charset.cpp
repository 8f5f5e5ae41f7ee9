// Code page 437 and UTF-8: the character table, the encoder and the decoder of typed keys.
// Overlong forms, surrogates, code points above the Unicode range and stray continuation
// bytes are all one '?' each, so nothing a terminal sends can become a control byte that
// it did not send as one.
#include "base/charset.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstring>

namespace {

constexpr uint8_t kFirstHighByte = 0x80;
constexpr int kHighBytes = 128;

// Unicode code points of code page 437 bytes 0x80 to 0xFF.
constexpr uint16_t kCp437High[kHighBytes] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// UTF-8 lead bytes and the limits of each sequence length.
constexpr uint8_t kContinuationMask = 0xC0;
constexpr uint8_t kContinuationMark = 0x80;
constexpr uint8_t kContinuationBits = 0x3F;
constexpr int kContinuationShift = 6;
constexpr uint8_t kFirstTwoByteLead = 0xC2;  // 0xC0 and 0xC1 only ever start overlong forms
constexpr uint8_t kLastTwoByteLead = 0xDF;
constexpr uint8_t kLastThreeByteLead = 0xEF;
constexpr uint8_t kLastFourByteLead = 0xF4;  // above it the code point leaves Unicode
constexpr uint8_t kTwoByteLeadBits = 0x1F;
constexpr uint8_t kThreeByteLeadBits = 0x0F;
constexpr uint8_t kFourByteLeadBits = 0x07;
constexpr uint8_t kTwoByteMark = 0xC0;
constexpr uint8_t kThreeByteMark = 0xE0;
constexpr uint32_t kLowestTwoByte = 0x80;
constexpr uint32_t kLowestThreeByte = 0x800;
constexpr uint32_t kLowestFourByte = 0x10000;
constexpr uint32_t kFirstSurrogate = 0xD800;
constexpr uint32_t kLastSurrogate = 0xDFFF;
constexpr uint32_t kLastCodePoint = 0x10FFFF;

struct CharsetName {
    const char* name;
    CallerCharset charset;
};
constexpr CharsetName kCharsetNames[] = {
    {"cp437", kCharsetCp437}, {"utf8", kCharsetUtf8}, {"auto", kCharsetAuto}};

bool is_continuation(uint8_t byte) {
    return (byte & kContinuationMask) == kContinuationMark;
}

void start_sequence(Utf8Decoder* decoder, int needed, uint32_t bits, uint32_t lowest) {
    decoder->needed = needed;
    decoder->code_point = bits;
    decoder->lowest = lowest;
}

uint8_t finished_character(const Utf8Decoder* decoder) {
    uint32_t cp = decoder->code_point;
    bool valid = cp >= decoder->lowest && cp <= kLastCodePoint &&
                 !(cp >= kFirstSurrogate && cp <= kLastSurrogate);
    return valid ? unicode_to_cp437(cp) : kNoCp437Character;
}

// A byte outside any sequence: ASCII as it is, a lead byte starts a sequence, any other
// byte is a character code page 437 cannot be given.  Returns the keys it yields (0 or 1).
int take_first_byte(Utf8Decoder* decoder, uint8_t byte, uint8_t* out) {
    if (byte < kFirstHighByte) {
        *out = byte;
        return 1;
    }
    if (byte >= kFirstTwoByteLead && byte <= kLastTwoByteLead) {
        start_sequence(decoder, 1, byte & kTwoByteLeadBits, kLowestTwoByte);
    } else if (byte > kLastTwoByteLead && byte <= kLastThreeByteLead) {
        start_sequence(decoder, 2, byte & kThreeByteLeadBits, kLowestThreeByte);
    } else if (byte > kLastThreeByteLead && byte <= kLastFourByteLead) {
        start_sequence(decoder, 3, byte & kFourByteLeadBits, kLowestFourByte);
    } else {
        *out = kNoCp437Character;
        return 1;
    }
    return 0;
}

int take_continuation(Utf8Decoder* decoder, uint8_t byte, uint8_t* out) {
    decoder->code_point = (decoder->code_point << kContinuationShift) | (byte & kContinuationBits);
    if (--decoder->needed > 0) return 0;
    *out = finished_character(decoder);
    return 1;
}

}  // namespace

int charset_from_name(const char* name) {
    for (const CharsetName& entry : kCharsetNames) {
        if (strcasecmp(name, entry.name) == 0) return entry.charset;
    }
    return -1;
}

uint32_t cp437_to_unicode(uint8_t byte) {
    return byte < kFirstHighByte ? byte : kCp437High[byte - kFirstHighByte];
}

uint8_t unicode_to_cp437(uint32_t code_point) {
    if (code_point < kFirstHighByte) return static_cast<uint8_t>(code_point);
    for (int i = 0; i < kHighBytes; i++) {
        if (kCp437High[i] == code_point) return static_cast<uint8_t>(kFirstHighByte + i);
    }
    return kNoCp437Character;
}

size_t cp437_to_utf8(uint8_t byte, uint8_t* out) {
    uint32_t cp = cp437_to_unicode(byte);
    if (cp < kLowestTwoByte) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < kLowestThreeByte) {
        out[0] = static_cast<uint8_t>(kTwoByteMark | (cp >> kContinuationShift));
        out[1] = static_cast<uint8_t>(kContinuationMark | (cp & kContinuationBits));
        return 2;
    }
    out[0] = static_cast<uint8_t>(kThreeByteMark | (cp >> (2 * kContinuationShift)));
    out[1] =
        static_cast<uint8_t>(kContinuationMark | ((cp >> kContinuationShift) & kContinuationBits));
    out[2] = static_cast<uint8_t>(kContinuationMark | (cp & kContinuationBits));
    return 3;
}

int utf8_decode(Utf8Decoder* decoder, uint8_t byte, uint8_t* out) {
    if (decoder->needed == 0) return take_first_byte(decoder, byte, out);
    if (is_continuation(byte)) return take_continuation(decoder, byte, out);
    // The byte broke the sequence: '?' for what was begun, then the byte on its own.
    decoder->needed = 0;
    out[0] = kNoCp437Character;
    return 1 + take_first_byte(decoder, byte, out + 1);
}

int environment_locale_is_utf8() {
    locale_t named = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (named == static_cast<locale_t>(0)) return 0;
    const char* codeset = nl_langinfo_l(CODESET, named);
    int utf8 = codeset != nullptr &&
               (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
    freelocale(named);
    return utf8;
}

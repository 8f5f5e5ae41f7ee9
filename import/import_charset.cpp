// The import file's character set.  The database always holds code page 437, as the door
// stores what a UTF-8 caller types; an import file written in UTF-8 (the usual text file
// today) is converted line by line after each line is read, so a UTF-8 caller sees "café"
// and not the code page 437 reading of its bytes.  The reader tells which lines hold a byte
// from 0x80 up; only those are looked at again, the others read alike in both sets.
//
// Without -C the file names its own set: lines of plain ASCII read alike in both, and the
// first line holding a byte from 0x80 up decides for the whole file: valid UTF-8 there means
// UTF-8, anything else code page 437.  In a UTF-8 file a character code page 437 lacks, or a
// byte that breaks the UTF-8 form, is stored as '?'.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/word_bytes.h"
#include "import/import.h"

namespace {

// The length of the UTF-8 sequence that starts with `lead`, 0 when no sequence starts so.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Well-formed UTF-8 throughout: no stray continuation byte, no overlong form, no surrogate,
// nothing above U+10FFFF.  A sequence cut by the end of the line is no UTF-8.
bool is_utf8(const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    while (*p != '\0') {
        int length = sequence_length(*p);
        if (length == 0) return false;
        for (int i = 1; i < length; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        if (length == 3 && *p == 0xE0 && p[1] < 0xA0) return false;   // overlong
        if (length == 3 && *p == 0xED && p[1] >= 0xA0) return false;  // surrogate
        if (length == 4 && *p == 0xF0 && p[1] < 0x90) return false;   // overlong
        if (length == 4 && *p == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
        p += length;
    }
    return true;
}

// Called for a line with a byte from 0x80 up.
void decide_charset(const char *line) {
    if (import_state.charset != ImportCharset::kAuto) return;
    import_state.charset = is_utf8(line) ? ImportCharset::kUtf8 : ImportCharset::kCp437;
}

// Decodes the line in place; the code page 437 text is never longer than its UTF-8 form.
// Plain 7-bit words between sequences are the same in both and move eight bytes a step.
void utf8_to_cp437(char *line, size_t length) {
    Utf8Decoder decoder = {};
    size_t out = 0;
    for (size_t in = 0; in < length; in++) {
        while (decoder.needed == 0 && in + kWordBytes <= length &&
               !word_has_high_byte(word_at(line + in))) {
            std::memmove(line + out, line + in, kWordBytes);
            out += kWordBytes;
            in += kWordBytes;
        }
        if (in == length) break;
        uint8_t keys[2];
        int n = utf8_decode(&decoder, (uint8_t)line[in], keys);
        for (int k = 0; k < n && out <= in; k++) line[out++] = (char)keys[k];
    }
    if (decoder.needed > 0 && out < length) line[out++] = (char)kNoCp437Character;
    line[out] = '\0';
}

}  // namespace

int import_convert_line(char *line, int length, bool high) {
    if (high) decide_charset(line);
    if (high && import_state.charset == ImportCharset::kUtf8) {
        utf8_to_cp437(line, (size_t)length);
        length = (int)strlen(line);
    }
    if (length > kImportLineChars) {
        line[kImportLineChars] = '\0';
        length = kImportLineChars;
    }
    return length;
}

size_t import_screen_text(const char *text, char *out) {
    const size_t length = strlen(text);
    if (!import_state.screen_utf8) {
        memcpy(out, text, length);
        return length;
    }
    size_t at = 0;
    for (size_t i = 0; i < length; i++) {
        // Plain 7-bit words read the same in UTF-8.
        while (i + kWordBytes <= length && !word_has_high_byte(word_at(text + i))) {
            memcpy(out + at, text + i, kWordBytes);
            at += kWordBytes;
            i += kWordBytes;
        }
        if (i == length) break;
        uint8_t bytes[kUtf8MaxBytes];
        size_t n = cp437_to_utf8((uint8_t)text[i], bytes);
        memcpy(out + at, bytes, n);
        at += n;
    }
    return at;
}

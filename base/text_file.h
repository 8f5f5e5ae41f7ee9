// Text-mode reading of the sysop's text files (kov.ctl, the display files) on a system whose
// files have no text mode: a CR LF pair reads as one LF and a 0x1A byte ends the file.  Any
// other byte, a lone CR and 0xFF included, is text.
#pragma once

#include <cstdio>

constexpr int kTextEndOfFile = 0x1A;

struct TextFile {
    FILE* file;  // opened by the caller in binary mode ("rb"), closed by the caller
    int ended;   // 1 once 0x1A or the end of the file has been read
};

// The next character of the file in text mode, or EOF (then again at every later call).
inline int text_getc(TextFile* text) {
    if (text->ended) return EOF;
    int c = getc(text->file);
    if (c == EOF || c == kTextEndOfFile) {
        text->ended = 1;
        return EOF;
    }
    if (c != '\r') return c;
    int next = getc(text->file);
    if (next == '\n') return '\n';
    if (next != EOF) ungetc(next, text->file);
    return '\r';
}

// Showing the sysop's display files (kov_no.gbs, kov_no.bbs) on the caller's screen, read in
// text mode: CR LF is one line end and a Ctrl-Z byte ends the file; every other byte, 0xFF
// and colour sequences included, is passed through in whatever colour is current.
// Only lines that end in a line feed are shown, each cut to its first 249 characters.
#include <cstdio>

#include "base/text_file.h"
#include "base/usage.h"
#include "reader/reader.h"
#include "terminal/terminal.h"

namespace {

constexpr int kDisplayLineMax = 249;

}  // namespace

void show_text_file(const char* file_name) {
    FILE* f = fopen(file_name, "rb");
    if (!f) usage_exit("Trouble opening file '%s'.", file_name);
    TextFile text = {f, 0};
    char line[kDisplayLineMax + 1];
    int length = 0;
    int c;
    while ((c = text_getc(&text)) != EOF) {
        if (c == '\n') {
            line[length] = '\0';
            door_printf("%s\r\n", line);
            length = 0;
        } else if (length < kDisplayLineMax) {
            line[length++] = (char)c;
        }
    }
    fclose(f);
    set_colour(kColourNormal);
}

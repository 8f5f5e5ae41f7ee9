// kov_addp's reading of kov.ctl: 79 characters of a line count, and of the keywords only
// `sysop` acts; its value is the author of every imported bulletin.  The other keywords (the
// door's charset and inactivity among them) are accepted and ignored; anything else ends the
// program through usage_exit.
#include "base/control_file.h"
#include "import/import.h"

namespace {

constexpr size_t kSysopNameSize = 42;  // 41 characters + NUL, as the header's author field

char sysop_name[kSysopNameSize];

void handle_import_control_line(char *line) {
    char word[kControlWordCapacity];
    if (control_line_keyword(line, word, sizeof word) == kControlSysop) {
        control_sysop_value(line, sysop_name, sizeof sysop_name);
    }
}

}  // namespace

void read_import_control_file() {
    sysop_name[0] = '\0';
    read_control_lines(import_state.control_file_name.c_str(), kImportControlLineChars,
                       handle_import_control_line);
}

const char *import_sysop_name() {
    return sysop_name;
}

// libFuzzer target: arbitrary bytes as kov.ctl, read by the door's reader (249
// characters a line, local mode or not) and by kov_addp's (79 characters a
// line).  Input: byte 0 picks the reader and the mode, the rest is the file.
// An unknown keyword ends through usage_exit, which jumps back here; either
// way every text setting must stay terminated inside its field, and a
// last-caller directory must end in a separator.
// The reader's file is still open when usage_exit jumps back; the last file
// opened is remembered through a wrapper of fopen and closed then.
// fuzz-libs: kov_import kov_door kov_store
// fuzz-link: -Wl,--wrap=fopen
#include <cstdarg>
#include <cstring>

#include "door/startup.h"
#include "fuzz/fuzz_support.h"
#include "import/import.h"
#include "settings/settings.h"

FUZZ_DEFINE_ESCAPE();

extern "C" FILE* __real_fopen(const char* name, const char* mode);

namespace {

FILE* g_last_opened = nullptr;

// After a jump back from inside the reader.
void close_abandoned_file() {
    if (g_last_opened) fclose(g_last_opened);
    g_last_opened = nullptr;
}

bool terminated(const char* field, size_t capacity) {
    return memchr(field, '\0', capacity) != nullptr;
}

void check_door_settings() {
    const DoorSettings& s = door_settings;
    if (!terminated(s.sysop_name, sizeof s.sysop_name)) abort();
    if (!terminated(s.caller_name, sizeof s.caller_name)) abort();
    if (!terminated(s.lastuser_file_name, sizeof s.lastuser_file_name)) abort();
    size_t n = strlen(s.lastuser_file_name);
    if (n > 0 && s.lastuser_file_name[n - 1] != '/' && s.lastuser_file_name[n - 1] != '\\') {
        abort();
    }
    if (s.sysop_name[0] == ' ') abort();  // leading blanks are never part of the name
    if (s.local_mode == 1 && strcmp(s.caller_name, s.sysop_name) != 0) abort();
}

void read_as_door(const std::string& path, int local) {
    reset_door_settings();
    door_settings.local_mode = (int16_t)local;
    snprintf(door_settings.control_file_name, sizeof door_settings.control_file_name, "%s",
             path.c_str());
    fuzz::escape_armed = 1;
    if (setjmp(fuzz::escape) == 0) {
        read_control_file();
        fuzz::escape_armed = 0;
    } else {
        close_abandoned_file();
    }
    check_door_settings();
}

void read_as_import(const std::string& path) {
    import_state.control_file_name = path;
    fuzz::escape_armed = 1;
    if (setjmp(fuzz::escape) == 0) {
        read_import_control_file();
        fuzz::escape_armed = 0;
    } else {
        close_abandoned_file();
    }
    const char* name = import_sysop_name();
    if (strnlen(name, kBulletinAuthorSize + 1) > kBulletinAuthorSize) abort();
}

}  // namespace

extern "C" FILE* __wrap_fopen(const char* name, const char* mode) {
    g_last_opened = __real_fopen(name, mode);
    return g_last_opened;
}

// A word that is no keyword passes through the message formatting too.
FUZZ_DEFINE_FORMATTING_USAGE_EXIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::quiet_stdout();
    static const std::string path = fuzz::scratch_file("kov.ctl");
    fuzz::write_file(path, data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            read_as_door(path, 0);
            break;
        case 1:
            read_as_door(path, 1);
            break;
        default:
            read_as_import(path);
            break;
    }
    return 0;
}

// libFuzzer target: whatever a caller's terminal can send, through the door's
// whole input path: the telnet decoder (fed in pieces, so that commands and
// CR LF pairs fall across reads), the terminal's key reads and batches, the
// escape-sequence filter, line entry with word wrap and the editing
// commands, the fields (title, line numbers), the main menu, the reading
// loop with its prompts and the kill, and posting into a database that
// starts empty for every input.  The line is the door tests' scripted world
// (tests/support/door_world.h): it sends line by line, and when the bytes run
// out the caller hangs up, which jumps back here; the door's program-wide
// state is then put back as a new process would have it.  Afterwards every
// bulletin the door stored reads back whole and the check walk passes the
// database.
// fuzz-libs: kov_door kov_reader kov_editor kov_call kov_terminal kov_settings kov_store
// fuzz-link: -Wl,--wrap=fopen -Wl,--wrap=fclose
#include <set>

#include "base/line_list.h"
#include "door/command_line.h"
#include "editor/editor.h"
#include "fuzz/door_target.h"
#include "reader/main_menu.h"
#include "reader/reading_run.h"
#include "settings/settings.h"
#include "store/check.h"
#include "terminal/telnet.h"
#include "terminal/terminal.h"

FUZZ_DEFINE_ESCAPE();

extern "C" FILE* __real_fopen(const char* name, const char* mode);
extern "C" int __real_fclose(FILE* file);

namespace {

constexpr size_t kPieceSizes[] = {1, 7, 3, 50, 2, 13};
constexpr int16_t kPortHandle = 1;
constexpr uint64_t kLineLimit = 64u << 20;

std::set<FILE*> g_open_files;  // streams the door has open, closed when a run is cut off

// The raw bytes through the telnet decoder, in pieces of varying length.
std::string decode_telnet(const uint8_t* data, size_t size) {
    static TelnetState state;
    telnet_reset(&state);
    std::string out;
    size_t at = 0;
    for (int i = 0; at < size; i++) {
        size_t piece = kPieceSizes[(size_t)i % (sizeof kPieceSizes / sizeof kPieceSizes[0])];
        if (piece > size - at) piece = size - at;
        uint8_t decoded[64], reply[3 * 64];
        size_t decoded_length = 0, reply_length = 0;
        telnet_decode(&state, data + at, piece, decoded, &decoded_length, reply, &reply_length);
        if (decoded_length > piece || reply_length > kTelnetReplyFactor * piece) abort();
        out.append((const char*)decoded, decoded_length);
        at += piece;
    }
    return out;
}

// A fresh door on a line that carries `typed`, as sent line by line by a caller who hangs up
// once it is all typed.
void start_caller(uint8_t options, const std::string& typed) {
    door_world::DoorWorld& w = fuzz::fresh_door_world();
    for (char c : typed) w.line_in.push_back((unsigned char)c);
    w.hang_up_when_typed_out = true;
    w.on_hang_up = fuzz::escape_now;
    w.batch_ends_at_return = true;
    w.line_out_limit = kLineLimit;  // the door talks without end
    DoorSettings& s = door_settings;
    s.local_mode = 0;
    s.colour_mode = options & 1;
    s.page_lines = (int16_t)((options >> 1) % 4) * 5;
    s.call_deadline = fuzz::kDoorNow + 3600;
    s.time_warning_armed = 1;
    snprintf(s.caller_name, sizeof s.caller_name, "%s", (options & 8) ? "Night Owl" : "Guest");
    snprintf(s.sysop_name, sizeof s.sysop_name, "Night Owl");
    choose_banner();
    terminal.port_handle = kPortHandle;
    unlink(s.data_file_name);
    unlink(s.index_file_name);
}

// What a new process would have: no open run, no lines, no streams.
void forget_the_call() {
    if (reader_state.index_open) close(reader_state.index.handle);
    reader_state.index_open = 0;
    db_lock_close(&reader_state.lock);
    store_cache_reset();
    free_all_lines();
    editor_state = EditorState();
    for (FILE* f : std::set<FILE*>(g_open_files)) fclose(f);
}

}  // namespace

extern "C" FILE* __wrap_fopen(const char* name, const char* mode) {
    FILE* f = __real_fopen(name, mode);
    if (f) g_open_files.insert(f);
    return f;
}

extern "C" int __wrap_fclose(FILE* file) {
    g_open_files.erase(file);
    return __real_fclose(file);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    start_caller(data[0], decode_telnet(data + 1, size - 1));
    fuzz::escape_armed = 1;
    if (setjmp(fuzz::escape) == 0) {
        while (run_menu_choice(show_main_menu()) != 0) {
        }
        fuzz::escape_armed = 0;
    }
    forget_the_call();
    static IndexCheckReport report;
    const fuzz::DoorFiles& files = fuzz::door_files();
    if (access(files.index.c_str(), F_OK) == 0 &&
        !index_check(files.index.c_str(), files.data.c_str(), 0, &report)) {
        abort();
    }
    return 0;
}

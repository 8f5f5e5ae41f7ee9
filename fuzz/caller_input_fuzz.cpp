// libFuzzer target: whatever a caller's terminal can send, through the door's
// whole input path: the telnet decoder (fed in pieces, so that commands and
// CR LF pairs fall across reads), the terminal's key reads and batches, the
// escape-sequence filter, line entry with word wrap and the editing
// commands, the fields (title, line numbers), the main menu, the reading
// loop with its prompts and the kill, and posting into a database that
// starts empty for every input.  When the bytes run out the caller hangs up,
// which jumps back here; the door's program-wide state is then put back as a
// new process would have it.  Afterwards every bulletin the door stored reads
// back whole and the check walk passes the database.
// fuzz-libs: kov_reader kov_editor kov_door kov_control_file kov_line_list kov_store
// fuzz-link: -Wl,--wrap=fopen -Wl,--wrap=fclose
#include <set>

#include "base/clock.h"
#include "door/comm.h"
#include "door/settings.h"
#include "door/telnet.h"
#include "door/terminal.h"
#include "editor/editor.h"
#include "editor/line_list.h"
#include "fuzz/scripted_console.h"
#include "reader/main_menu.h"
#include "reader/reading_run.h"
#include "store/check.h"
#include "store/store_io.h"

FUZZ_DEFINE_ESCAPE();
FUZZ_DEFINE_CONSOLE_SCRIPT();

extern "C" FILE* __real_fopen(const char* name, const char* mode);
extern "C" int __real_fclose(FILE* file);

namespace {

constexpr time_t kNow = 1700000000;
constexpr size_t kPieceSizes[] = {1, 7, 3, 50, 2, 13};
constexpr int16_t kPortHandle = 1;
constexpr uint64_t kLineLimit = 64u << 20;

std::set<FILE*> g_open_files;  // streams the door has open, closed when a run is cut off

struct ScriptedLine {
    std::string bytes;  // decoded data the door has yet to receive
    size_t next = 0;
    uint64_t sent = 0;  // bytes the door sent to the caller
};

ScriptedLine g_line;
std::string g_data_path, g_index_path, g_display_path;

time_t fixed_now() {
    return kNow;
}

void no_sleep(int) {}

void store_fatal_is_a_finding(int32_t, int) {
    abort();
}

bool line_has_more() {
    return g_line.next < g_line.bytes.size();
}

// The caller hangs up once everything was typed.
int line_carrier(int16_t) {
    if (!line_has_more()) fuzz::escape_now();
    return 1;
}

// A batch ends after a carriage return, as a client sending line by line has it.
int line_read_block(int16_t, char* buf, int max, int16_t* count) {
    int n = 0;
    while (n < max && line_has_more()) {
        buf[n++] = g_line.bytes[g_line.next++];
        if (buf[n - 1] == '\r') break;
    }
    *count = (int16_t)n;
    return 0;
}

int line_peek(int16_t) {
    return line_has_more() ? (unsigned char)g_line.bytes[g_line.next] : kCommNoChar;
}

int line_read_char(int16_t) {
    if (!line_has_more()) fuzz::escape_now();
    return (unsigned char)g_line.bytes[g_line.next++];
}

int line_write_char(int16_t, int) {
    if (++g_line.sent > kLineLimit) abort();  // the door talks without end
    return 0;
}

int line_unused_open(const char*, int16_t*, int, int) {
    return kCommFailed;
}

int line_unused_open_number(int, int16_t*, int, int) {
    return kCommFailed;
}

int line_ignore(int16_t) {
    return 0;
}

int line_ignore_option(int16_t, int) {
    return 0;
}

// The raw bytes through the telnet decoder, in pieces of varying length.
std::string decode_telnet(const uint8_t* data, size_t size) {
    static TelnetState state;
    telnet_reset(&state);
    std::string out;
    size_t at = 0;
    for (int i = 0; at < size; i++) {
        size_t piece = kPieceSizes[i % (sizeof kPieceSizes / sizeof kPieceSizes[0])];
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

void setup_once() {
    if (!g_data_path.empty()) return;
    fuzz::quiet_stdout();
    store_fatal_hook = store_fatal_is_a_finding;
    clock_now_hook = fixed_now;
    clock_sleep_hook = no_sleep;
    console = fuzz::scripted_console();
    comm = CommOps{line_unused_open, line_ignore,     line_unused_open_number,
                   line_carrier,     line_read_block, line_read_char,
                   line_peek,        line_write_char, line_ignore_option};
    g_data_path = fuzz::scratch_file("KOV.dat");
    g_index_path = fuzz::scratch_file("KOV.idx");
    g_display_path = fuzz::scratch_file("kov_no.bbs");
    static const uint8_t kNoNews[] = "No news.\r\n";
    fuzz::write_file(g_display_path, kNoNews, sizeof kNoNews - 1);
}

void start_caller(uint8_t options) {
    reset_door_settings();
    DoorSettings& s = door_settings;
    s.local_mode = 0;
    s.colour_mode = options & 1;
    s.page_lines = (int16_t)((options >> 1) % 4) * 5;
    s.call_deadline = kNow + 3600;
    s.time_warning_armed = 1;
    snprintf(s.caller_name, sizeof s.caller_name, "%s", (options & 8) ? "Night Owl" : "Guest");
    snprintf(s.sysop_name, sizeof s.sysop_name, "Night Owl");
    snprintf(s.data_file_name, sizeof s.data_file_name, "%s", g_data_path.c_str());
    snprintf(s.index_file_name, sizeof s.index_file_name, "%s", g_index_path.c_str());
    snprintf(s.no_new_file_name, sizeof s.no_new_file_name, "%s", g_display_path.c_str());
    choose_banner();
    terminal = TerminalState();  // no key of the last input waits anywhere
    terminal.port_handle = kPortHandle;
    fuzz::console_script = fuzz::ConsoleScript();
    unlink(g_data_path.c_str());
    unlink(g_index_path.c_str());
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
    setup_once();
    start_caller(data[0]);
    g_line = ScriptedLine();
    g_line.bytes = decode_telnet(data + 1, size - 1);
    fuzz::escape_armed = 1;
    if (setjmp(fuzz::escape) == 0) {
        while (run_menu_choice(show_main_menu()) != 0) {
        }
        fuzz::escape_armed = 0;
    }
    forget_the_call();
    static IndexCheckReport report;
    if (access(g_index_path.c_str(), F_OK) == 0 &&
        !index_check(g_index_path.c_str(), g_data_path.c_str(), 0, &report)) {
        abort();
    }
    return 0;
}

// The charset question on the caller's line.  Answers are cursor-position reports,
// ESC [ row ; column R; every other byte that arrives meanwhile is a key typed ahead and is
// handed to the terminal once the charset is known.
// Invariants: the question is written to the line only, and read without the terminal's
// key readers, so no part of an answer is ever taken for a key.
#include "door/charset_probe.h"

#include <cstddef>
#include <cstdint>

#include "base/charset.h"
#include "base/clock.h"
#include "door/comm.h"
#include "door/input_filter.h"
#include "door/settings.h"
#include "door/terminal.h"

namespace {

constexpr int kProbePollMs = 10;
constexpr int kReportsWanted = 2;
constexpr int kUtf8Advance = 1;  // columns a UTF-8 terminal moves for one character
constexpr size_t kStrayCapacity = 256;
constexpr size_t kReportCapacity = 16;  // ESC [ and two numbers of a sane screen
constexpr uint8_t kEsc = 27;

// Home, report, a two-byte character (e with acute), report, and the line wiped again.
const char kQuestion[] = "\r\033[6n\xC3\xA9\033[6n\r\033[K";

struct Probe {
    EscapeSequence sequence;          // where the report being read stands
    uint8_t report[kReportCapacity];  // bytes of the report being read
    size_t report_length;
    int columns[kReportsWanted];    // the column of each whole report
    int reports;                    // whole reports read
    uint8_t stray[kStrayCapacity];  // keys typed meanwhile
    size_t stray_count;
};

void keep_stray(Probe* probe, uint8_t byte) {
    if (probe->stray_count < kStrayCapacity) probe->stray[probe->stray_count++] = byte;
}

// The bytes of a report that turned out to be none are keys after all.
void give_up_report(Probe* probe) {
    for (size_t i = 0; i < probe->report_length; i++) keep_stray(probe, probe->report[i]);
    probe->report_length = 0;
}

// The column of a whole report "ESC [ digits ; digits R", or -1.
int report_column(const uint8_t* bytes, size_t length) {
    size_t i = 2;
    while (i < length && bytes[i] >= '0' && bytes[i] <= '9') i++;
    if (i == 2 || i >= length || bytes[i] != ';') return -1;
    int column = 0;
    size_t digits = ++i;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '9'; i++) {
        column = column * 10 + (bytes[i] - '0');
    }
    return (i == digits || i != length - 1 || bytes[i] != 'R') ? -1 : column;
}

void finish_report(Probe* probe) {
    int column = report_column(probe->report, probe->report_length);
    if (column < 0) {
        give_up_report(probe);
        return;
    }
    probe->columns[probe->reports++] = column;
    probe->report_length = 0;
}

// A report is framed by the door's one escape-sequence parser; what it ends is a report when
// it reads as one, and keys typed meanwhile otherwise.
void take_answer_byte(Probe* probe, uint8_t byte) {
    if (probe->report_length == 0) {
        if (byte != kEsc) {
            keep_stray(probe, byte);
            return;
        }
        escape_sequence_start(&probe->sequence);
        probe->report[probe->report_length++] = byte;
        return;
    }
    int step = escape_sequence_step(&probe->sequence, byte);
    if (step == SEQUENCE_BROKEN) {
        give_up_report(probe);
        take_answer_byte(probe, byte);
        return;
    }
    probe->report[probe->report_length++] = byte;
    if (step == SEQUENCE_ENDED) {
        finish_report(probe);
    } else if (probe->report_length == kReportCapacity) {
        give_up_report(probe);  // longer than a report of a sane screen
    }
}

void ask(int16_t handle) {
    for (const char* p = kQuestion; *p != '\0'; p++) {
        comm.write_char(handle, static_cast<unsigned char>(*p));
    }
}

// Reads what the terminal sends until both reports are in or the wait is over.
void read_answers(Probe* probe, int16_t handle) {
    for (int waited = 0; waited < kProbeWaitMs && probe->reports < kReportsWanted;
         waited += kProbePollMs) {
        if (!comm.carrier(handle)) break;  // the next key read ends the call
        while (probe->reports < kReportsWanted && comm.peek(handle) != kCommNoChar) {
            take_answer_byte(probe, static_cast<uint8_t>(comm.read_char(handle)));
        }
        if (probe->reports < kReportsWanted) clock_sleep_ms(kProbePollMs);
    }
    give_up_report(probe);
}

int terminal_speaks_utf8() {
    static Probe probe;
    probe = Probe();
    ask(terminal.port_handle);
    read_answers(&probe, terminal.port_handle);
    int utf8 =
        probe.reports == kReportsWanted && probe.columns[1] - probe.columns[0] == kUtf8Advance;
    door_settings.line_utf8 = static_cast<int16_t>(utf8);
    keep_line_bytes(probe.stray, probe.stray_count);
    return utf8;
}

}  // namespace

void choose_line_charset() {
    door_settings.line_utf8 = 0;
    if (door_settings.local_mode == 1) return;
    if (door_settings.charset == kCharsetUtf8) {
        door_settings.line_utf8 = 1;
    } else if (door_settings.charset == kCharsetAuto) {
        terminal_speaks_utf8();
    }
}

// The charset question on the caller's line.  Answers are cursor-position reports,
// ESC [ row ; column R; every other byte that arrives meanwhile is a key typed ahead and is
// handed to the terminal once the charset is known.
// The wait is measured in time, by the door's one wait, not in looks: a busy machine makes no
// deadline come late.  An answer half read when the wait is over is read on until it is whole
// (up to kProbeFinishMs more), so its rest cannot arrive later as typing.
// Invariants: the question is written to the line only, and read without the terminal's
// key readers, so no part of an answer is ever taken for a key: a report that never became
// whole is dropped, and a whole one that comes after the question is settled is dropped by
// the input filter wherever it arrives.
#include "terminal/charset_probe.h"

#include <cstddef>
#include <cstdint>

#include "base/charset.h"
#include "settings/settings.h"
#include "terminal/caller_wait.h"
#include "terminal/comm.h"
#include "terminal/input_filter.h"
#include "terminal/terminal.h"

namespace {

constexpr int kProbeFinishMs = 2000;  // how much longer a half-read answer is read on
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

// How long the reading may still go on after `waited` ms: the question's wait, and more for
// an answer that has begun; 0 once it is over.
int time_left(const Probe* probe, int waited) {
    int limit = probe->report_length > 0 ? kProbeWaitMs + kProbeFinishMs : kProbeWaitMs;
    return waited < limit ? limit - waited : 0;
}

// Reads what the terminal sends until both reports are in or the wait is over.  What is left
// of a report that never became whole is dropped: it was no key.
void read_answers(Probe* probe, int16_t handle) {
    int waited = 0;
    while (probe->reports < kReportsWanted) {
        if (!comm.carrier(handle)) break;  // the next key read ends the call
        while (probe->reports < kReportsWanted && comm.peek(handle) != kCommNoChar) {
            take_answer_byte(probe, static_cast<uint8_t>(comm.read_char(handle)));
        }
        int left = time_left(probe, waited);
        if (probe->reports >= kReportsWanted || left == 0) break;
        waited += caller_wait(-1, left, WaitOn::kLineOnly);
    }
    probe->report_length = 0;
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

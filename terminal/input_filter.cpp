// The caller-input filter: DEL as backspace, CR LF as one Enter, escape sequences as one key;
// and the escape-sequence parser with the table of the keys it names.
//
// Sequences follow the ANSI form: ESC [ or ESC O, parameter and intermediate bytes (0x20-0x3F),
// then one final byte (0x40-0x7E); ESC, intermediates (0x20-0x2F), then a final (0x30-0x7E);
// or ESC and one final byte.  The Linux console sends its first function keys as ESC [ [ and
// one letter: a '[' straight after ESC [ is that prefix, never a final byte.  A byte that
// cannot continue a sequence ends it unfinished and is then taken on its own, so a broken
// sequence never swallows more than its own bytes.
#include "terminal/input_filter.h"

#include <cstring>

namespace {

enum SequenceState {
    OUTSIDE = 0,            // plain keys
    AFTER_ESCAPE = 1,       // ESC seen, kind of sequence not yet known
    IN_PARAMETERS = 2,      // after ESC [ or ESC O: parameters until a final byte
    IN_INTERMEDIATE = 3,    // after ESC and an intermediate byte
    AFTER_LINUX_PREFIX = 4  // after ESC [ [: one letter ends it
};

constexpr unsigned char CSI_INTRODUCER = '[';
constexpr unsigned char SS3_INTRODUCER = 'O';
constexpr unsigned char FIRST_INTERMEDIATE = 0x20;
constexpr unsigned char LAST_INTERMEDIATE = 0x2F;
constexpr unsigned char LAST_PARAMETER = 0x3F;
constexpr unsigned char FIRST_FINAL = 0x40;
constexpr unsigned char FIRST_SHORT_FINAL = 0x30;
constexpr unsigned char LAST_FINAL = 0x7E;
constexpr int FIRST_PRINTABLE = 0x20;

struct ScanKey {
    const char *sequence;  // the bytes after ESC
    int scan_code;         // the PC keyboard's scan code
};

// Cursor, editing and function keys as xterm, the Linux console and VT terminals send them.
constexpr ScanKey kScanKeys[] = {
    {"[A", 0x48},   {"[B", 0x50},   {"[C", 0x4D},   {"[D", 0x4B},   {"OA", 0x48},   {"OB", 0x50},
    {"OC", 0x4D},   {"OD", 0x4B},   {"[H", 0x47},   {"[F", 0x4F},   {"OH", 0x47},   {"OF", 0x4F},
    {"[1~", 0x47},  {"[2~", 0x52},  {"[3~", 0x53},  {"[4~", 0x4F},  {"[5~", 0x49},  {"[6~", 0x51},
    {"[7~", 0x47},  {"[8~", 0x4F},  {"OP", 0x3B},   {"OQ", 0x3C},   {"OR", 0x3D},   {"OS", 0x3E},
    {"[[A", 0x3B},  {"[[B", 0x3C},  {"[[C", 0x3D},  {"[[D", 0x3E},  {"[[E", 0x3F},  {"[11~", 0x3B},
    {"[12~", 0x3C}, {"[13~", 0x3D}, {"[14~", 0x3E}, {"[15~", 0x3F}, {"[17~", 0x40}, {"[18~", 0x41},
    {"[19~", 0x42}, {"[20~", 0x43}, {"[21~", 0x44}, {"[23~", 0x85}, {"[24~", 0x86},
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length stops one past what is kept: a longer sequence names no key, and no run of
// parameters a line sends can make the count overflow.
int keep_byte(EscapeSequence *sequence, unsigned char byte, int state) {
    if (sequence->length < kSequenceKeep) sequence->bytes[sequence->length] = byte;
    if (sequence->length <= kSequenceKeep) sequence->length++;
    sequence->state = state;
    return state == OUTSIDE ? SEQUENCE_ENDED : SEQUENCE_GOES_ON;
}

int break_off(EscapeSequence *sequence) {
    sequence->state = OUTSIDE;
    return SEQUENCE_BROKEN;
}

int step_after_escape(EscapeSequence *s, unsigned char byte) {
    if (byte == CSI_INTRODUCER || byte == SS3_INTRODUCER) return keep_byte(s, byte, IN_PARAMETERS);
    if (in_range(byte, FIRST_INTERMEDIATE, LAST_INTERMEDIATE)) {
        return keep_byte(s, byte, IN_INTERMEDIATE);
    }
    if (in_range(byte, FIRST_SHORT_FINAL, LAST_FINAL)) return keep_byte(s, byte, OUTSIDE);
    return break_off(s);
}

bool just_after_csi(const EscapeSequence *s) {
    return s->length == 1 && s->bytes[0] == CSI_INTRODUCER;
}

int step_parameter(EscapeSequence *s, unsigned char byte) {
    if (byte == CSI_INTRODUCER && just_after_csi(s)) return keep_byte(s, byte, AFTER_LINUX_PREFIX);
    if (in_range(byte, FIRST_INTERMEDIATE, LAST_PARAMETER)) {
        return keep_byte(s, byte, IN_PARAMETERS);
    }
    if (in_range(byte, FIRST_FINAL, LAST_FINAL)) return keep_byte(s, byte, OUTSIDE);
    return break_off(s);
}

int step_intermediate(EscapeSequence *s, unsigned char byte) {
    if (in_range(byte, FIRST_INTERMEDIATE, LAST_INTERMEDIATE)) {
        return keep_byte(s, byte, IN_INTERMEDIATE);
    }
    if (in_range(byte, FIRST_SHORT_FINAL, LAST_FINAL)) return keep_byte(s, byte, OUTSIDE);
    return break_off(s);
}

int step_linux_prefix(EscapeSequence *s, unsigned char byte) {
    if (in_range(byte, FIRST_FINAL, LAST_FINAL)) return keep_byte(s, byte, OUTSIDE);
    return break_off(s);
}

int take_plain_byte(InputFilter *filter, unsigned char byte) {
    if (byte == KEY_ESCAPE) {
        filter->after_return = 0;
        escape_sequence_start(&filter->sequence);
        return KEY_DROPPED;
    }
    int was_after_return = filter->after_return;
    filter->after_return = byte == KEY_RETURN;
    if (byte == KEY_LINE_FEED && was_after_return) return KEY_DROPPED;
    if (byte == KEY_DELETE) return KEY_BACKSPACE;
    return byte;
}

}  // namespace

void escape_sequence_start(EscapeSequence *sequence) {
    sequence->state = AFTER_ESCAPE;
    sequence->length = 0;
}

int escape_sequence_step(EscapeSequence *sequence, unsigned char byte) {
    switch (sequence->state) {
        case AFTER_ESCAPE:
            return step_after_escape(sequence, byte);
        case IN_PARAMETERS:
            return step_parameter(sequence, byte);
        case IN_INTERMEDIATE:
            return step_intermediate(sequence, byte);
        case AFTER_LINUX_PREFIX:
            return step_linux_prefix(sequence, byte);
        default:
            return break_off(sequence);
    }
}

int escape_sequence_scan_code(const EscapeSequence *sequence) {
    if (sequence->state != OUTSIDE || sequence->length > kSequenceKeep) return 0;
    size_t length = static_cast<size_t>(sequence->length);
    for (const ScanKey &key : kScanKeys) {
        if (strlen(key.sequence) == length && memcmp(key.sequence, sequence->bytes, length) == 0) {
            return key.scan_code;
        }
    }
    return 0;
}

int escape_sequence_is_key_form(const EscapeSequence *sequence) {
    if (sequence->length < 1) return 0;
    return sequence->bytes[0] == CSI_INTRODUCER || sequence->bytes[0] == SS3_INTRODUCER;
}

int escape_sequence_is_position_report(const EscapeSequence *sequence) {
    int n = sequence->length;
    if (sequence->state != OUTSIDE || n > kSequenceKeep || n < 5) return 0;
    const unsigned char *b = sequence->bytes;
    if (b[0] != CSI_INTRODUCER || b[n - 1] != 'R') return 0;
    int i = 1;
    int row_digits = 0;
    for (; i < n - 1 && in_range(b[i], '0', '9'); i++) row_digits++;
    if (row_digits == 0 || i >= n - 1 || b[i] != ';') return 0;
    int column_digits = 0;
    for (i++; i < n - 1 && in_range(b[i], '0', '9'); i++) column_digits++;
    return column_digits > 0 && i == n - 1;
}

int input_filter_step(InputFilter *filter, unsigned char byte) {
    if (filter->sequence.state == OUTSIDE) return take_plain_byte(filter, byte);
    switch (escape_sequence_step(&filter->sequence, byte)) {
        case SEQUENCE_GOES_ON:
            return KEY_DROPPED;
        case SEQUENCE_ENDED:
            return escape_sequence_is_position_report(&filter->sequence) ? KEY_DROPPED
                                                                         : KEY_SEQUENCE;
        default:
            return take_plain_byte(filter, byte);
    }
}

int input_filter_idle(InputFilter *filter) {
    if (filter->sequence.state == OUTSIDE) return KEY_DROPPED;
    filter->sequence.state = OUTSIDE;
    return KEY_SEQUENCE;
}

int input_filter_may_be_report(const InputFilter *filter) {
    const EscapeSequence &s = filter->sequence;
    if (s.state != IN_PARAMETERS || s.length < 2 || s.length > kSequenceKeep) return 0;
    if (s.bytes[0] != CSI_INTRODUCER || !in_range(s.bytes[1], '0', '9')) return 0;
    int separators = 0;
    for (int i = 2; i < s.length; i++) {
        if (s.bytes[i] == ';') {
            separators++;
        } else if (!in_range(s.bytes[i], '0', '9')) {
            return 0;
        }
    }
    return separators <= 1;
}

int input_filter_pending(const InputFilter *filter) {
    return filter->sequence.state != OUTSIDE;
}

int is_control_byte(int key) {
    return (key >= 0 && key < FIRST_PRINTABLE) || key == KEY_DELETE;
}

// The caller-input filter: DEL as backspace, CR LF as one Enter, escape sequences as one key.
//
// Sequences follow the ANSI form: ESC [ or ESC O, parameter and intermediate bytes (0x20-0x3F),
// then one final byte (0x40-0x7E); ESC, intermediates (0x20-0x2F), then a final (0x30-0x7E);
// or ESC and one final byte.  A byte that cannot continue a sequence ends it unfinished and is
// then taken on its own, so a broken sequence never swallows more than its own bytes.
#include "door/input_filter.h"

namespace {

enum FilterState {
    OUTSIDE = 0,         // plain keys
    AFTER_ESCAPE = 1,    // ESC seen, kind of sequence not yet known
    IN_PARAMETERS = 2,   // after ESC [ or ESC O: parameters until a final byte
    IN_INTERMEDIATE = 3  // after ESC and an intermediate byte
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

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

int take_plain_byte(InputFilter *filter, unsigned char byte) {
    if (byte == KEY_ESCAPE) {
        filter->after_return = 0;
        filter->state = AFTER_ESCAPE;
        return KEY_DROPPED;
    }
    int was_after_return = filter->after_return;
    filter->after_return = byte == KEY_RETURN;
    if (byte == KEY_LINE_FEED && was_after_return) return KEY_DROPPED;
    if (byte == KEY_DELETE) return KEY_BACKSPACE;
    return byte;
}

int end_sequence(InputFilter *filter) {
    filter->state = OUTSIDE;
    return KEY_SEQUENCE;
}

// A byte that cannot belong to the sequence: the sequence is dropped, the byte taken alone.
int abandon_sequence(InputFilter *filter, unsigned char byte) {
    filter->state = OUTSIDE;
    return take_plain_byte(filter, byte);
}

int take_after_escape(InputFilter *filter, unsigned char byte) {
    if (byte == CSI_INTRODUCER || byte == SS3_INTRODUCER) {
        filter->state = IN_PARAMETERS;
        return KEY_DROPPED;
    }
    if (in_range(byte, FIRST_INTERMEDIATE, LAST_INTERMEDIATE)) {
        filter->state = IN_INTERMEDIATE;
        return KEY_DROPPED;
    }
    if (in_range(byte, FIRST_SHORT_FINAL, LAST_FINAL)) return end_sequence(filter);
    return abandon_sequence(filter, byte);
}

int take_parameter(InputFilter *filter, unsigned char byte) {
    if (in_range(byte, FIRST_INTERMEDIATE, LAST_PARAMETER)) return KEY_DROPPED;
    if (in_range(byte, FIRST_FINAL, LAST_FINAL)) return end_sequence(filter);
    return abandon_sequence(filter, byte);
}

int take_intermediate(InputFilter *filter, unsigned char byte) {
    if (in_range(byte, FIRST_INTERMEDIATE, LAST_INTERMEDIATE)) return KEY_DROPPED;
    if (in_range(byte, FIRST_SHORT_FINAL, LAST_FINAL)) return end_sequence(filter);
    return abandon_sequence(filter, byte);
}

}  // namespace

int input_filter_step(InputFilter *filter, unsigned char byte) {
    switch (filter->state) {
        case AFTER_ESCAPE:
            return take_after_escape(filter, byte);
        case IN_PARAMETERS:
            return take_parameter(filter, byte);
        case IN_INTERMEDIATE:
            return take_intermediate(filter, byte);
        default:
            return take_plain_byte(filter, byte);
    }
}

int input_filter_idle(InputFilter *filter) {
    if (filter->state == OUTSIDE) return KEY_DROPPED;
    return end_sequence(filter);
}

int input_filter_pending(const InputFilter *filter) {
    return filter->state != OUTSIDE;
}

int is_control_byte(int key) {
    return (key >= 0 && key < FIRST_PRINTABLE) || key == KEY_DELETE;
}

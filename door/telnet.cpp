// The telnet decoder and encoder of a TCP line (see door/telnet.h for the rules).
#include "door/telnet.h"

#include <cstring>

namespace {

// The decoder's place between bytes, kept in TelnetState so that a command split across two reads
// resumes where it stopped. Data is 0, so the memset in telnet_reset also puts a new line into the
// data phase.
enum Phase {
    kPhaseData = 0,
    kPhaseIac,
    kPhaseOption,  // after WILL, WONT, DO or DONT; the verb is in `verb`
    kPhaseSub,
    kPhaseSubIac,
};

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kNul = 0;

struct Output {
    uint8_t* data;
    size_t data_length;
    uint8_t* reply;
    size_t reply_length;
};

void put_reply(Output* out, uint8_t verb, uint8_t option) {
    out->reply[out->reply_length++] = kTelnetIac;
    out->reply[out->reply_length++] = verb;
    out->reply[out->reply_length++] = option;
}

// The marks last until telnet_reset: the first DO 1 writes 255 251 1, a second one writes nothing.
// An option is one byte and the tables have 256 entries, so the index needs no range check.
void answer_once(Output* out, uint8_t* sent, uint8_t verb, uint8_t option) {
    if (sent[option]) return;
    sent[option] = 1;
    put_reply(out, verb, option);
}

bool door_side_option(uint8_t option) {
    return option == kTelnetOptEcho || option == kTelnetOptSga;
}

// WONT and DONT ask for what already holds (or, for ECHO and SGA, for what the door will
// not give up), so they get no answer.
void answer_negotiation(TelnetState* state, Output* out, uint8_t verb, uint8_t option) {
    if (verb == kTelnetDo) {
        if (door_side_option(option)) {
            answer_once(out, state->sent_will, kTelnetWill, option);
        } else {
            answer_once(out, state->sent_wont, kTelnetWont, option);
        }
    } else if (verb == kTelnetWill) {
        answer_once(out, state->sent_dont, kTelnetDont, option);
    }
}

// The flag is cleared before the byte is judged, so a CR swallows at most one follower: CR LF LF
// gives CR LF. It outlives the call and any command in between, so the LF of CR IAC NOP LF is
// still dropped.
void put_data(TelnetState* state, Output* out, uint8_t c) {
    if (state->after_cr) {
        state->after_cr = 0;
        if (c == kNul || c == kLf) return;
    }
    out->data[out->data_length++] = c;
    if (c == kCr) state->after_cr = 1;
}

}  // namespace

void telnet_reset(TelnetState* state) {
    memset(state, 0, sizeof *state);
}

void telnet_decode(TelnetState* state, const uint8_t* in, size_t length, uint8_t* data,
                   size_t* data_length, uint8_t* reply, size_t* reply_length) {
    Output out = {data, 0, reply, 0};
    for (size_t i = 0; i < length; i++) {
        uint8_t c = in[i];
        switch (state->phase) {
            case kPhaseData:
                if (c == kTelnetIac) {
                    state->phase = kPhaseIac;
                } else {
                    put_data(state, &out, c);
                }
                break;
            case kPhaseIac:
                if (c == kTelnetIac) {
                    put_data(state, &out, c);
                    state->phase = kPhaseData;
                } else if (c >= kTelnetWill && c <= kTelnetDont) {
                    // The verbs are the consecutive values 251 to 254, so one range test covers
                    // them.
                    state->verb = c;
                    state->phase = kPhaseOption;
                } else if (c == kTelnetSb) {
                    state->phase = kPhaseSub;
                } else {
                    state->phase = kPhaseData;  // a command without option (NOP, GA, ...)
                }
                break;
            case kPhaseOption:
                // Whatever byte follows a verb is the option, even 255, which starts no new
                // command here.
                answer_negotiation(state, &out, state->verb, c);
                state->phase = kPhaseData;
                break;
            case kPhaseSub:
                if (c == kTelnetIac) state->phase = kPhaseSubIac;
                break;
            case kPhaseSubIac:
                // Only IAC SE ends a subnegotiation. A doubled 255 returns to its body, so in 255
                // 255 240 the 240 is still content.
                state->phase = (c == kTelnetSe) ? kPhaseData : kPhaseSub;
                break;
        }
    }
    *data_length = out.data_length;
    *reply_length = out.reply_length;
}

// A 255 leaves as 255 255, which telnet_decode would turn back into one byte.
size_t telnet_encode(uint8_t c, uint8_t* out) {
    out[0] = c;
    if (c != kTelnetIac) return 1;
    out[1] = kTelnetIac;
    return 2;
}

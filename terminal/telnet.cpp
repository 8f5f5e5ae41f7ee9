// The telnet decoder and encoder of a TCP line (see terminal/telnet.h for the rules).
#include "terminal/telnet.h"

#include <cstring>

namespace {

// The decoder's place inside a command. It is kept in TelnetState between calls, so a read may cut
// a command at any byte and the next call carries on from there.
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

// Append cursors over the caller's buffers. The lengths are not checked against a capacity, so the
// room telnet.h asks for must really be there.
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

bool door_side_option(uint8_t option) {
    return option == kTelnetOptEcho || option == kTelnetOptSga;
}

// ECHO is wanted on the door's side only, so a client's WILL ECHO is refused with DONT.
bool client_side_option(uint8_t option) {
    return option == kTelnetOptSga;
}

// One side of one option: `state` is that side's entry, `agree` and `refuse` the verbs that
// answer a request to turn it on (WILL and WONT for the door's side, DO and DONT for the
// client's), `wanted` whether the door wants it on, `refused` the once-only note.
struct OptionSide {
    uint8_t* state;
    uint8_t* refused;
    uint8_t agree;
    uint8_t refuse;
    bool wanted;
};

void on_request_to_enable(Output* out, const OptionSide& side, uint8_t option) {
    switch (*side.state) {
        case kTelnetYes:
            return;  // already on: a request for what holds is not answered
        case kTelnetWantYes:
            *side.state = kTelnetYes;  // the answer to our own offer
            return;
        default:
            // A refusal leaves the state at No, so only the `refused` note silences a repeat: DO 5
            // gets WONT 5 the first time and nothing after that.
            if (side.wanted) {
                *side.state = kTelnetYes;
                put_reply(out, side.agree, option);
            } else if (!*side.refused) {
                *side.refused = 1;
                put_reply(out, side.refuse, option);
            }
    }
}

void on_request_to_disable(Output* out, const OptionSide& side, uint8_t option) {
    // The old state is read before it is overwritten, because only a change from Yes is
    // acknowledged. From WantYes, the DONT or WONT is itself the answer to our offer.
    uint8_t was = *side.state;
    *side.state = kTelnetNo;
    if (was == kTelnetYes) put_reply(out, side.refuse, option);  // the acknowledgment
}

void answer_negotiation(TelnetState* state, Output* out, uint8_t verb, uint8_t option) {
    OptionSide ours = {&state->us[option], &state->refused_do[option], kTelnetWill, kTelnetWont,
                       door_side_option(option)};
    OptionSide theirs = {&state->him[option], &state->refused_will[option], kTelnetDo, kTelnetDont,
                         client_side_option(option)};
    switch (verb) {
        case kTelnetDo:
            on_request_to_enable(out, ours, option);
            break;
        case kTelnetDont:
            on_request_to_disable(out, ours, option);
            break;
        case kTelnetWill:
            on_request_to_enable(out, theirs, option);
            break;
        // The decoder stores only the four verbs, so what is left here is WONT.
        default:
            on_request_to_disable(out, theirs, option);
    }
}

void put_data(TelnetState* state, Output* out, uint8_t c) {
    if (state->after_cr) {
        // The flag is cleared before the test, so at most one byte is dropped per CR: 13 10 10
        // gives 13 10. It lives in the state, so a CR and its LF may come in different reads.
        state->after_cr = 0;
        if (c == kNul || c == kLf) return;
    }
    out->data[out->data_length++] = c;
    if (c == kCr) state->after_cr = 1;
}

}  // namespace

void telnet_reset(TelnetState* state) {
    // Zero is the starting value of every field: kPhaseData, kTelnetNo, no CR before, no refusal
    // sent.
    memset(state, 0, sizeof *state);
}

size_t telnet_offer(TelnetState* state, uint8_t* out) {
    Output offer = {nullptr, 0, out, 0};
    const struct {
        uint8_t* side;
        uint8_t verb;
        uint8_t option;
    } wanted[] = {
        {state->us, kTelnetWill, kTelnetOptEcho},
        {state->us, kTelnetWill, kTelnetOptSga},
        {state->him, kTelnetDo, kTelnetOptSga},
    };
    for (const auto& w : wanted) {
        // An option already on or already offered is skipped, so a second call without a reset
        // between adds nothing for it.
        if (w.side[w.option] != kTelnetNo) continue;
        w.side[w.option] = kTelnetWantYes;
        put_reply(&offer, w.verb, w.option);
    }
    return offer.reply_length;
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
                    // The escaped 255 takes the same path as other data, so it also ends the wait
                    // for a NUL or LF after CR.
                    put_data(state, &out, c);
                    state->phase = kPhaseData;
                } else if (c >= kTelnetWill && c <= kTelnetDont) {
                    state->verb = c;
                    state->phase = kPhaseOption;
                } else if (c == kTelnetSb) {
                    state->phase = kPhaseSub;
                } else {
                    state->phase = kPhaseData;  // a command without option (NOP, GA, ...)
                }
                break;
            case kPhaseOption:
                answer_negotiation(state, &out, state->verb, c);
                state->phase = kPhaseData;
                break;
            case kPhaseSub:
                if (c == kTelnetIac) state->phase = kPhaseSubIac;
                break;
            case kPhaseSubIac:
                // Only IAC SE ends a subnegotiation. A doubled IAC inside it returns to kPhaseSub,
                // so 255 255 240 does not end it.
                state->phase = (c == kTelnetSe) ? kPhaseData : kPhaseSub;
                break;
        }
    }
    *data_length = out.data_length;
    *reply_length = out.reply_length;
}

size_t telnet_encode(uint8_t c, uint8_t* out) {
    out[0] = c;
    // An undoubled 255 would be read by the client as the start of a command.
    if (c != kTelnetIac) return 1;
    out[1] = kTelnetIac;
    return 2;
}

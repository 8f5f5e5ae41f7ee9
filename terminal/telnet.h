// The telnet side of a TCP line: callers reach the door with telnet clients, so commands
// and option negotiations are taken out of the received bytes and answered, and a data
// byte 0xFF is doubled on the way out.
//
// Received: IAC IAC is one data byte 0xFF; CR NUL and CR LF are one CR; every other command
// and every subnegotiation is consumed.
//
// Options: the door echoes what callers type itself and needs every key as it is typed, so it
// wants ECHO and SUPPRESS-GO-AHEAD on its own side and SUPPRESS-GO-AHEAD on the client's; a
// client in that state is in character mode without local echo.  It refuses every other
// option.  Each side of each option is in one of three states, as RFC 1143 keeps them:
//
//   state     DO / WILL received            DONT / WONT received
//   No        wanted: Yes, agree            nothing (it already holds)
//             else:   refuse (once)
//   WantYes   Yes (our offer was taken)     No (our offer was refused)
//   Yes       nothing (it already holds)    No, acknowledge (WONT / DONT)
//
// A request for what already holds is never answered, and every answer moves the state, so
// no exchange can loop (RFC 854's rule, and RFC 1143's).  A refusal of an option the door
// never does is sent at most once per option, for peers that ask again regardless.
//
// The offer at the start of a call (telnet_offer) is WILL ECHO, WILL SUPPRESS-GO-AHEAD and
// DO SUPPRESS-GO-AHEAD, each side then WantYes.  A client that a host already put in that
// state ignores it, as a request for what already holds; a host that says it negotiated
// (kovp -N) has the door send no offer at all.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kTelnetIac = 255;
constexpr uint8_t kTelnetDont = 254;
constexpr uint8_t kTelnetDo = 253;
constexpr uint8_t kTelnetWont = 252;
constexpr uint8_t kTelnetWill = 251;
constexpr uint8_t kTelnetSb = 250;
constexpr uint8_t kTelnetSe = 240;
constexpr uint8_t kTelnetOptEcho = 1;
constexpr uint8_t kTelnetOptSga = 3;

constexpr int kTelnetOptions = 256;
constexpr size_t kTelnetReplyFactor = 3;
constexpr size_t kTelnetOfferLength = 9;  // three commands of three bytes

// The state of one side of one option (see the table above).
enum TelnetOptionState : uint8_t {
    kTelnetNo = 0,
    kTelnetYes = 1,
    kTelnetWantYes = 2,
};

struct TelnetState {
    int phase;     // where in a command the last byte left the decoder
    uint8_t verb;  // WILL, WONT, DO or DONT while its option byte is awaited
    int after_cr;  // 1 when the last data byte was CR (a NUL or LF after it is dropped)
    uint8_t us[kTelnetOptions];            // the door's side of each option: TelnetOptionState
    uint8_t him[kTelnetOptions];           // the client's side of each option
    uint8_t refused_do[kTelnetOptions];    // 1 once WONT refused a DO of an unwanted option
    uint8_t refused_will[kTelnetOptions];  // 1 once DONT refused a WILL of an unwanted option
};

void telnet_reset(TelnetState* state);

// Writes the offer of the start of a call to `out` (room for kTelnetOfferLength) and notes
// each option as WantYes; returns its length.  Offers only what is still No.
size_t telnet_offer(TelnetState* state, uint8_t* out);

// Decodes `length` received bytes.  The data bytes go to `data` (room for `length` bytes)
// and the answers to send to `reply` (room for kTelnetReplyFactor * `length` bytes: a
// command split across two reads may be answered for its last byte).  Stores both lengths.
void telnet_decode(TelnetState* state, const uint8_t* in, size_t length, uint8_t* data,
                   size_t* data_length, uint8_t* reply, size_t* reply_length);

// Encodes one data byte for the line into `out` (room for 2); returns the number of bytes.
size_t telnet_encode(uint8_t c, uint8_t* out);

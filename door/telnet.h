// The telnet side of a TCP line: callers reach the door with telnet clients, so commands
// and option negotiations are taken out of the received bytes and answered, and a data
// byte 0xFF is doubled on the way out.
//
// Received: IAC IAC is one data byte 0xFF; CR NUL and CR LF are one CR; every other command
// and every subnegotiation is consumed.  Answers: the door echoes what callers type itself,
// so it agrees to ECHO and SUPPRESS-GO-AHEAD on its own side (DO -> WILL) and refuses every
// other option (DO -> WONT, WILL -> DONT).  It never sends WONT ECHO, so a late answer to the
// host's own negotiation cannot turn the client's local echo back on.  Each answer is sent
// at most once per option, which also ends any negotiation loop.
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

struct TelnetState {
    int phase;     // where in a command the last byte left the decoder
    uint8_t verb;  // WILL, WONT, DO or DONT while its option byte is awaited
    int after_cr;  // 1 when the last data byte was CR (a NUL or LF after it is dropped)
    uint8_t sent_will[kTelnetOptions];  // 1 once WILL was sent for the option
    uint8_t sent_wont[kTelnetOptions];  // 1 once WONT was sent
    uint8_t sent_dont[kTelnetOptions];  // 1 once DONT was sent
};

void telnet_reset(TelnetState* state);

// Decodes `length` received bytes.  The data bytes go to `data` (room for `length` bytes)
// and the answers to send to `reply` (room for kTelnetReplyFactor * `length` bytes: a
// command split across two reads may be answered for its last byte).  Stores both lengths.
void telnet_decode(TelnetState* state, const uint8_t* in, size_t length, uint8_t* data,
                   size_t* data_length, uint8_t* reply, size_t* reply_length);

// Encodes one data byte for the line into `out` (room for 2); returns the number of bytes.
size_t telnet_encode(uint8_t c, uint8_t* out);

// The platform layers of the door in-process: the telnet codec, the real comm layer on a
// Unix socket, a TCP loopback connection and a pseudo-terminal, and the real console's key
// decoding with standard input on a pipe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "terminal/comm.h"
#include "terminal/console.h"
#include "terminal/telnet.h"

namespace {

const std::string kIac = "\xff";
const std::string kWill = "\xfb", kWont = "\xfc", kDo = "\xfd", kDont = "\xfe";
const std::string kEcho = "\x01", kSga = "\x03", kNaws = "\x1f";

struct Decoded {
    std::string data;
    std::string reply;
};

Decoded decode(TelnetState* state, const std::string& in) {
    std::vector<uint8_t> data(in.size() + 1), reply(in.size() * kTelnetReplyFactor + 1);
    size_t data_length = 0, reply_length = 0;
    telnet_decode(state, reinterpret_cast<const uint8_t*>(in.data()), in.size(), data.data(),
                  &data_length, reply.data(), &reply_length);
    return {std::string(data.begin(), data.begin() + static_cast<long>(data_length)),
            std::string(reply.begin(), reply.begin() + static_cast<long>(reply_length))};
}

TEST(Telnet, DataCommandsAndLineEnds) {
    struct Case {
        std::string in, data;
    } cases[] = {
        {"ab", "ab"},
        {kIac + kIac + "x", "\xffx"},
        {std::string("\r\0x", 3), "\rx"},
        {"\r\nx", "\rx"},
        {"\rx\r\r\n", "\rx\r\r"},
        {kIac + "\xf1" + "x", "x"},  // NOP
        {kIac + "\xfa" + kNaws + std::string("\0\x50\0\x18", 4) + kIac + "\xf0" + "y", "y"},
        {kIac + "\xfa" + kIac + kIac + kIac + "\xf0" + "z", "z"},  // IAC IAC inside SB
    };
    for (const Case& c : cases) {
        TelnetState state;
        telnet_reset(&state);
        EXPECT_EQ(decode(&state, c.in).data, c.data) << c.data;
    }
}

TEST(Telnet, SplitAcrossReads) {
    TelnetState state;
    telnet_reset(&state);
    EXPECT_EQ(decode(&state, "a\r").data, "a\r");
    EXPECT_EQ(decode(&state, "\nb").data, "b");
    EXPECT_EQ(decode(&state, kIac).data, "");
    EXPECT_EQ(decode(&state, kDo).data, "");
    Decoded last = decode(&state, kEcho + "c");
    EXPECT_EQ(last.data, "c");
    EXPECT_EQ(last.reply, kIac + kWill + kEcho);  // answered on the command's last byte
}

std::string offer_bytes(TelnetState* state) {
    uint8_t out[kTelnetOfferLength];
    size_t n = telnet_offer(state, out);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Each case: what the door offered first ("" for nothing), then what the client sent in
// turn, and what the door answered to each.  Every answer changes a state, and a request
// for what holds gets none: no exchange can go on for ever.
TEST(Telnet, NegotiatesEachOptionAsRfc1143Asks) {
    const std::string offer = kIac + kWill + kEcho + kIac + kWill + kSga + kIac + kDo + kSga;
    struct Step {
        std::string in, reply;
    };
    struct Case {
        const char* what;
        bool offered;
        std::vector<Step> steps;
    } cases[] = {
        {"the client takes the offer: no answers",
         true,
         {{kIac + kDo + kEcho + kIac + kDo + kSga + kIac + kWill + kSga, ""},
          {kIac + kDo + kEcho + kIac + kWill + kSga, ""}}},
        {"the client refuses the offer: no answers, and a later request is agreed to",
         true,
         {{kIac + kDont + kEcho + kIac + kWont + kSga, ""},
          {kIac + kDo + kEcho + kIac + kWill + kSga, kIac + kWill + kEcho + kIac + kDo + kSga}}},
        {"without an offer the door agrees to ECHO and SGA and refuses the rest once",
         false,
         {{kIac + kDo + kEcho + kIac + kDo + kSga + kIac + kDo + kNaws + kIac + kWill + kNaws +
               kIac + kWill + kEcho + kIac + kWill + kSga,
           kIac + kWill + kEcho + kIac + kWill + kSga + kIac + kWont + kNaws + kIac + kDont +
               kNaws + kIac + kDont + kEcho + kIac + kDo + kSga},
          {kIac + kDo + kEcho + kIac + kDo + kNaws + kIac + kWill + kNaws, ""}}},
        {"a request to turn an option off is acknowledged once, then on again",
         true,
         {{kIac + kDo + kEcho + kIac + kWill + kSga, ""},
          {kIac + kDont + kEcho + kIac + kWont + kSga, kIac + kWont + kEcho + kIac + kDont + kSga},
          {kIac + kDont + kEcho + kIac + kWont + kSga, ""},
          {kIac + kDo + kEcho, kIac + kWill + kEcho}}},
        {"a client that only ever says what holds gets nothing back",
         false,
         {{kIac + kWont + kEcho + kIac + kDont + kNaws + kIac + kWont + kNaws, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelnetState state;
        telnet_reset(&state);
        EXPECT_EQ(c.offered ? offer_bytes(&state) : "", c.offered ? offer : "");
        for (const Step& step : c.steps) EXPECT_EQ(decode(&state, step.in).reply, step.reply);
    }
}

TEST(Telnet, TheOfferIsMadeOnce) {
    TelnetState state;
    telnet_reset(&state);
    EXPECT_EQ(offer_bytes(&state).size(), kTelnetOfferLength);
    EXPECT_EQ(offer_bytes(&state), "");
    decode(&state, kIac + kDo + kEcho);
    EXPECT_EQ(offer_bytes(&state), "") << "nothing offered that holds already";
}

TEST(Telnet, EncodeDoublesIac) {
    uint8_t out[2];
    EXPECT_EQ(telnet_encode(0xFF, out), 2u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(telnet_encode('a', out), 1u);
    EXPECT_EQ(out[0], 'a');
}

TEST(CommDevice, SerialNamesMapToTtyS) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {{"com1", "/dev/ttyS0"}, {"com4", "/dev/ttyS3"}, {"com12", "/dev/ttyS11"},
                 {"com0", nullptr},      {"com", nullptr},       {"com1x", nullptr},
                 {"lpt1", nullptr},      {"com-1", nullptr}};
    for (const Case& c : cases) {
        char path[64];
        int ok = comm_device_path(c.name, path, sizeof path);
        EXPECT_EQ(ok, c.path ? 1 : 0) << c.name;
        if (c.path && ok) {
            EXPECT_STREQ(path, c.path);
        }
    }
}

// Reads what arrives on `fd` within a short time.
std::string drain(int fd, int wait_ms = 200) {
    std::string got;
    char buf[256];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        wait_ms = 50;
    }
    return got;
}

void put(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Everything the line has received, through peek and read_char.
std::string received(int16_t handle, int tries = 20) {
    std::string got;
    for (int i = 0; i < tries; i++) {
        while (kRealComm.peek(handle) != kCommNoChar) {
            got += static_cast<char>(kRealComm.read_char(handle));
        }
        usleep(10000);
    }
    return got;
}

void write_text(int16_t handle, const std::string& text) {
    for (char c : text) kRealComm.write_char(handle, static_cast<unsigned char>(c));
}

TEST(RealComm, RefusesDescriptorsThatAreNoLine) {
    int16_t handle = 0;
    EXPECT_EQ(kRealComm.open_by_number(900, &handle, 2100, 2100), kCommFailed);  // not open
    EXPECT_EQ(kRealComm.open_by_number(0, &handle, 2100, 2100), kCommFailed);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(kRealComm.open_by_number(pipe_fds[1] + 1, &handle, 2100, 2100), kCommFailed);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int file = open("/tmp", O_RDONLY);
    EXPECT_EQ(kRealComm.open_by_number(file + 1, &handle, 2100, 2100), kCommFailed);
    close(file);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(kRealComm.carrier(handle), 0);
}

TEST(RealComm, UnixSocketPassesBytesUnchangedAndSeesTheHangUp) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int16_t handle = 0;
    ASSERT_EQ(kRealComm.open_by_number(pair[1] + 1, &handle, 2100, 2100), kCommOk);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(kRealComm.carrier(handle), 1);
    put(pair[0], "a\xff\r\n" + std::string(1, '\0'));
    EXPECT_EQ(received(handle), std::string("a\xff\r\n\0", 5));
    write_text(handle, "x\xffy");
    EXPECT_EQ(kRealComm.carrier(handle), 1);  // flushes the output
    EXPECT_EQ(drain(pair[0]), "x\xffy");
    put(pair[0], std::string(70, 'k'));
    usleep(20000);
    char block[50];
    int16_t count = 0;
    kRealComm.read_block(handle, block, 50, &count);
    EXPECT_EQ(count, 50);
    kRealComm.read_block(handle, block, 50, &count);
    EXPECT_EQ(count, 20);
    kRealComm.read_block(handle, block, 50, &count);
    EXPECT_EQ(count, 0);
    close(pair[0]);
    EXPECT_EQ(kRealComm.carrier(handle), 0);
    kRealComm.write_char(handle, 'z');  // writing to a gone caller must not kill the door
    EXPECT_EQ(kRealComm.carrier(handle), 0);
    kRealComm.close(handle);
    close(pair[1]);
}

// A connected TCP pair on the loopback interface: {ours, the door's}.
bool tcp_pair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return false;
    }
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[0], reinterpret_cast<sockaddr*>(&address), size) != 0) return false;
    fds[1] = accept(listener, nullptr, nullptr);
    close(listener);
    return fds[1] >= 0;
}

TEST(RealComm, TcpSocketSpeaksTelnet) {
    int fds[2];
    ASSERT_TRUE(tcp_pair(fds));
    int16_t handle = 0;
    ASSERT_EQ(kRealComm.open_by_number(fds[1] + 1, &handle, 2100, 2100), kCommOk);
    put(fds[0], kIac + kDo + kEcho + "a" + kIac + kIac + kIac + kWill + kNaws + "\r" +
                    std::string(1, '\0') + "b\r\n");
    EXPECT_EQ(received(handle), "a\xff\rb\r");
    // The offer first; the DO ECHO takes it and needs no answer.
    EXPECT_EQ(drain(fds[0]), kIac + kWill + kEcho + kIac + kWill + kSga + kIac + kDo + kSga + kIac +
                                 kDont + kNaws);
    write_text(handle, "x\xffy");
    kRealComm.carrier(handle);
    EXPECT_EQ(drain(fds[0]), "x\xff\xffy");
    close(fds[0]);
    EXPECT_EQ(kRealComm.carrier(handle), 0);
    kRealComm.close(handle);
    close(fds[1]);
}

TEST(RealComm, ATcpLineOffersNothingWhenTheHostNegotiated) {
    int fds[2];
    ASSERT_TRUE(tcp_pair(fds));
    comm_telnet_offer = 0;
    int16_t handle = 0;
    ASSERT_EQ(kRealComm.open_by_number(fds[1] + 1, &handle, 2100, 2100), kCommOk);
    comm_telnet_offer = 1;
    write_text(handle, "x");
    EXPECT_EQ(received(handle), "");
    EXPECT_EQ(drain(fds[0]), "x");
    // The client's late answers to the host's own offer: the door agrees, and once only.
    put(fds[0], kIac + kDo + kEcho + kIac + kDo + kSga + kIac + kDo + kEcho);
    EXPECT_EQ(received(handle), "");
    EXPECT_EQ(drain(fds[0]), kIac + kWill + kEcho + kIac + kWill + kSga);
    kRealComm.close(handle);
    close(fds[0]);
    close(fds[1]);
}

TEST(RealComm, PseudoTerminalRunsRawAndIsRestoredAndLosesCarrierWithItsMaster) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    tcgetattr(slave, &before);
    ASSERT_TRUE(before.c_lflag & ECHO);
    int16_t handle = 0;
    ASSERT_EQ(kRealComm.open_by_number(slave + 1, &handle, 2100, 2100), kCommOk);
    struct termios during;
    tcgetattr(slave, &during);
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON));
    put(master, "q\r");
    EXPECT_EQ(received(handle), "q\r");  // no line editing, no CR translation
    EXPECT_EQ(kRealComm.carrier(handle), 1);
    kRealComm.close(handle);
    struct termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ASSERT_EQ(kRealComm.open_by_number(slave + 1, &handle, 2100, 2100), kCommOk);
    close(master);
    EXPECT_EQ(kRealComm.carrier(handle), 0);
    kRealComm.close(handle);
    close(slave);
}

TEST(RealComm, ALineOnStandardInputIsRecognised) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int saved_stdin = dup(0);
    int16_t handle = 0;
    ASSERT_EQ(kRealComm.open_by_number(pair[1] + 1, &handle, 2100, 2100), kCommOk);
    EXPECT_EQ(comm_line_is_stdio(handle), 0);
    kRealComm.close(handle);
    dup2(pair[1], 0);
    ASSERT_EQ(kRealComm.open_by_number(1, &handle, 2100, 2100), kCommOk);
    EXPECT_EQ(comm_line_is_stdio(handle), 1);
    kRealComm.close(handle);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(pair[0]);
    close(pair[1]);
}

// Standard input on a pipe for the real console, put back when the test ends.
struct KeyboardPipe {
    int writer = -1;
    int saved_stdin = -1;
    KeyboardPipe() {
        int fds[2];
        if (pipe(fds) != 0) return;
        saved_stdin = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        writer = fds[1];
    }
    ~KeyboardPipe() {
        if (writer >= 0) close(writer);
        if (saved_stdin >= 0) dup2(saved_stdin, 0), close(saved_stdin);
    }
};

// The local keyboard's sequences through the real console: a key the door knows as the PC
// pair, whichever terminal's form it came in, also when it comes in two pieces (the second
// within the ESC wait); anything else as it was typed.  The keyboard is left open, for the
// test below.
TEST(ConsoleKeys, LocalSequencesBecomePcKeysWhateverTheirForm) {
    struct Case {
        const char* what;
        std::string first, second;  // the second piece comes 50 ms after the first
        std::vector<int> keys;
    } cases[] = {
        {"xterm F1", "\033OP", "", {0, 0x3B}},
        {"VT F1", "\033[11~", "", {0, 0x3B}},
        {"F12", "\033[24~", "", {0, 0x86}},
        {"Up", "\033[A", "", {0, 0x48}},
        {"SS3 Right", "\033OC", "", {0, 0x4D}},
        {"Page Down", "\033[6~", "", {0, 0x51}},
        {"Linux console F1 takes its letter", "\033[[Aa", "", {0, 0x3B, 'a'}},
        {"Linux console F5", "\033[[E", "", {0, 0x3F}},
        {"split inside the sequence", "\033[", "[B", {0, 0x3C}},
        {"split after the ESC", "\033", "OQ", {0, 0x3C}},
        {"broken by a CR: as typed", "\033[1\r", "", {27, '[', '1', '\r'}},
        {"ESC ESC: both as typed", "\033\033", "", {27, 27}},
        {"lone ESC after its wait", "\033", "", {27}},
    };
    KeyboardPipe keyboard;
    ASSERT_GE(keyboard.writer, 0);
    for (const Case& c : cases) {
        put(keyboard.writer, c.first);
        std::thread second([&] {
            if (c.second.empty()) return;
            usleep(50 * 1000);
            put(keyboard.writer, c.second);
        });
        std::vector<int> got;
        for (size_t i = 0; i < c.keys.size(); i++) got.push_back(kRealConsole.read_key());
        second.join();
        EXPECT_EQ(got, c.keys) << c.what;
        EXPECT_EQ(kRealConsole.key_waiting(), 0) << c.what;
    }
}

// The real console with standard input on a pipe: keys in the PC form, the lone ESC after
// its wait, and the end of input.
TEST(ConsoleKeys, RealConsoleDecodesStandardInput) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int saved_stdin = dup(0);
    dup2(pipe_fds[0], 0);
    close(pipe_fds[0]);
    auto keys = [](int n) {
        std::vector<int> got;
        for (int i = 0; i < n; i++) got.push_back(kRealConsole.read_key());
        return got;
    };
    put(pipe_fds[1], "a\033[A\033OPb\033[99~c\033xd");
    EXPECT_EQ(keys(9), (std::vector<int>{'a', 0, 0x48, 0, 0x3B, 'b', 'c', 27, 'x'}));
    EXPECT_EQ(keys(1), std::vector<int>{'d'});
    EXPECT_EQ(kRealConsole.key_waiting(), 0);
    put(pipe_fds[1], "\033");
    EXPECT_EQ(keys(1), std::vector<int>{27});  // alone after its wait
    put(pipe_fds[1], "z");
    close(pipe_fds[1]);
    EXPECT_EQ(kRealConsole.key_waiting(), 1);
    EXPECT_EQ(kRealConsole.ended(), 0);
    EXPECT_EQ(keys(1), std::vector<int>{'z'});
    EXPECT_EQ(kRealConsole.read_key(), kConsoleNoKey);
    EXPECT_EQ(kRealConsole.ended(), 1);
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

}  // namespace

// A line whose peer stops reading: every write of the real layer returns, the stall hook is
// asked while the line is full, a peer that reads again gets every byte in order, and once
// the door drops the output nothing waits on the line.  The host's descriptor keeps its
// blocking mode throughout.
int stalls = 0;
int stall_peer = -1;
std::string stall_received;
int stall_reads_left = 0;  // the peer reads on this many stalls, then stops for good

void on_stall() {
    stalls++;
    if (stall_reads_left > 0) {
        stall_reads_left--;
        stall_received += drain(stall_peer, 0);
        return;
    }
    comm_drop_output();
}

TEST(RealComm, WritesNeverBlockOnAFullLineOfAnyKind) {
    enum Kind { kUnix, kTcp, kPty };
    for (Kind kind : {kUnix, kTcp, kPty}) {
        SCOPED_TRACE(kind);
        int fds[2] = {-1, -1};  // {peer, the door's}
        if (kind == kUnix) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        } else if (kind == kTcp) {
            ASSERT_TRUE(tcp_pair(fds));
            int small = 32768;  // so that the loopback fills as a slow modem line would
            setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        } else {
            ASSERT_EQ(openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr), 0);
        }
        int flags_before = fcntl(fds[1], F_GETFL);
        ASSERT_EQ(flags_before & O_NONBLOCK, 0);
        int16_t handle = 0;
        comm_telnet_offer = 0;  // the bytes on the line are the text's alone
        ASSERT_EQ(kRealComm.open_by_number(fds[1] + 1, &handle, 2100, 2100), kCommOk);
        comm_telnet_offer = 1;
        comm_output_stalled = on_stall;
        stall_peer = fds[0];
        stall_received.clear();
        stalls = 0;
        // A slow reader: the line fills, the peer reads a piece at each stall.
        std::string text;
        for (int i = 0; text.size() < (1u << 19); i++) text += "line " + std::to_string(i) + "\r\n";
        stall_reads_left = 1 << 30;
        write_text(handle, text);
        EXPECT_EQ(kRealComm.carrier(handle), 1);
        EXPECT_GT(stalls, 0);
        for (int i = 0; i < 50 && stall_received.size() < text.size(); i++) {
            stall_received += drain(fds[0], 100);
        }
        EXPECT_TRUE(stall_received == text) << stall_received.size() << " of " << text.size();
        // A peer that stops reading: the door drops the output at the first stall.
        stall_reads_left = 0;
        stalls = 0;
        write_text(handle, text);
        kRealComm.carrier(handle);
        EXPECT_EQ(stalls, 1);
        write_text(handle, text);  // dropped at once, no wait
        kRealComm.carrier(handle);
        EXPECT_EQ(stalls, 1);
        EXPECT_EQ(fcntl(fds[1], F_GETFL), flags_before);
        kRealComm.close(handle);
        comm_output_stalled = nullptr;
        close(fds[0]);
        close(fds[1]);
    }
}

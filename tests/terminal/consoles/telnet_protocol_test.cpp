// The telnet protocol machine without sockets: what it delivers and answers for received bytes,
// how it puts keyboard input and window sizes on the wire, and, over seeded random input, that
// the way the bytes are split never changes the outcome and the bounds always hold.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/consoles/telnet.hpp"

namespace klv::telnet {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The size message for an 80 by 24 window.
const std::string kNaws80x24 = bytes({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE});
const std::string kTtypeIs =
    bytes({IAC, SB, TERMINAL_TYPE, TTYPE_IS}) + "XTERM-256COLOR" + bytes({IAC, SE});
const std::string kTtypeSend = bytes({IAC, SB, TERMINAL_TYPE, TTYPE_SEND, IAC, SE});

struct Received {
    std::string delivered;
    std::string replies;
};

Received feed(TelnetProtocol& protocol, const std::vector<std::string>& chunks) {
    Received out;
    for (const auto& chunk : chunks)
        protocol.receive(chunk, out.delivered, out.replies);
    return out;
}

struct ReceiveCase {
    const char* name;
    std::vector<std::string> chunks;  // one receive call each
    std::string delivered;
    std::string replies;
};

TEST(TelnetProtocolReceive, DeliversDataAndAnswersTheVerbs) {
    const std::vector<ReceiveCase> cases = {
        {"plain data", {"hello"}, "hello", ""},
        {"a doubled 255 is one data byte",
         {"a" + bytes({IAC, IAC}) + "b"},
         "a\xff"
         "b",
         ""},
        {"a doubled 255 split over reads",
         {"a\xff",
          "\xff"
          "b"},
         "a\xff"
         "b",
         ""},
        {"DO ECHO is refused every time",
         {bytes({IAC, DO, ECHO}), bytes({IAC, DO, ECHO})},
         "",
         bytes({IAC, WONT, ECHO, IAC, WONT, ECHO})},
        {"DO NAWS after our offer gets only the size", {bytes({IAC, DO, NAWS})}, "", kNaws80x24},
        {"DO NAWS twice sends the size once",
         {bytes({IAC, DO, NAWS, IAC, DO, NAWS})},
         "",
         kNaws80x24},
        {"DO NAWS after DONT NAWS is offered again",
         {bytes({IAC, DONT, NAWS}), bytes({IAC, DO, NAWS})},
         "",
         bytes({IAC, WILL, NAWS}) + kNaws80x24},
        {"DONT of an enabled option is answered once",
         {bytes({IAC, DO, SUPPRESS_GO_AHEAD, IAC, DONT, SUPPRESS_GO_AHEAD, IAC, DONT,
                 SUPPRESS_GO_AHEAD})},
         "",
         bytes({IAC, WILL, SUPPRESS_GO_AHEAD, IAC, WONT, SUPPRESS_GO_AHEAD})},
        {"DO of an unknown option is refused", {bytes({IAC, DO, 39})}, "", bytes({IAC, WONT, 39})},
        {"WILL ECHO and WILL SGA that we asked for need no answer",
         {bytes({IAC, WILL, ECHO, IAC, WILL, SUPPRESS_GO_AHEAD, IAC, WILL, ECHO})},
         "",
         ""},
        {"WILL BINARY not asked for is accepted once",
         {bytes({IAC, WILL, TRANSMIT_BINARY, IAC, WILL, TRANSMIT_BINARY})},
         "",
         bytes({IAC, DO, TRANSMIT_BINARY})},
        {"WILL of an unknown option is refused every time",
         {bytes({IAC, WILL, 5, IAC, WILL, 5})},
         "",
         bytes({IAC, DONT, 5, IAC, DONT, 5})},
        {"WILL TERMINAL-TYPE from the server is refused",
         {bytes({IAC, WILL, TERMINAL_TYPE})},
         "",
         bytes({IAC, DONT, TERMINAL_TYPE})},
        {"WONT of an option never enabled is not answered", {bytes({IAC, WONT, ECHO})}, "", ""},
        {"WONT of an enabled option is answered once",
         {bytes({IAC, WILL, ECHO, IAC, WONT, ECHO, IAC, WONT, ECHO})},
         "",
         bytes({IAC, DONT, ECHO})},
        {"a verb split over three reads",
         {"x\xff", bytes({DO}), bytes({ECHO}) + "y"},
         "xy",
         bytes({IAC, WONT, ECHO})},
        {"TERMINAL-TYPE SEND before DO is ignored", {kTtypeSend}, "", ""},
        {"TERMINAL-TYPE SEND after DO gets the type",
         {bytes({IAC, DO, TERMINAL_TYPE}), kTtypeSend},
         "",
         kTtypeIs},
        {"a subnegotiation split byte by byte",
         {bytes({IAC, DO, TERMINAL_TYPE}), bytes({IAC}), bytes({SB}), bytes({TERMINAL_TYPE}),
          bytes({TTYPE_SEND}), bytes({IAC}), bytes({SE})},
         "",
         kTtypeIs},
        {"IAC with another byte inside a subnegotiation drops it",
         {bytes({IAC, DO, TERMINAL_TYPE, IAC, SB, TERMINAL_TYPE, TTYPE_SEND, IAC, 'x'}) + "z" +
          bytes({IAC, SE})},
         "z",
         ""},
        {"other commands are ignored",
         {bytes({IAC, 241, IAC, 249, IAC, SE, IAC, 7}) + "ok"},
         "ok",
         ""},
        {"CR NUL is delivered as CR", {"a\r" + std::string(1, '\0') + "b"}, "a\rb", ""},
        {"CR NUL split over reads", {"a\r", std::string(1, '\0')}, "a\r", ""},
        {"CR LF stays", {"a\r\nb"}, "a\r\nb", ""},
        {"a NUL not after CR is delivered", {std::string("a\0b", 3)}, std::string("a\0b", 3), ""},
        {"a NUL after a received 255 is delivered", {bytes({IAC, IAC, 0})}, bytes({IAC, 0}), ""},
        {"CR NUL under binary is delivered whole",
         {bytes({IAC, WILL, TRANSMIT_BINARY}), "\r" + std::string(1, '\0')},
         "\r" + std::string(1, '\0'),
         bytes({IAC, DO, TRANSMIT_BINARY})},
    };
    for (const auto& c : cases) {
        TelnetProtocol protocol(80, 24);
        const auto got = feed(protocol, c.chunks);
        EXPECT_EQ(got.delivered, c.delivered) << c.name;
        EXPECT_EQ(got.replies, c.replies) << c.name;
    }
}

TEST(TelnetProtocolReceive, StartsWithItsOffersAndRequestsMarked) {
    EXPECT_EQ(TelnetProtocol::opening(),
              bytes({255, 251, 31, 255, 251, 24, 255, 253, 3, 255, 253, 1}));
    TelnetProtocol protocol(0, 0);
    EXPECT_EQ(protocol.width(), 1);
    EXPECT_EQ(protocol.height(), 1);
    for (int o = 0; o < 256; ++o) {
        const auto option = static_cast<std::uint8_t>(o);
        EXPECT_FALSE(protocol.local(option).enabled) << o;
        EXPECT_FALSE(protocol.remote(option).enabled) << o;
        EXPECT_EQ(protocol.local(option).requested, o == NAWS || o == TERMINAL_TYPE) << o;
        EXPECT_EQ(protocol.remote(option).requested, o == ECHO || o == SUPPRESS_GO_AHEAD) << o;
    }
}

TEST(TelnetProtocolReceive, KeepsTheFirst1024BytesOfALongSubnegotiation) {
    TelnetProtocol protocol(80, 24);
    Received got =
        feed(protocol, {bytes({IAC, DO, TERMINAL_TYPE, IAC, SB, TERMINAL_TYPE, TTYPE_SEND}) +
                        std::string(1099, 'q')});
    EXPECT_EQ(protocol.subnegotiation_size(), 1024u);
    // A doubled 255 past the limit is dropped too, and the end still finishes it.
    protocol.receive(bytes({IAC, IAC, IAC, SE}), got.delivered, got.replies);
    EXPECT_EQ(protocol.state(), TelnetProtocol::State::data);
    EXPECT_EQ(protocol.subnegotiation_size(), 0u);
    EXPECT_EQ(got.delivered, "");
    EXPECT_EQ(got.replies, kTtypeIs);
}

TEST(TelnetProtocolSend, TranslatesLineEndsAndDoubles255) {
    struct Case {
        const char* name;
        bool binary;
        std::vector<std::string> writes;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"a CR LF", false, {"a\r\n"}, "a\r\n"},
        {"a lone CR becomes CR LF", false, {"a\r"}, "a\r\n"},
        {"CR and LF in two writes", false, {"a\r", "\nb"}, "a\r\nb"},
        {"a lone LF stays", false, {"\n"}, "\n"},
        {"LF LF after CR keeps the second", false, {"\r\n\n"}, "\r\n\n"},
        {"CR CR LF", false, {"\r\r\n"}, "\r\n\r\n"},
        {"an LF after another byte after CR stays", false, {"\rx\n"}, "\r\nx\n"},
        {"255 is doubled",
         false,
         {"\xff"
          "a\xff"},
         "\xff\xff"
         "a\xff\xff"},
        {"binary: CR alone", true, {"a\r"}, "a\r"},
        {"binary: CR LF in two writes", true, {"\r", "\n"}, "\r\n"},
        {"binary: 255 is still doubled", true, {"\xff"}, "\xff\xff"},
    };
    for (const auto& c : cases) {
        TelnetProtocol protocol(80, 24);
        if (c.binary) {
            std::string delivered, replies;
            protocol.receive(bytes({IAC, DO, TRANSMIT_BINARY}), delivered, replies);
            ASSERT_TRUE(protocol.local(TRANSMIT_BINARY).enabled) << c.name;
        }
        std::string wire;
        for (const auto& w : c.writes)
            wire += protocol.encode(w);
        EXPECT_EQ(wire, c.wire) << c.name;
    }
}

TEST(TelnetProtocolSend, WindowSizeDoubles255AndNeverSendsZero) {
    struct Case {
        std::uint16_t cols, rows;
        std::string message;
    };
    const std::vector<Case> cases = {
        {80, 24, kNaws80x24},
        {255, 40, bytes({IAC, SB, NAWS, 0, 255, 255, 0, 40, IAC, SE})},
        {0, 0, bytes({IAC, SB, NAWS, 0, 1, 0, 1, IAC, SE})},
        {65535, 511, bytes({IAC, SB, NAWS, 255, 255, 255, 255, 1, 255, 255, IAC, SE})},
        {300, 1, bytes({IAC, SB, NAWS, 1, 44, 0, 1, IAC, SE})},
    };
    TelnetProtocol protocol(80, 24);
    EXPECT_EQ(protocol.window_size(), "");  // NAWS not in force yet
    std::string delivered, replies;
    protocol.receive(bytes({IAC, DO, NAWS}), delivered, replies);
    for (const auto& c : cases) {
        protocol.set_window(c.cols, c.rows);
        EXPECT_EQ(protocol.window_size(), c.message) << c.cols << "x" << c.rows;
    }
    protocol.receive(bytes({IAC, DONT, NAWS}), delivered, replies);
    EXPECT_EQ(protocol.window_size(), "");
}

// Two machines answering each other's replies come to rest: no option is negotiated for ever.
TEST(TelnetProtocolReceive, TwoPeersAnsweringEachOtherComeToRest) {
    TelnetProtocol a(80, 24);
    TelnetProtocol b(100, 30);
    std::string to_b = TelnetProtocol::opening() +
                       bytes({IAC, DO, TRANSMIT_BINARY, IAC, WILL, TRANSMIT_BINARY, IAC, DO, 39});
    std::string to_a = TelnetProtocol::opening();
    int rounds = 0;
    while ((!to_a.empty() || !to_b.empty()) && rounds < 20) {
        std::string delivered, from_a, from_b;
        a.receive(to_a, delivered, from_a);
        b.receive(to_b, delivered, from_b);
        EXPECT_EQ(delivered, "");
        to_a = std::move(from_b);
        to_b = std::move(from_a);
        ++rounds;
    }
    EXPECT_LT(rounds, 5);
    // Neither accepts the other's NAWS or terminal type, neither echoes for the other; both
    // suppress go-ahead and transmit binary.
    for (const auto* p : {&a, &b}) {
        EXPECT_FALSE(p->local(NAWS).enabled);
        EXPECT_FALSE(p->local(TERMINAL_TYPE).enabled);
        EXPECT_FALSE(p->remote(ECHO).enabled);
        EXPECT_TRUE(p->remote(SUPPRESS_GO_AHEAD).enabled);
        EXPECT_TRUE(p->local(SUPPRESS_GO_AHEAD).enabled);
    }
    EXPECT_TRUE(a.remote(TRANSMIT_BINARY).enabled);
    EXPECT_TRUE(b.local(TRANSMIT_BINARY).enabled);
    EXPECT_FALSE(b.local(39).enabled);
}

// Checks that `replies` is a sequence of whole commands: three-byte verbs and finished
// subnegotiations.
bool well_formed(const std::string& replies) {
    std::size_t i = 0;
    while (i < replies.size()) {
        const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(replies[k]); };
        if (at(i) != IAC || i + 1 >= replies.size()) return false;
        if (at(i + 1) >= WILL && at(i + 1) <= DONT) {
            if (i + 2 >= replies.size()) return false;
            i += 3;
            continue;
        }
        if (at(i + 1) != SB) return false;
        std::size_t k = i + 2;
        while (k + 1 < replies.size() && !(at(k) == IAC && at(k + 1) == SE)) {
            if (at(k) == IAC) {
                if (at(k + 1) != IAC) return false;
                ++k;
            }
            ++k;
        }
        if (k + 1 >= replies.size()) return false;
        i = k + 2;
    }
    return true;
}

TEST(TelnetProtocolReceive, RandomInputKeepsTheInvariants) {
    std::mt19937 random(20261227);
    const std::vector<int> special = {IAC,
                                      IAC,
                                      IAC,
                                      DO,
                                      DONT,
                                      WILL,
                                      WONT,
                                      SB,
                                      SE,
                                      0,
                                      '\r',
                                      '\n',
                                      NAWS,
                                      TERMINAL_TYPE,
                                      ECHO,
                                      TRANSMIT_BINARY,
                                      SUPPRESS_GO_AHEAD,
                                      TTYPE_SEND};
    for (int run = 0; run < 300; ++run) {
        std::string input;
        const int length = std::uniform_int_distribution<int>(0, 3000)(random);
        for (int i = 0; i < length; ++i) {
            if (random() % 3 == 0)
                input.push_back(static_cast<char>(random() % 256));
            else
                input.push_back(static_cast<char>(special[random() % special.size()]));
        }
        TelnetProtocol whole(80, 24);
        std::string delivered, replies;
        whole.receive(input, delivered, replies);

        TelnetProtocol split(80, 24);
        std::string split_delivered, split_replies;
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + random() % 7);
            split.receive(std::string_view(input).substr(at, n), split_delivered, split_replies);
            EXPECT_LE(split.subnegotiation_size(), kSubnegotiationLimit);
            at += n;
        }
        ASSERT_EQ(split_delivered, delivered) << run;
        ASSERT_EQ(split_replies, replies) << run;
        EXPECT_TRUE(well_formed(replies)) << run;
        // Never more data than came in, and never an echo offer or an unknown option enabled.
        EXPECT_LE(delivered.size(), input.size());
        EXPECT_FALSE(whole.local(ECHO).enabled);
        for (int o = 0; o < 256; ++o) {
            const auto option = static_cast<std::uint8_t>(o);
            if (whole.local(option).enabled) {
                EXPECT_TRUE(o == 0 || o == 3 || o == 24 || o == 31) << o;
            }
            if (whole.remote(option).enabled) {
                EXPECT_TRUE(o == 0 || o == 1 || o == 3) << o;
            }
        }
        EXPECT_GE(whole.width(), 1);
        EXPECT_GE(whole.height(), 1);
    }
}

}  // namespace
}  // namespace klv::telnet

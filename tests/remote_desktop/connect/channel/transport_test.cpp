// Direct framing over real loopback TCP, and which addresses are offered and accepted.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "remote_desktop/connect/connect_fixture.hpp"

namespace klv::remote_connect::transport {
namespace {

using test::be32;
using test::write_all;

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct StreamCase {
    const char* name;
    std::vector<std::uint8_t> stream;  // written whole, then the writer closes
    std::size_t limit;
    const char* error;       // nullptr: no error
    std::size_t record_len;  // 0: a clean end
};

TEST(ConnectDirectTransport, ReaderRulesOverLoopback) {
    const std::vector<StreamCase> cases = {
        {"length 0", be32(0), kMaxRecord, "record length 0 out of range", 0},
        {"length over the limit", be32(2'097'217), kMaxRecord, "record length 2097217 out of range",
         0},
        {"length at the limit", cat(be32(2'097'216), std::vector<std::uint8_t>(2'097'216, 7)),
         kMaxRecord, nullptr, 2'097'216},
        {"closed inside the length", {0, 0}, kMaxRecord, nullptr, 0},
        {"closed at once", {}, kMaxRecord, nullptr, 0},
        {"closed inside a record", cat(be32(10), {1, 2, 3, 4, 5}), kMaxRecord,
         "the stream ended inside a record (5 of 10 bytes)", 0},
        // Before anything is authenticated a handshake takes no more than 4,096 bytes, so that
        // announced lengths cost the host nothing.
        {"handshake limit", be32(4'097), kHandshakeRecord, "record length 4097 out of range", 0},
        {"handshake at its limit", cat(be32(4'096), std::vector<std::uint8_t>(4'096, 1)),
         kHandshakeRecord, nullptr, 4'096},
        {"announcing 2 MiB to a handshake", be32(2'097'216), kHandshakeRecord,
         "record length 2097216 out of range", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = test::tcp_pair();
        auto t = test::direct(b);
        std::thread writer([fd = a, &c] {
            write_all(fd, c.stream);
            ::shutdown(fd, SHUT_WR);
        });
        auto r = t.reader.recv(c.limit);
        writer.join();
        ::close(a);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        } else if (c.record_len == 0) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->size(), c.record_len);
        }
    }
}

TEST(ConnectDirectTransport, WriterFramesAndRefusesOversizeWithNothingOnTheWire) {
    auto [a, b] = test::tcp_pair();
    auto writer = test::direct(a);
    auto reader = test::direct(b);
    std::vector<std::uint8_t> big(kMaxRecord, 0x5a);
    std::thread sending([&] {
        EXPECT_TRUE(writer.writer.send(big));
        std::vector<std::uint8_t> over(kMaxRecord + 1, 1);
        auto r = writer.writer.send(over);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "record too large (2097217 bytes)");
        EXPECT_TRUE(writer.writer.send(std::vector<std::uint8_t>{9}));
        writer.writer.shutdown_send();
    });
    auto first = reader.reader.recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, big);
    // The refused record left no trace: the next frame is the one-byte record.
    auto second = reader.reader.recv();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, std::vector<std::uint8_t>{9});
    auto end = reader.reader.recv();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    sending.join();
}

TEST(ConnectDirectTransport, DeadlineAndCloseReturnAWaitingReader) {
    auto [a, b] = test::tcp_pair();
    auto t = test::direct(b);
    auto r =
        t.reader.recv(kMaxRecord, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front().domain, kTimedOutDomain);
    std::thread closer([&] {
        // Waits until the reader below is blocked in recv (no way to see it; closing first is
        // also fine: recv then returns at once).
        t.close();
    });
    auto after = t.reader.recv();
    closer.join();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    ::close(a);
}

TEST(ConnectCandidates, AcceptedAddressesAndCandidateTexts) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1:4000", true},     {"172.16.0.1:4000", true},
        {"172.31.255.255:1", true},  {"192.168.0.1:65535", true},
        {"100.64.0.1:4000", true},   {"100.127.255.255:4000", true},
        {"172.32.0.1:4000", false},  {"172.15.255.255:4000", false},
        {"100.128.0.1:4000", false}, {"100.63.255.255:4000", false},
        {"192.169.0.1:4000", false}, {"8.8.8.8:4000", false},
        {"127.0.0.1:4000", false},   {"169.254.1.1:4000", false},
        {"224.0.0.1:4000", false},   {"10.0.0.1:0", false},
        {"10.0.0.1", false},         {"10.0.0.1:", false},
        {"10.0.0.1:65536", false},   {"10.0.0.1:+80", false},
        {"10.0.0.1:80x", false},     {"[fd00::1]:4000", false},
        {"fd00::1:4000", false},     {"", false},
        {"10.0.1:4000", false},      {" 10.0.0.1:4000", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_candidate(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (parsed) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &parsed->sin_addr, text, sizeof text);
            const std::string back =
                std::string(text) + ":" + std::to_string(ntohs(parsed->sin_port));
            EXPECT_EQ(back, c.text);
            EXPECT_TRUE(is_candidate(parsed->sin_addr));
        }
    }
    auto addr = [](const char* text) {
        in_addr a{};
        ::inet_pton(AF_INET, text, &a);
        return a;
    };
    const std::vector<in_addr> listing = {addr("192.168.1.20"), addr("10.0.0.5"), addr("127.0.0.1"),
                                          addr("10.0.0.5")};
    auto picked = candidate_addresses(listing);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].s_addr, addr("10.0.0.5").s_addr);
    EXPECT_EQ(picked[1].s_addr, addr("192.168.1.20").s_addr);
    std::vector<in_addr> many;
    for (int i = 20; i > 0; --i)
        many.push_back(addr(("10.1.0." + std::to_string(i)).c_str()));
    auto eight = candidate_addresses(many);
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight.front().s_addr, addr("10.1.0.1").s_addr);
    EXPECT_EQ(eight.back().s_addr, addr("10.1.0.8").s_addr);
}

}  // namespace
}  // namespace klv::remote_connect::transport

// A host name with several addresses is tried address by address: the connection is made to
// the one that answers, and when none does the error is the last one's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"
#include "terminal/consoles/telnet.hpp"

namespace klv::telnet {
namespace {

constexpr const char* kName = "klv-two-addresses";

std::vector<sockaddr_storage> addresses_of(const char* name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<sockaddr_storage> out;
    if (::getaddrinfo(name, "1", &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        out.push_back(s);
    }
    ::freeaddrinfo(found);
    return out;
}

TEST(TelnetAddresses, TriesEachAddressInTurn) {
    const auto addresses = addresses_of(kName);
    ASSERT_EQ(addresses.size(), 2u) << "the private hosts file is missing";
    // The peer listens on the address resolved last only; the first refuses.
    const sockaddr_storage last = addresses.back();
    char address[NI_MAXHOST] = {};
    ASSERT_EQ(::getnameinfo(reinterpret_cast<const sockaddr*>(&last), sizeof last, address,
                            sizeof address, nullptr, 0, NI_NUMERICHOST),
              0);
    std::optional<test::LoopbackListener> listener(
        std::in_place, test::ListenerOptions{.address = address, .backlog = 4});
    const std::uint16_t port = listener->port();

    auto opened = open(kName, port, 80, 24);
    ASSERT_TRUE(opened) << opened.error().display();
    pty::UniqueFd peer = listener->accept();
    ASSERT_TRUE(peer);
    char opening[12];
    ASSERT_EQ(::recv(peer.get(), opening, sizeof opening, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(opening, 12), TelnetProtocol::opening());

    opened->control->shutdown();
    listener.reset();
    auto refused = open(kName, port, 80, 24);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string("could not connect to ") + kName + ":" +
                                             std::to_string(port) +
                                             " over Telnet: Connection refused");
}

}  // namespace
}  // namespace klv::telnet

// A host name with several addresses is tried address by address: the connection is made to
// the one that answers, and when none does the error is the last one's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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
    sockaddr_storage last = addresses.back();
    pty::UniqueFd listener(::socket(last.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    if (last.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(last).sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6&>(last).sin6_port = 0;
    const socklen_t size = last.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&last), size), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof last;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&last), &len);
    const std::uint16_t port =
        ntohs(last.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(last).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(last).sin6_port);

    auto opened = open(kName, port, 80, 24);
    ASSERT_TRUE(opened) << opened.error().display();
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    pty::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    char opening[12];
    ASSERT_EQ(::recv(peer.get(), opening, sizeof opening, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(opening, 12), TelnetProtocol::opening());

    opened->control->shutdown();
    listener = {};
    auto refused = open(kName, port, 80, 24);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string("could not connect to ") + kName + ":" +
                                             std::to_string(port) +
                                             " over Telnet: Connection refused");
}

}  // namespace
}  // namespace klv::telnet

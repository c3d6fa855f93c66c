#pragma once
// What the Connect transport and channel tests share: a connected pair of loopback TCP sockets,
// raw stream helpers, and the two sides' session keys from a real key agreement.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop/connect/channel/secure.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"
#include "support/loopback_listener.hpp"
#include "vault_crypto/channel.hpp"

namespace klv::test {

inline int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

// Two connected sockets: first the dialled end, then the accepted one.
inline std::pair<int, int> tcp_pair() {
    LoopbackListener l;
    const int a = dial(l.port());
    const int b = l.accept().release();
    return {a, b};
}

inline void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
}

inline std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline remote_connect::transport::Transport direct(int fd) {
    auto t = remote_connect::transport::tcp_transport(fd);
    if (!t) throw std::runtime_error(t.error().display());
    return std::move(*t);
}

// The error's text, or "<ok>" when there was none.
template <class R>
std::string error_text(const R& r) {
    return r ? std::string("<ok>") : r.error().display();
}

struct SessionKeys {
    vault_crypto::channel::ChannelKeys viewer;
    vault_crypto::channel::ChannelKeys host;
};

inline SessionKeys agree(const std::string& session_id) {
    auto v = vault_crypto::channel::EphemeralKey::generate();
    auto h = vault_crypto::channel::EphemeralKey::generate();
    if (!v || !h) throw std::runtime_error("no keys");
    const auto vpub = v->public_key;
    const auto hpub = h->public_key;
    const auto* ctx = reinterpret_cast<const std::uint8_t*>(session_id.data());
    auto vk = std::move(*v).derive(true, hpub, {ctx, session_id.size()});
    auto hk = std::move(*h).derive(false, vpub, {ctx, session_id.size()});
    if (!vk || !hk) throw std::runtime_error("no derivation");
    return SessionKeys{std::move(*vk), std::move(*hk)};
}

inline std::vector<std::uint8_t> sealed(vault_crypto::channel::RecordSealer& sealer,
                                        const remote_connect::protocol::Message& m) {
    auto plain = remote_connect::protocol::encode(m);
    auto out = sealer.seal(*plain);
    if (!out) throw std::runtime_error("seal failed");
    return *out;
}

inline remote_connect::protocol::Hello hello_of(remote_connect::protocol::Role role,
                                                const std::string& session_id) {
    return {role, session_id, "0.8.0", "linux"};
}

}  // namespace klv::test

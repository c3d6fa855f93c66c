// The other device for the two-process Connect test: it plays the viewer. Over its standard
// input and output it agrees keys with the test as the signaling would carry them (commitment,
// host key, reveal), then meets the test's host over TCP or the relay, picks the transport with
// START and exchanges large records and pings on the channel. One line per step:
//   out "commit <b64>"         in "host_key <b64> <session id>"
//   out "reveal <key> <nonce>" out "sas <code text>"
//   in "direct <port>" or "relay <url> <token>"   ... out "done" or "failed <why>"
// Its one argument names the trust roots (PEM) for the relay. Each round starts with the line
// "round"; it stops when its input ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "account/http/http.hpp"
#include "remote_desktop/connect/channel/secure.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"

using namespace klv;
using namespace klv::remote_connect;
using namespace std::chrono_literals;

namespace {

std::string viewer_clipboard() {
    return std::string(1'048'576, 'v');
}
protocol::Bytes big_video(std::uint8_t seed) {
    protocol::Bytes body(protocol::kMaxRecord - 1);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return body;
}

Result<transport::Transport> dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return fail("could not dial the host");
    }
    return transport::tcp_transport(fd);
}

std::string run_channel(secure::Channel& channel) {
    if (!channel.send(protocol::Clipboard{viewer_clipboard()}) ||
        !channel.send(protocol::Video{big_video(1)}) || !channel.send(protocol::Ping{77}))
        return "could not send";
    bool clipboard = false, video = false, ping = false, pong = false;
    while (!(clipboard && video && ping && pong)) {
        auto item = channel.recv(20s);
        if (!item) return "nothing from the host";
        if (!*item) return item->error().display();
        const auto& m = **item;
        if (const auto* c = std::get_if<protocol::Clipboard>(&m))
            clipboard = c->text == std::string(1'048'576, 'h');
        else if (const auto* v = std::get_if<protocol::Video>(&m))
            video = v->body == big_video(2);
        else if (const auto* p = std::get_if<protocol::Ping>(&m)) {
            ping = true;
            if (!channel.send(protocol::Pong{p->value})) return "could not answer the ping";
        } else if (const auto* p = std::get_if<protocol::Pong>(&m))
            pong = p->value == 77;
        else
            return "unexpected record";
    }
    return "";
}

std::string round(std::istream& in) {
    auto key = vault_crypto::channel::EphemeralKey::generate();
    if (!key) return "no key";
    const auto commitment = vault_crypto::channel::commit(key->public_key, key->nonce);
    std::cout << "commit " << signaling::key_b64(commitment) << std::endl;
    std::string word, host_key_text, session;
    if (!(in >> word >> host_key_text >> session) || word != "host_key") return "no host key";
    auto host_key = signaling::key_from_b64(host_key_text);
    if (!host_key) return "bad host key";
    const auto pub = key->public_key;
    const auto nonce = key->nonce;
    auto keys = std::move(*key).derive(
        true, *host_key, {reinterpret_cast<const std::uint8_t*>(session.data()), session.size()});
    if (!keys) return "no derivation";
    std::cout << "reveal " << signaling::key_b64(pub) << " " << signaling::key_b64(nonce)
              << std::endl;
    std::cout << "sas " << signaling::sas_text(keys->code) << std::endl;

    auto hello =
        protocol::encode(protocol::Hello{protocol::Role::viewer, session, "0.8.0", "linux"});
    auto sealed_hello = keys->sealer.seal(*hello);
    if (!sealed_hello) return "could not seal";
    secure::PeerHelloGate gate(std::move(keys->opener), protocol::Role::host, session);

    std::string how;
    if (!(in >> how)) return "no meeting";
    Result<transport::Transport> t = fail("no transport");
    if (how == "direct") {
        int port = 0;
        in >> port;
        t = dial(static_cast<std::uint16_t>(port));
    } else {
        std::string url, token;
        in >> url >> token;
        t = transport::connect_relay(10s, url, session, "viewer", token);
    }
    if (!t) return t.error().display();
    auto shaken = secure::viewer_handshake(std::move(*t), gate, *sealed_hello, {});
    if (!shaken) return shaken.error().display();
    auto start = keys->sealer.seal(*protocol::encode(protocol::Start{}));
    if (!start || !shaken->first.writer.send(*start)) return "could not send START";
    auto opener = gate.take_opener();
    if (!opener) return "no opener";
    auto channel = secure::Channel::start(std::move(shaken->first), std::move(keys->sealer),
                                          std::move(*opener));
    if (!channel) return channel.error().display();
    auto outcome = run_channel(**channel);
    (*channel)->close(outcome.empty() ? "local_ended" : "failed");
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // The test's CA, which the relay's certificate comes from.
    if (argc > 1) {
        std::ifstream pem(argv[1]);
        std::stringstream text;
        text << pem.rdbuf();
        http::testing::set_trust_roots(text.str());
    }
    std::string word;
    while (std::cin >> word && word == "round") {
        auto why = round(std::cin);
        if (why.empty())
            std::cout << "done" << std::endl;
        else
            std::cout << "failed " << why << std::endl;
    }
    return 0;
}

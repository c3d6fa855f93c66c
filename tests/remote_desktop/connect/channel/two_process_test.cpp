// Two processes agree keys over a pipe as the signaling would carry them, then meet over a direct
// TCP transport and over the relay: nothing in one process's memory can make the handshake pass.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "remote_desktop/connect/connect_fixture.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"
#include "support/connect_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

extern char** environ;

namespace klv::remote_connect {
namespace {

using namespace std::chrono_literals;

// The viewer process, spoken to line by line.
class Peer {
  public:
    explicit Peer(const std::string& roots_file) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
            throw std::runtime_error("pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        std::string program = KLV_CONNECT_CHANNEL_PEER;
        std::string roots = roots_file;
        char* argv[] = {program.data(), roots.data(), nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the peer");
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        in_ = to[1];
        out_ = from[0];
    }
    ~Peer() {
        ::close(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string line() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return "<no answer>";
            char b[4096];
            const ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) return "<ended>";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> words() {
        std::istringstream s(line());
        std::vector<std::string> w;
        for (std::string x; s >> x;)
            w.push_back(x);
        return w;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

std::vector<std::uint8_t> big_video(std::uint8_t seed) {
    std::vector<std::uint8_t> body(protocol::kMaxRecord - 1);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return body;
}

// The host's side of one session: the agreement over the pipe, then `meet` supplies the
// transport the viewer reaches, then START and the channel.
void host_round(Peer& peer, const std::string& session,
                const std::function<Result<transport::Transport>(Peer&)>& meet) {
    peer.say("round");
    auto commit_words = peer.words();
    ASSERT_EQ(commit_words.size(), 2u);
    ASSERT_EQ(commit_words[0], "commit");
    auto commitment = signaling::key_from_b64(commit_words[1]);
    ASSERT_TRUE(commitment);
    auto key = vault_crypto::channel::EphemeralKey::generate();
    ASSERT_TRUE(key);
    peer.say("host_key " + signaling::key_b64(key->public_key) + " " + session);
    auto reveal = peer.words();
    ASSERT_EQ(reveal.size(), 3u);
    auto viewer_key = signaling::key_from_b64(reveal[1]);
    auto viewer_nonce = signaling::key_from_b64(reveal[2]);
    ASSERT_TRUE(viewer_key && viewer_nonce);
    ASSERT_EQ(vault_crypto::channel::commit(*viewer_key, *viewer_nonce), *commitment);
    auto keys = std::move(*key).derive(
        false, *viewer_key,
        {reinterpret_cast<const std::uint8_t*>(session.data()), session.size()});
    ASSERT_TRUE(keys);
    EXPECT_EQ(peer.line(), "sas " + signaling::sas_text(keys->code));

    const auto hello = test::sealed(keys->sealer, test::hello_of(protocol::Role::host, session));
    secure::PeerHelloGate gate(std::move(keys->opener), protocol::Role::viewer, session);
    auto t = meet(peer);
    ASSERT_TRUE(t) << t.error().display();
    auto shaken = secure::host_handshake(std::move(*t), gate, hello, {});
    ASSERT_TRUE(shaken) << shaken.error().display();
    auto opener = gate.take_opener();
    ASSERT_TRUE(opener);
    auto start = opener->open(shaken->second);
    ASSERT_TRUE(start);
    auto decoded = protocol::decode(protocol::ByteView(start->data(), start->size()));
    ASSERT_TRUE(decoded && std::holds_alternative<protocol::Start>(*decoded));
    auto channel = secure::Channel::start(std::move(shaken->first), std::move(keys->sealer),
                                          std::move(*opener));
    ASSERT_TRUE(channel);
    ASSERT_TRUE((*channel)->send(protocol::Clipboard{std::string(1'048'576, 'h')}));
    ASSERT_TRUE((*channel)->send(protocol::Video{big_video(2)}));
    ASSERT_TRUE((*channel)->send(protocol::Ping{5}));
    bool clipboard = false, video = false, pong = false, bye = false;
    for (;;) {
        auto item = (*channel)->recv(30s);
        ASSERT_TRUE(item) << "nothing from the viewer";
        if (!*item) {
            EXPECT_EQ(item->error().display(), "connection_lost");
            break;
        }
        const auto& m = **item;
        if (const auto* c = std::get_if<protocol::Clipboard>(&m))
            clipboard = c->text == std::string(1'048'576, 'v');
        else if (const auto* v = std::get_if<protocol::Video>(&m))
            video = v->body == big_video(1);
        else if (const auto* p = std::get_if<protocol::Ping>(&m))
            ASSERT_TRUE((*channel)->send(protocol::Pong{p->value}));
        else if (const auto* p = std::get_if<protocol::Pong>(&m))
            pong = p->value == 5;
        else if (const auto* b = std::get_if<protocol::Bye>(&m))
            bye = b->reason == "local_ended";
    }
    EXPECT_TRUE(clipboard && video && pong && bye);
    (*channel)->close("local_ended");
    EXPECT_EQ(peer.line(), "done");
}

TEST(ConnectTwoProcesses, AgreeThenMeetDirectlyAndThroughTheRelay) {
    test::TestCa ca;
    test::TrustedRoots roots(ca.ca_pem());
    test::ConnectService service(ca);
    test::TempDir dir;
    {
        std::ofstream pem(dir / "roots.pem");
        pem << ca.ca_pem();
    }
    Peer peer((dir / "roots.pem").string());
    host_round(peer, "sess-direct-1", [](Peer& p) -> Result<transport::Transport> {
        test::LoopbackListener listener;
        p.say("direct " + std::to_string(listener.port()));
        return transport::tcp_transport(listener.accept(30s).release());
    });
    host_round(peer, "sess-relay-1", [&](Peer& p) -> Result<transport::Transport> {
        service.relay_session("sess-relay-1", "relay-token-5d2e9c");
        p.say("relay " + service.relay_url() + " relay-token-5d2e9c");
        return transport::connect_relay(10s, service.relay_url(), "sess-relay-1", "host",
                                        "relay-token-5d2e9c");
    });
    const auto counts = service.counts()["sess-relay-1"];
    EXPECT_GT(counts["viewer_to_host"]["bytes"].get<long>(), 3'000'000);
    EXPECT_GT(counts["host_to_viewer"]["bytes"].get<long>(), 3'000'000);
}

}  // namespace
}  // namespace klv::remote_connect

// The SFTP transport against a real loopback sshd and the real ssh: direct, through a bastion
// and over a master's socket; the memory of servers without SFTP; the watchdog's stops.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/threads.hpp"
#include "files/access/transport_fixture.hpp"
#include "support/process.hpp"

namespace klv::sftp_manager {
namespace {

using namespace std::chrono_literals;
using test::Sshd;
using test::SshdOptions;

class SftpTransport : public test::TransportTest {};

Result<std::optional<SftpSession>> open(const Route& route, const Flag& cancel = nullptr) {
    return open_transport(route, cancel, shutting_down());
}

TEST_F(SftpTransport, OpensDirectlyAndRemembersThatSftpWorks) {
    Sshd sshd;
    trust(sshd);
    auto session = open(route_to(profile(sshd)));
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(*session);
    auto home = (*session)->client().realpath();
    ASSERT_TRUE(home) << home.error().display();
    EXPECT_TRUE(home->starts_with("/"));
    (*session)->close();
    EXPECT_EQ(transport_info("srv-1"), (std::pair<bool, std::optional<std::string>>{false, {}}));
}

TEST_F(SftpTransport, OpensThroughABastion) {
    Sshd bastion_sshd;
    Sshd inner;
    trust(bastion_sshd);
    trust(inner, {&bastion_sshd});
    auto bastion = profile(bastion_sshd, "bastion");
    bastion.name = "bastion";
    auto target = profile(inner);
    target.route = {models::RouteHop::saved(bastion)};
    auto session = open(route_to(target));
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(*session);
    EXPECT_TRUE((*session)->client().realpath());
}

TEST_F(SftpTransport, OpensOverAMastersSocket) {
    Sshd sshd;
    trust(sshd);
    const auto socket = home_.path() / "master.sock";
    auto args = sshd.ssh_args();
    args.insert(args.end(), {"-o", "BatchMode=yes", "-M", "-N", "-S", socket.string(), "-o",
                             "ControlPersist=no", sshd.destination()});
    const int master = test::spawn_in_group(args, {});
    ASSERT_GT(master, 0);
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(socket); }, 20s));
    const int before = sign_ins(sshd);
    auto route = route_to(profile(sshd));
    route.control_socket = socket;
    auto session = open(route);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(*session);
    EXPECT_TRUE((*session)->client().realpath());
    (*session)->close();
    EXPECT_EQ(sign_ins(sshd), before);  // no second sign-in: the session rode the master
    ::kill(-master, SIGKILL);
    int status = 0;
    ::waitpid(master, &status, 0);
}

TEST_F(SftpTransport, AServerWithoutSftpIsRememberedForTenMinutesPerRoute) {
    SshdOptions options;
    options.sftp_subsystem = std::nullopt;
    Sshd sshd(options);
    trust(sshd);
    const auto server = profile(sshd);
    auto first = open(route_to(server));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(*first);
    const auto info = transport_info(server.id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->first);
    ASSERT_TRUE(info->second);
    EXPECT_NE(log_text().find("WARN  files: SFTP subsystem unavailable for server srv-1, using "
                              "shell commands: " +
                              *info->second),
              std::string::npos)
        << log_text();
    EXPECT_EQ(sign_ins(sshd), 1);

    testing::advance_memory_clock(599s);
    auto second = open(route_to(server));
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(sign_ins(sshd), 1);  // no ssh started

    // Another route to the same server (through itself as a bastion) tries again.
    trust(sshd, {&sshd});
    auto via = server;
    auto hop = profile(sshd, "hop");
    hop.name = "hop";
    via.route = {models::RouteHop::saved(hop)};
    auto other = open(route_to(via));
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_FALSE(*other);
    EXPECT_EQ(sign_ins(sshd), 3);  // the hop and the target

    testing::advance_memory_clock(601s);
    auto later = open(route_to(via));
    ASSERT_TRUE(later);
    EXPECT_FALSE(*later);
    EXPECT_EQ(sign_ins(sshd), 5);
}

// Servers that answer something other than SFTP: each is remembered as shell-only with the text
// of what went wrong.
TEST_F(SftpTransport, WrongAnswersAreRememberedWithTheirReasons) {
    struct Case {
        std::string force_command;
        std::string reason_start;
    };
    const std::vector<Case> cases = {
        {"sleep 60", "no SFTP reply within 45 s"},
        {"printf '\\000\\000\\000\\005\\002\\000\\000\\000\\006'; sleep 60",
         "SFTP protocol error: the server speaks SFTP version 6; Kelvantrim needs version 3"},
        {"echo hello; exec /usr/lib/openssh/sftp-server",
         "SFTP protocol error: invalid packet length 1751477356; the server is not speaking "
         "SFTP"},
    };
    testing::set_handshake_limit(2000ms);
    for (const auto& c : cases) {
        SshdOptions options;
        options.extra_config = {"ForceCommand " + c.force_command};
        Sshd sshd(options);
        trust(sshd);
        testing::reset_transports();
        auto got = open(route_to(profile(sshd)));
        ASSERT_TRUE(got) << c.force_command << ": " << got.error().display();
        EXPECT_FALSE(*got);
        const auto info = transport_info("srv-1");
        ASSERT_TRUE(info && info->second) << c.force_command;
        EXPECT_TRUE(info->first);
        EXPECT_TRUE(info->second->starts_with(c.reason_start)) << *info->second;
    }
}

TEST_F(SftpTransport, AFailedSignInIsSshsOwnTextAndNotRemembered) {
    Sshd sshd;
    // No trusted host key.
    auto untrusted = open(route_to(profile(sshd)));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().display().find("Host key verification failed"), std::string::npos)
        << untrusted.error().display();
    EXPECT_FALSE(transport_info("srv-1"));

    trust(sshd);
    Sshd other;  // a key that this server does not accept
    auto refused_profile = profile(sshd);
    refused_profile.private_key_path = other.user_key().string();
    auto refused = open(route_to(refused_profile));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("Permission denied"), std::string::npos)
        << refused.error().display();
    EXPECT_FALSE(transport_info("srv-1"));
}

TEST_F(SftpTransport, StopsWhileTheHandshakeWaits) {
    SshdOptions options;
    options.extra_config = {"ForceCommand sleep 60"};
    Sshd sshd(options);
    trust(sshd);
    const auto route = route_to(profile(sshd));

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::jthread raise([&] {
        (void)test::eventually([&] { return sign_ins(sshd) >= 1; }, 20s);
        cancel->store(true);
    });
    auto cancelled = open(route, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "transfer cancelled by operator");
    raise.join();
    EXPECT_EQ(ssh_children_to(sshd), 0);

    auto closing = std::make_shared<std::atomic<bool>>(false);
    std::jthread close_app([&] {
        (void)test::eventually([&] { return sign_ins(sshd) >= 2; }, 20s);
        closing->store(true);
    });
    auto closed = open_transport(route, nullptr, closing);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "stopped because Kelvantrim is closing");
    close_app.join();
    EXPECT_EQ(ssh_children_to(sshd), 0);
    EXPECT_FALSE(transport_info("srv-1"));

    // Already closing: nothing starts.
    auto late = open_transport(route, nullptr, closing);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "stopped because Kelvantrim is closing");
    EXPECT_EQ(sign_ins(sshd), 2);
}

TEST_F(SftpTransport, AThreadThatCannotStartEndsTheOpenAndItsChild) {
    Sshd sshd;
    trust(sshd);
    const auto route = route_to(profile(sshd));
    for (const std::string thread : {"output-reader", "sftp-watchdog"}) {
        SCOPED_TRACE(thread);
        threads::testing::fail_spawns_named(thread);
        auto opened = open(route);
        threads::testing::fail_spawns_named(std::nullopt);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display(),
                  "cannot start the SFTP session: Resource temporarily unavailable");
        EXPECT_EQ(ssh_children_to(sshd), 0);
        EXPECT_FALSE(transport_info("srv-1"));
    }
    auto opened = open(route);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(*opened);
}

TEST(SftpConnectionFailure, Phrases) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Host key verification failed.", true},
        {"user@h: Permission denied (publickey).", true},
        {"ssh: connect to host x port 22: Connection refused", true},
        {"Control socket connect(/tmp/x): No such file", true},
        {"MUX_CLIENT_REQUEST_SESSION: read from master failed", true},
        {"subsystem request failed on channel 0", false},
        {"", false},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(sftp_client::is_connection_failure(text), want) << text;
}

}  // namespace
}  // namespace klv::sftp_manager

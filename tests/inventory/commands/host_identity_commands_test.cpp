// The host-key commands through the real dispatcher and lock gate, over a real AppState on a
// SQLite file, against loopback sshd servers; the audit rows are read from the real table.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/host_identity_check.hpp"
#include "inventory/commands/host_scan.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"
#include "support/audit_trail.hpp"
#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {
namespace fs = std::filesystem;
namespace hi = klv::host_identity;
using nlohmann::json;

// The fingerprint of the server's host key as ssh-keygen prints it.
std::string fingerprint_of(const Sshd& sshd) {
    const auto listed =
        run_process({"/usr/bin/ssh-keygen", "-lf", (sshd.dir() / "hostkey.pub").string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const auto start = listed.out.find(' ') + 1;
    return listed.out.substr(start, listed.out.find(' ', start) - start);
}

class HostKeyCommands : public DispatchTest {
  protected:
    void SetUp() override {
        hi::testing::forget_path();
        ASSERT_TRUE(hi::init(store_file()));
        reply_limit = std::chrono::seconds(60);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        // Policy and grants are another subsystem's: every connection is allowed here.
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                return {};
            }});
        dispatch::CommandTable table;
        inventory_commands::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override {
        // Let the writer store what the commands audited: a process that ends while it still
        // hashes a batch loses the hash functions under it.
        (void)audit_rows(*state);
        connect_server::install_connect_checks({});
        hi::testing::forget_path();
    }

    fs::path store_file() const { return store_dir.path() / "known_hosts"; }

    void sql(const std::string& text, const std::vector<std::string>& args) {
        auto db = state->db.lock();
        auto st = db->prepare(text);
        ASSERT_TRUE(st) << st.error().display();
        for (std::size_t i = 0; i < args.size(); ++i)
            ASSERT_TRUE(st->bind(static_cast<int>(i + 1), args[i]));
        auto ran = st->run();
        ASSERT_TRUE(ran) << ran.error().display();
    }

    void add_server(const std::string& id, const std::string& name, const Sshd& sshd) {
        sql("INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES (?1, ?2, '127.0.0.1', CAST(?3 AS INTEGER), ?4, ?5, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
            {id, name, std::to_string(sshd.port()), sshd.user(), sshd.user_key().string()});
    }
    void add_hop(const std::string& server, int position, const std::string& hop) {
        sql("INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) "
            "VALUES (?1, CAST(?2 AS INTEGER), ?3, '2026-01-01T00:00:00+00:00')",
            {server, std::to_string(position), hop});
    }

    // A strict client that trusts only the application's store.
    ProcessResult strict_ssh(const Sshd& sshd) {
        return run_process(strict_login_argv(sshd, store_file(), sshd.user_key()));
    }

    std::expected<void, DomainError> require_trusted(const std::string& id) {
        auto server = connect_server::load_server(*state, id);
        if (!server) return std::unexpected(server.error());
        return commands::host_identity::require_trusted_host_identity(*server);
    }

    TempDir store_dir;
};

TEST_F(HostKeyCommands, InspectTrustRemoveAndAChangedKey) {
    Sshd sshd;
    add_server("s1", "web", sshd);
    const std::string name = "[127.0.0.1]:" + std::to_string(sshd.port());
    const std::string target = "127.0.0.1:" + std::to_string(sshd.port());
    const std::string print = fingerprint_of(sshd);
    const json id = {{"serverId", "s1"}};

    auto seen = call("ssh_host_identity_inspect", id);
    ASSERT_TRUE(seen.ok) << seen.value.dump();
    EXPECT_EQ(seen.value.dump(),
              json::parse(R"({"target":")" + name + R"(","host":"127.0.0.1","port":)" +
                          std::to_string(sshd.port()) +
                          R"(,"keys":[{"type":"ssh-ed25519","fingerprint":")" + print +
                          R"(","trusted":false}],"status":"unknown"})")
                  .dump());
    EXPECT_EQ(require_trusted("s1").error().message(),
              commands::host_identity::kUntrustedServerMessage);

    // A fingerprint the host does not show changes nothing.
    auto wrong = call("ssh_host_identity_trust",
                      {{"serverId", "s1"}, {"fingerprints", {"SHA256:not-this-one"}}});
    ASSERT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value["context"]["field"], "fingerprints");
    EXPECT_EQ(wrong.value["message"],
              "none of these fingerprints matches the host's current keys; inspect it again");
    EXPECT_EQ(read_file(store_file()), "");

    auto trusted = call("ssh_host_identity_trust", {{"serverId", "s1"}, {"fingerprints", {print}}});
    ASSERT_TRUE(trusted.ok) << trusted.value.dump();
    EXPECT_EQ(trusted.value["status"], "trusted");
    EXPECT_EQ(trusted.value["keys"][0]["trusted"], true);
    auto in = strict_ssh(sshd);
    EXPECT_EQ(in.exit_code, 0) << in.err;
    EXPECT_TRUE(require_trusted("s1"));

    auto removed = call("ssh_host_identity_remove", id);
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value["status"], "removed");
    EXPECT_EQ(removed.value["keys"].size(), 1u);
    EXPECT_EQ(removed.value["keys"][0]["fingerprint"], print);
    EXPECT_EQ(removed.value["keys"][0]["trusted"], false);
    auto out = strict_ssh(sshd);
    EXPECT_NE(out.err.find("Host key verification failed"), std::string::npos) << out.err;
    EXPECT_EQ(read_file(hi::removed_path(store_file())), target + "\n");
    EXPECT_EQ(call("ssh_host_identity_inspect", id).value["status"], "removed");

    // Trusting again takes the name off the removed list.
    ASSERT_TRUE(
        call("ssh_host_identity_trust", {{"serverId", "s1"}, {"fingerprints", {print}}}).ok);
    EXPECT_EQ(read_file(hi::removed_path(store_file())), "");
    EXPECT_EQ(strict_ssh(sshd).exit_code, 0);

    // The machine answers with another key: the old one is replaced, not kept beside it.
    sshd.restart_with_new_host_key();
    const std::string fresh = fingerprint_of(sshd);
    ASSERT_NE(fresh, print);
    auto changed = call("ssh_host_identity_inspect", id);
    ASSERT_TRUE(changed.ok) << changed.value.dump();
    EXPECT_EQ(changed.value["status"], "changed");
    EXPECT_EQ(changed.value["keys"][0]["fingerprint"], fresh);
    auto replaced =
        call("ssh_host_identity_trust", {{"serverId", "s1"}, {"fingerprints", {fresh}}});
    ASSERT_TRUE(replaced.ok) << replaced.value.dump();
    EXPECT_EQ(replaced.value["status"], "trusted");
    const auto lines = hi::KnownHostsStore(store_file()).lines_for(name);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(hi::fingerprint(lines->front().key), fresh);
    EXPECT_EQ(strict_ssh(sshd).exit_code, 0);

    // Repeats within seconds are counted on the first entry, so the second trust of the same
    // key may or may not have an entry of its own: count them per kind, in first-seen order.
    std::vector<AuditRow> seen_rows;
    for (auto row : audit_rows(*state)) {
        auto same = std::find_if(seen_rows.begin(), seen_rows.end(), [&](const AuditRow& r) {
            return r.action == row.action && r.outcome == row.outcome && r.detail == row.detail;
        });
        if (same != seen_rows.end())
            same->count += row.count;
        else
            seen_rows.push_back(std::move(row));
    }
    const std::vector<AuditRow> expected = {
        {"host_key.trust", "failed", "validation.invalid_value (fingerprints)", 1},
        {"host_key.trust", "ok", "1 key(s): " + print, 2},
        {"host_key.remove", "ok", "1 key(s) removed", 1},
        {"host_key.replace", "ok", "1 key(s): " + fresh, 1},
    };
    EXPECT_EQ(seen_rows, expected);
}

TEST_F(HostKeyCommands, HopsOfARoute) {
    Sshd bastion;
    Sshd inner;
    add_server("b1", "bastion-one", bastion);
    add_server("s1", "inner", inner);
    add_hop("s1", 0, "b1");
    const std::string print = fingerprint_of(bastion);
    const std::string inner_print = fingerprint_of(inner);

    auto hop = call("ssh_route_hop_identity_inspect", {{"serverId", "s1"}, {"hop", 0}});
    ASSERT_TRUE(hop.ok) << hop.value.dump();
    EXPECT_EQ(hop.value["target"], "[127.0.0.1]:" + std::to_string(bastion.port()));
    EXPECT_EQ(hop.value["status"], "unknown");
    EXPECT_EQ(hop.value["keys"][0]["fingerprint"], print);

    auto none = call("ssh_route_hop_identity_inspect", {{"serverId", "s1"}, {"hop", 1}});
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.value["context"]["field"], "hop");
    EXPECT_EQ(none.value["message"], "this server's route has no such hop");

    // The server behind the bastion: its bastion first.
    auto server = call("ssh_host_identity_inspect", {{"serverId", "s1"}});
    ASSERT_FALSE(server.ok);
    EXPECT_EQ(server.value["context"]["field"], "host_identity");
    EXPECT_NE(server.value["message"].get<std::string>().find("'bastion-one' (hop 1 of the route)"),
              std::string::npos);

    ASSERT_TRUE(call("ssh_route_hop_identity_trust",
                     {{"serverId", "s1"}, {"hop", 0}, {"fingerprints", {print}}})
                    .ok);
    EXPECT_EQ(require_trusted("s1").error().message(),
              commands::host_identity::kUntrustedServerMessage)
        << "the bastion passes; the server is next";

    // Once the bastion is trusted, the server is scanned through it, and its key is kept under
    // the name it is reached as.
    const std::vector<hi::Endpoint> hops = {{"127.0.0.1", bastion.port()}};
    const std::string alias = hi::route_name(hops, "127.0.0.1", inner.port());
    auto behind = call("ssh_host_identity_inspect", {{"serverId", "s1"}});
    ASSERT_TRUE(behind.ok) << behind.value.dump();
    EXPECT_EQ(behind.value["target"], alias);
    EXPECT_EQ(behind.value["status"], "unknown");
    ASSERT_EQ(behind.value["keys"].size(), 1u);
    EXPECT_EQ(behind.value["keys"][0]["fingerprint"], inner_print);
    auto trusted =
        call("ssh_host_identity_trust", {{"serverId", "s1"}, {"fingerprints", {inner_print}}});
    ASSERT_TRUE(trusted.ok) << trusted.value.dump();
    EXPECT_TRUE(require_trusted("s1"));
    EXPECT_NE(read_file(store_file()).find(alias + " ssh-ed25519 "), std::string::npos);

    // Removing works without a scan.
    auto gone = call("ssh_host_identity_remove", {{"serverId", "s1"}});
    ASSERT_TRUE(gone.ok) << gone.value.dump();
    EXPECT_EQ(gone.value["target"], alias);
    EXPECT_EQ(gone.value["keys"].size(), 1u);
    auto hop_gone = call("ssh_route_hop_identity_remove", {{"serverId", "s1"}, {"hop", 0}});
    ASSERT_TRUE(hop_gone.ok) << hop_gone.value.dump();
    EXPECT_EQ(read_file(hi::removed_path(store_file())),
              alias + "\n127.0.0.1:" + std::to_string(bastion.port()) + "\n");
    EXPECT_EQ(require_trusted("s1").error().message().find("SSH host identity is not trusted for "
                                                           "bastion 'bastion-one' (hop 1"),
              0u);
}

// The check against the keys the machines show now: a changed key of the server or of a bastion
// is refused under that machine's message, although the store still trusts a key of it.
TEST_F(HostKeyCommands, TheCurrentCheckNamesTheMachineWhoseKeyChanged) {
    Sshd bastion;
    Sshd inner;
    add_server("b1", "bastion-one", bastion);
    add_server("s1", "inner", inner);
    add_hop("s1", 0, "b1");
    ASSERT_TRUE(call("ssh_route_hop_identity_trust",
                     {{"serverId", "s1"}, {"hop", 0}, {"fingerprints", {fingerprint_of(bastion)}}})
                    .ok);
    ASSERT_TRUE(call("ssh_host_identity_trust",
                     {{"serverId", "s1"}, {"fingerprints", {fingerprint_of(inner)}}})
                    .ok);
    auto current = [&]() -> std::expected<void, DomainError> {
        auto server = connect_server::load_server(*state, "s1");
        if (!server) return std::unexpected(server.error());
        return commands::host_identity::require_current_host_identity(*server);
    };
    ASSERT_TRUE(current()) << current().error().message();

    inner.restart_with_new_host_key();
    EXPECT_TRUE(require_trusted("s1")) << "the store alone cannot tell";
    auto changed = current();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_json()["context"]["field"], "host_identity");
    EXPECT_EQ(changed.error().message(), commands::host_identity::kChangedServerMessage);

    bastion.restart_with_new_host_key();
    changed = current();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_json()["context"]["field"], "host_identity");
    EXPECT_EQ(changed.error().message().find("SSH host identity has changed for bastion "
                                             "'bastion-one' (hop 1 of the route)"),
              0u);
}

// An untrusted machine that cannot be reached has no key to review: the refusal says why, as
// the operator would put it, and names no review.
TEST_F(HostKeyCommands, TheCurrentCheckSaysWhyAnUntrustedMachineCannotBeReached) {
    const auto closed = std::to_string(free_port());  // nothing listens there
    struct Case {
        std::string host;
        std::string port;
        std::string message;
    };
    const Case cases[] = {
        {"no-such-host.invalid", "22",
         "Cannot connect to no-such-host.invalid: the name no-such-host.invalid does not resolve"},
        {"127.0.0.1", closed,
         "Cannot connect to [127.0.0.1]:" + closed +
             ": the connection was refused: nothing listens on port " + closed},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM servers", {});
        sql("INSERT INTO servers (id, name, host, port, username, created_at, updated_at) VALUES "
            "('s1', 'gone', ?1, CAST(?2 AS INTEGER), 'ops', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            {c.host, c.port});
        auto server = connect_server::load_server(*state, "s1");
        ASSERT_TRUE(server) << server.error().message();
        const auto refused = commands::host_identity::require_current_host_identity(*server);
        ASSERT_FALSE(refused) << c.host;
        EXPECT_EQ(refused.error().code(), "remote.operation_failed") << c.host;
        EXPECT_EQ(refused.error().message(), c.message);
        EXPECT_EQ(refused.error().context().count("field"), 0u) << c.host;
    }

    // A machine that answers is refused as untrusted, with the review to follow.
    Sshd sshd;
    sql("DELETE FROM servers", {});
    add_server("s2", "web", sshd);
    auto server = connect_server::load_server(*state, "s2");
    ASSERT_TRUE(server);
    const auto untrusted = commands::host_identity::require_current_host_identity(*server);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().context().at("field"), "host_identity");
    EXPECT_EQ(untrusted.error().message(), commands::host_identity::kUntrustedServerMessage);
}

// The probe behind those texts: a name, a refusal, an address that does not answer (a listener
// whose queue is full drops the handshake), and one that does.
TEST(HostScan, TheConnectProbeNamesTheCause) {
    using commands::host_identity::connect_problem;
    using namespace std::chrono_literals;
    EXPECT_EQ(connect_problem("no-such-host.invalid", 22, 1s),
              "the name no-such-host.invalid does not resolve");
    const auto closed = free_port();
    EXPECT_EQ(connect_problem("127.0.0.1", closed, 1s),
              "the connection was refused: nothing listens on port " + std::to_string(closed));

    LoopbackListener listener({.backlog = 0});
    const auto port = listener.port();
    const auto [address, size] = listener.endpoint();
    EXPECT_EQ(connect_problem("127.0.0.1", port, 1s), std::nullopt);
    // Fill the queue: connections complete until it holds no more, then the next one hangs.
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) continue;
        ASSERT_EQ(errno, EINPROGRESS);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) break;  // the queue is full
    }
    EXPECT_EQ(connect_problem("127.0.0.1", port, 1s),
              "the address does not answer (timed out after 1 s)");
    for (const int fd : held)
        ::close(fd);
}

TEST_F(HostKeyCommands, LockedWorkspaceRefusesEveryHostKeyCommand) {
    set_locked(*state, true);
    const std::pair<const char*, json> calls[] = {
        {"ssh_host_identity_inspect", {{"serverId", "s1"}}},
        {"ssh_host_identity_trust", {{"serverId", "s1"}, {"fingerprints", {"SHA256:x"}}}},
        {"ssh_host_identity_remove", {{"serverId", "s1"}}},
        {"ssh_route_hop_identity_inspect", {{"serverId", "s1"}, {"hop", 0}}},
        {"ssh_route_hop_identity_trust",
         {{"serverId", "s1"}, {"hop", 0}, {"fingerprints", {"SHA256:x"}}}},
        {"ssh_route_hop_identity_remove", {{"serverId", "s1"}, {"hop", 0}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value["code"], "app.locked") << name;
    }
    EXPECT_TRUE(fs::is_empty(store_file()));
    EXPECT_FALSE(fs::exists(hi::removed_path(store_file())));
}

TEST_F(HostKeyCommands, AScanThatGetsNoKeyIsARemoteFailure) {
    const auto port = std::to_string(free_port());  // nothing listens there
    sql("INSERT INTO servers (id, name, host, port, username, created_at, updated_at) VALUES "
        "('s1', 'gone', '127.0.0.1', CAST(?1 AS INTEGER), 'ops', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')",
        {port});
    auto answer = call("ssh_host_identity_inspect", {{"serverId", "s1"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "remote.operation_failed");
    EXPECT_EQ(answer.value["message"],
              "no host key was received from [127.0.0.1]:" + port +
                  ": the connection was refused: nothing listens on port " + port)
        << answer.value.dump();
}

TEST(HostScan, ThroughASocksProxyTheNegotiatedKeyIsRead) {
    Sshd sshd;
    const auto proxy_port = free_port();
    auto socks = start_microsocks(proxy_port, false);
    commands::host_identity::ScanTarget target{
        "127.0.0.1", sshd.port(), sshd.user(),
        models::SshProxy{models::ProxyKind::socks5, "127.0.0.1", proxy_port, std::nullopt},
        KLV_EXE};
    auto lines = commands::host_identity::scan_host_keys(target);
    ASSERT_TRUE(lines) << lines.error().display();
    const auto pub = read_file(sshd.dir() / "hostkey.pub");
    EXPECT_EQ(*lines, std::vector<std::string>{"[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                                               pub.substr(0, pub.find(' ', pub.find(' ') + 1))});

    // A proxy that is not there: ssh fails and says why.
    socks.reset();
    auto failed = commands::host_identity::scan_host_keys(target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("no host key was received from [127.0.0.1]:", 0), 0u)
        << failed.error().message();
}

TEST(HostScan, AProgramThatOutlivesItsBoundIsKilledWithItsGroup) {
    TempDir dir;
    const auto marker = dir.path() / "child-pid";
    // The shell starts a child of its own that would outlive it.
    auto run = commands::host_identity::run_bounded(
        {"/bin/sh", "-c", "sleep 30 & echo $! > " + marker.string() + "; wait"},
        std::chrono::seconds(1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "/bin/sh did not finish within 1 seconds");
    const int child = std::stoi(read_file(marker));
    // Killed with the group; once its parent is gone it is reaped by init, so poll for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool alive = true;
    while (alive && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto end = text.rfind(") ");
        alive = end != std::string::npos && text[end + 2] != 'Z';
        if (alive) std::this_thread::yield();
    }
    EXPECT_FALSE(alive);
}

TEST_F(HostKeyCommands, AdoptionIsAudited) {
    hi::record_adoption("web01.example:22", 2, "the organization's inventory");
    const std::vector<AuditRow> expected = {
        {"host_key.trust", "ok", "2 key(s) from the organization's inventory", 1}};
    EXPECT_EQ(audit_rows(*state), expected);
}

}  // namespace
}  // namespace klv::test

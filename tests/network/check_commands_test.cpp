// Checks of certificates and web addresses against real peers: `openssl s_server` with
// certificates of the test (a private authority's leaves, expired and self-signed ones, TLS 1.2
// and 1.3 only, one on ::1, one that speaks no HTTP), a Python HTTP server, closed and silent
// ports, and a loopback sshd whose sessions trust the test's authority (SSL_CERT_FILE) and run
// this machine's curl and openssl. In a network namespace of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "account/http/check_client.hpp"
#include "app/dispatch/page_events.hpp"
#include "network/commands/check_commands.hpp"
#include "network/http_check.hpp"
#include "network/listeners.hpp"
#include "network/tls_peers.hpp"
#include "network/tls_probe.hpp"
#include "operations/health/fired.hpp"
#include "operations/hosts/remote_world.hpp"
#include "store/linked_rows/linked_rows.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using network_tools::TlsResult;
using network_tools::TlsState;
namespace net = commands::network;

constexpr long kDay = 24 * 3600L;

// Public roots replaced for one test, restored after it.
struct PublicRoots {
    explicit PublicRoots(const std::string& pem) { http::testing::set_public_roots(pem); }
    ~PublicRoots() { http::testing::set_public_roots(std::nullopt); }
};

struct ShortLimits {
    ShortLimits() { net::testing::set_http_limits(1s, 2s); }
    ~ShortLimits() { net::testing::set_http_limits(5s, 12s); }
};

TEST(TlsProbe, AgainstPeers) {
    Cert ca("Kelvantrim checks CA", 400 * kDay, nullptr, true);
    Cert leaf("localhost", 20 * kDay, &ca);
    Cert self("localhost", 90 * kDay);

    // Nothing else listens in the test's own network namespace.
    auto refused = net::tls_certificate_local("127.0.0.1", "127.0.0.1", free_port());
    EXPECT_EQ(refused.state, TlsState::failed);
    EXPECT_EQ(refused.expires_at_ms, std::nullopt);
    ASSERT_TRUE(refused.detail);
    EXPECT_TRUE(refused.detail->starts_with("could not connect to 127.0.0.1:")) << *refused.detail;
    EXPECT_NE(refused.detail->find("Connection refused"), std::string::npos) << *refused.detail;

    TlsServer self_server(self);
    EXPECT_EQ(net::tls_probe("127.0.0.1", self_server.port(), "bad name!").error(),
              "invalid dns name");
    auto self_result = net::tls_certificate_local("127.0.0.1", "localhost", self_server.port());
    EXPECT_EQ(self_result.state, TlsState::invalid);
    EXPECT_EQ(self_result.expires_at_ms, self.not_after_ms());
    ASSERT_TRUE(self_result.detail);
    EXPECT_NE(self_result.detail->find("certificate"), std::string::npos) << *self_result.detail;

    // A private authority is not among the public roots; with it installed as one, the same
    // leaf is valid, also on a service that speaks no HTTP.
    TlsServer private_server(leaf, {"-www"}, false, &ca);
    auto untrusted = net::tls_certificate_local("127.0.0.1", "localhost", private_server.port());
    EXPECT_EQ(untrusted.state, TlsState::invalid);
    EXPECT_EQ(untrusted.expires_at_ms, leaf.not_after_ms());
    {
        PublicRoots roots(ca.pem());
        auto trusted = net::tls_certificate_local("localhost", "localhost", private_server.port());
        EXPECT_EQ(trusted, (TlsResult{TlsState::valid, leaf.not_after_ms(), std::nullopt}));
        TlsServer silent(leaf, {}, false, &ca);
        ShortLimits limits;
        auto no_http = net::tls_certificate_local("127.0.0.1", "127.0.0.1", silent.port());
        EXPECT_EQ(no_http, (TlsResult{TlsState::valid, leaf.not_after_ms(), std::nullopt}));
    }

    // localhost is probed on its first sorted address, IPv4.
    auto probe = net::tls_probe("localhost", private_server.port(), "localhost");
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->address.ip_text(), "127.0.0.1");
    EXPECT_EQ(probe->not_after_ms, leaf.not_after_ms());

    for (const auto& [flag, version] : {std::pair{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}}) {
        TlsServer only(self, {"-www", flag});
        auto p = net::tls_probe("127.0.0.1", only.port(), "127.0.0.1");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->protocol, version);
    }
    TlsServer v6(self, {"-www"}, true);
    auto p6 = net::tls_probe("::1", v6.port(), "::1");
    ASSERT_TRUE(p6) << p6.error();
    EXPECT_EQ(p6->address.text(), "[::1]:" + std::to_string(v6.port()));
}

TEST(TlsProbe, CancelFlagStopsAHandshakeThatNeverComes) {
    Listener accepting;  // connects, never speaks TLS
    auto cancel = child_cancel::make_flag();
    std::thread raise([&] {
        std::this_thread::sleep_for(300ms);
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = net::tls_certificate_local("127.0.0.1", "127.0.0.1", accepting.port(), cancel);
    raise.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(result, TlsResult::failed("the check was stopped"));
}

// A server whose handshake bytes come one every 0.1 s: the probe ends at its whole-request
// limit from the handshake's start (2 s here), not 12 s after the last byte, which would take
// minutes for a certificate of a few hundred bytes.
TEST(TlsProbe, ADrippingHandshakeEndsAtTheWholeRequestLimit) {
    Cert self("localhost", 90 * kDay);
    TlsServer server(self);
    DripProxy drip(server.port(), 0.1);
    ShortLimits limits;
    const auto start = std::chrono::steady_clock::now();
    auto probe = net::tls_probe("127.0.0.1", drip.port(), "localhost");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), "TLS handshake failed: Connection timed out");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    // The check from this computer stops there too.
    const auto check_start = std::chrono::steady_clock::now();
    auto check = net::tls_certificate_local("127.0.0.1", "localhost", drip.port());
    EXPECT_LT(std::chrono::steady_clock::now() - check_start, 6s);
    EXPECT_EQ(check, TlsResult::failed("TLS handshake failed: Connection timed out"));
}

class CheckCommands : public RemoteWorld {
  protected:
    Answer http_check(const std::string& url, std::optional<std::string> server = std::nullopt) {
        nlohmann::json args = {{"url", url}};
        if (server) args["serverId"] = *server;
        return call("network_http_check", args);
    }
    Answer http_check_with(nlohmann::json args) { return call("network_http_check", args); }
    // Asks `cancel` to stop run `run_id` until it says one was running (within 20 s), then waits
    // for `run` to end, well before the handshake's own limit of 12 s.
    void stop_while_it_runs(const std::string& cancel, const std::string& run_id,
                            std::future<Answer>& run) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        bool cancelled = false;
        while (!cancelled && std::chrono::steady_clock::now() < until) {
            cancelled = call(cancel, {{"runId", run_id}}).value == true;
            if (!cancelled) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(cancelled) << cancel;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
    // A server whose sessions trust `ca` (its OpenSSL and curl read SSL_CERT_FILE).
    Sshd& trusting_server(const std::string& id, const Cert& ca,
                          std::string path = "/usr/local/bin:/usr/bin:/bin") {
        write_file(remote_home / "ca.pem", ca.pem(), 0644);
        return start_server(id, path + " SSL_CERT_FILE=" + (remote_home / "ca.pem").string());
    }
};

// An HTTPS check from this computer of a port that accepts and never answers is stopped by its
// run id, as the network tools' other runs are, long before its limits.
TEST_F(CheckCommands, AnHttpCheckIsStoppedByItsRunId) {
    Listener accepting;
    const std::string url = "https://127.0.0.1:" + std::to_string(accepting.port()) + "/";
    auto run = std::async(std::launch::async, [&] {
        return http_check_with({{"url", url}, {"runId", "http-1"}});
    });
    ASSERT_NO_FATAL_FAILURE(stop_while_it_runs("network_tool_cancel", "http-1", run));
    auto stopped = run.get();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.value["error"], "the check was stopped") << stopped.text;
}

TEST_F(CheckCommands, HttpCheckFromThisComputer) {
    HttpServer web;
    auto plain = http_check(" http://127.0.0.1:" + std::to_string(web.port()) + " ");
    ASSERT_TRUE(plain.ok) << plain.text;
    EXPECT_EQ(plain.value["url"], "http://127.0.0.1:" + std::to_string(web.port()) + "/");
    EXPECT_EQ(plain.value["status"], 200);
    EXPECT_TRUE(plain.value["firstByteMs"].is_number());
    for (const char* key :
         {"trusted", "tlsVersion", "certExpiresAtMs", "connectMs", "tlsMs", "error", "location"})
        EXPECT_TRUE(plain.value[key].is_null()) << key;

    auto moved = http_check(web.url("/moved"));
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_EQ(moved.value["status"], 301);
    EXPECT_EQ(moved.value["location"], "/target");
    EXPECT_EQ(web.log().find("/target"), std::string::npos) << web.log();

    Cert self("localhost", 90 * kDay);
    TlsServer tls(self);
    auto untrusted = http_check("https://127.0.0.1:" + std::to_string(tls.port()) + "/");
    ASSERT_TRUE(untrusted.ok) << untrusted.text;
    EXPECT_EQ(untrusted.value["trusted"], false);
    EXPECT_TRUE(
        untrusted.value["error"].get<std::string>().starts_with("certificate not trusted: "))
        << untrusted.text;
    EXPECT_EQ(untrusted.value["status"], 200);
    EXPECT_TRUE(untrusted.value["firstByteMs"].is_number());
    EXPECT_EQ(untrusted.value["certExpiresAtMs"], self.not_after_ms());
    EXPECT_TRUE(untrusted.value["tlsVersion"].get<std::string>().starts_with("TLSv1."));

    // What else goes wrong after an untrusted certificate is said too, not hidden behind it.
    HttpServer flooding(&self);
    auto untrusted_flood = http_check(flooding.url("/flood"));
    ASSERT_TRUE(untrusted_flood.ok) << untrusted_flood.text;
    EXPECT_EQ(untrusted_flood.value["trusted"], false);
    const auto flood_error = untrusted_flood.value["error"].get<std::string>();
    EXPECT_TRUE(flood_error.starts_with("certificate not trusted: ")) << flood_error;
    EXPECT_NE(flood_error.find("; without verification: "), std::string::npos) << flood_error;
    EXPECT_TRUE(untrusted_flood.value["status"].is_null()) << untrusted_flood.text;

    auto ftp = http_check("ftp://x");
    ASSERT_FALSE(ftp.ok);
    EXPECT_EQ(ftp.value["code"], "validation.invalid_value");
    EXPECT_EQ(ftp.value["message"], "only http:// and https:// URLs can be checked");

    // A server that accepts and never answers: the whole-request limit ends the request, and
    // the failure is the result's error, not the command's.
    Listener silent;
    ShortLimits limits;
    auto slow = http_check("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    ASSERT_TRUE(slow.ok) << slow.text;
    EXPECT_TRUE(slow.value["status"].is_null());
    EXPECT_EQ(slow.value["error"], "the server did not finish its reply within 2 s") << slow.text;
}

TEST_F(CheckCommands, HttpAndTlsChecksFromTheServer) {
    Cert ca("Kelvantrim checks CA", 400 * kDay, nullptr, true);
    Cert leaf("localhost", 20 * kDay, &ca);
    Cert expired("localhost", -2 * kDay, &ca);
    trusting_server("srv", ca);
    TlsServer good(leaf, {"-www"}, false, &ca);
    TlsServer old(expired, {"-www"}, false, &ca);
    HttpServer web;

    auto plain = http_check(web.url("/moved"), "srv");
    ASSERT_TRUE(plain.ok) << plain.text;
    EXPECT_EQ(plain.value["status"], 301);
    EXPECT_EQ(plain.value["location"], web.url("/target"));
    EXPECT_TRUE(plain.value["connectMs"].is_number() || plain.value["connectMs"].is_null());

    // A transfer curl reports as failed reads as failed, whatever status line came first.
    {
        ShortLimits limits;
        for (const char* path : {"/flood", "/interim"}) {
            auto failed = http_check(web.url(path), "srv");
            ASSERT_TRUE(failed.ok) << failed.text;
            EXPECT_TRUE(failed.value["status"].is_null()) << path << " " << failed.text;
            ASSERT_TRUE(failed.value["error"].is_string()) << path << " " << failed.text;
            EXPECT_TRUE(failed.value["error"].get<std::string>().starts_with("curl: ("))
                << path << " " << failed.text;
        }
    }

    auto verified = http_check("https://localhost:" + std::to_string(good.port()) + "/", "srv");
    ASSERT_TRUE(verified.ok) << verified.text;
    EXPECT_EQ(verified.value["trusted"], true) << verified.text;
    EXPECT_EQ(verified.value["status"], 200);
    EXPECT_EQ(verified.value["certExpiresAtMs"], leaf.not_after_ms());

    Cert self("localhost", 90 * kDay);
    TlsServer self_server(self);
    auto untrusted =
        http_check("https://127.0.0.1:" + std::to_string(self_server.port()) + "/", "srv");
    ASSERT_TRUE(untrusted.ok) << untrusted.text;
    EXPECT_EQ(untrusted.value["trusted"], false);
    EXPECT_TRUE(
        untrusted.value["error"].get<std::string>().starts_with("certificate not trusted: curl: ("))
        << untrusted.text;
    EXPECT_EQ(untrusted.value["status"], 200);

    auto server = [&] {
        auto db = state->db.lock();
        return database::get_server(*db, "srv");
    }();
    ASSERT_TRUE(server);
    const auto never = child_cancel::make_flag();
    EXPECT_EQ(net::run_tls_check({"127.0.0.1", good.port(), "localhost"}, *server, never, false),
              (TlsResult{TlsState::valid, leaf.not_after_ms(), std::nullopt}));
    EXPECT_EQ(net::run_tls_check({"127.0.0.1", old.port(), std::nullopt}, *server, never, true),
              (TlsResult{TlsState::invalid, expired.not_after_ms(), "certificate has expired"}));
}

TEST_F(CheckCommands, AServerWithoutTheTools) {
    Cert self("localhost", 90 * kDay);
    TlsServer tls(self);
    start_server("bare", tools_only({"sh", "grep", "sed", "head", "cat"}));
    auto missing = http_check("http://127.0.0.1:1/", "bare");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["message"], std::string(network_tools::kCurlMissing));
    auto server = [&] {
        auto db = state->db.lock();
        return database::get_server(*db, "bare");
    }();
    ASSERT_TRUE(server);
    EXPECT_EQ(net::run_tls_check({"127.0.0.1", tls.port(), std::nullopt}, *server,
                                 child_cancel::make_flag(), false),
              TlsResult::failed("openssl is not installed on this server, which a TLS check "
                                "from a server needs"));
}

class TlsCheckCommands : public CheckCommands {
  protected:
    void SetUp() override {
        CheckCommands::SetUp();
        fired_alerts::reactions().clear();
        fired_alerts::reactions().add(
            fired_alerts::Stage::delivery, "test",
            [this](dispatch::AppHandle, const fired_alerts::Batch& b) { batches.push_back(b); });
    }
    void TearDown() override {
        fired_alerts::reactions().clear();
        CheckCommands::TearDown();
    }
    Answer save(const std::string& server, const std::string& host, int port, bool from_server,
                std::optional<std::string> sni = std::nullopt) {
        nlohmann::json input = {
            {"serverId", server}, {"host", host}, {"port", port}, {"fromServer", from_server}};
        if (sni) input["sni"] = *sni;
        return call("tls_check_save", {{"input", input}});
    }
    void add_rule(const std::string& metric, double threshold) {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES ('r-" +
            metric + "', NULL, '" + metric + "', 'gte', " + std::to_string(threshold) +
            ", 1, 300, 1, '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')"));
    }
    std::vector<fired_alerts::Batch> batches;
};

TEST_F(TlsCheckCommands, SaveRunListAndDeleteWithTheirAuditRows) {
    Cert ca("Kelvantrim checks CA", 400 * kDay, nullptr, true);
    Cert leaf("localhost", 20 * kDay, &ca);
    Cert expired("localhost", -2 * kDay, &ca);
    trusting_server("srv", ca);
    TlsServer good(leaf, {"-www"}, false, &ca);
    TlsServer old(expired, {"-www"}, false, &ca);
    add_rule("tls_certificate", 30);

    auto local = save("srv", " 127.0.0.1 ", 443, false);
    ASSERT_TRUE(local.ok) << local.text;
    EXPECT_TRUE(local.value["last"].is_null());
    for (const auto& [host, port, sni, field] :
         {std::tuple{"-bad", 443, std::optional<std::string>(), "host"},
          {"127.0.0.1", 0, std::nullopt, "port"},
          {"127.0.0.1", 443, "1.2.3.4", "sni"}}) {
        auto refused = save("srv", host, port, false, sni);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["context"]["field"], field);
    }
    auto unknown = save("nope", "127.0.0.1", 443, false);
    EXPECT_EQ(unknown.value["message"], "choose a saved server");
    // Each refusal keeps its row: they differ in what was refused.
    EXPECT_EQ(audit_column("detail", "tls_check.save"),
              (std::vector<std::string>{
                  "127.0.0.1:443 · from this computer",
                  "-bad:443 · from this computer · validation.invalid_value (host)",
                  "127.0.0.1:0 · from this computer · validation.invalid_value (port)",
                  "127.0.0.1:443 · from this computer · validation.invalid_value (sni)",
                  "127.0.0.1:443 · from this computer · validation.invalid_value (serverId)"}));

    std::vector<std::string> events;
    dispatch::page_events::ScopedSink sink(
        [&](std::string_view name, std::string, std::optional<std::string_view>) -> Status {
            events.emplace_back(name);
            return {};
        });
    auto remote = save("srv", "127.0.0.1", good.port(), true, "localhost");
    ASSERT_TRUE(remote.ok) << remote.text;
    auto ran = call("tls_check_run", {{"id", remote.value["id"]}});
    ASSERT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(ran.value["last"]["state"], "valid") << ran.text;
    EXPECT_EQ(ran.value["last"]["expiresAtMs"], leaf.not_after_ms());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].source, fired_alerts::Source::tls_check);
    EXPECT_EQ(batches[0].label, "srv");
    ASSERT_EQ(batches[0].alerts.size(), 1u);
    EXPECT_TRUE(batches[0].alerts[0].message.starts_with(
        "TLS certificate of 127.0.0.1:" + std::to_string(good.port()) +
        " (localhost) on srv: expires in 19 days, on "))
        << batches[0].alerts[0].message;
    EXPECT_EQ(events, std::vector<std::string>{"operator-alerts-changed"});
    auto again = call("tls_check_run", {{"id", remote.value["id"]}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(batches.size(), 1u);  // no rise, no alert

    auto bad = save("srv", "127.0.0.1", old.port(), true);
    auto invalid = call("tls_check_run", {{"id", bad.value["id"]}});
    ASSERT_TRUE(invalid.ok) << invalid.text;
    EXPECT_EQ(invalid.value["last"]["state"], "invalid");
    EXPECT_TRUE(invalid.value["last"]["detail"].get<std::string>().starts_with("expired on 20"))
        << invalid.value["last"]["detail"];

    auto listed = call("tls_checks_list");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value.size(), 3u);
    EXPECT_EQ(listed.value[0]["id"], local.value["id"]);

    // Deleted by another window: the run says so instead of an internal error.
    ASSERT_TRUE(call("tls_check_delete", {{"id", bad.value["id"]}}).ok);
    ASSERT_TRUE(call("tls_check_delete", {{"id", bad.value["id"]}}).ok);
    auto gone = call("tls_check_run", {{"id", bad.value["id"]}});
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.value["code"], "validation.invalid_value");
    EXPECT_EQ(gone.value["context"]["field"], "id");
    EXPECT_EQ(gone.value["message"], "the check does not exist");
    EXPECT_EQ(audit_column("target", "tls_check.delete"),
              std::vector<std::string>{bad.value["id"].get<std::string>()});

    // A refusal of policy is audited once as a denial of the run.
    apply_policy({{"execution.remote_commands", false}});
    auto denied = call("tls_check_run", {{"id", remote.value["id"]}});
    ASSERT_FALSE(denied.ok);
    EXPECT_EQ(denied.value["code"], "policy.denied");
    EXPECT_EQ(audit_column("detail", "policy.denied"),
              std::vector<std::string>{"tls_check_run \u00b7 policy execution.remote_commands"});
}

// A check of a port that accepts and never answers is stopped from its screen: the run ends at
// once, records nothing and returns the check as it stood; the run id is free again after.
TEST_F(TlsCheckCommands, ARunningCheckIsStoppedByItsRunId) {
    trusting_server("srv", Cert("Kelvantrim checks CA", 400 * kDay, nullptr, true));
    Listener accepting;
    auto saved = save("srv", "127.0.0.1", accepting.port(), false);
    ASSERT_TRUE(saved.ok) << saved.text;
    const std::string id = saved.value["id"];
    EXPECT_EQ(call("tls_check_cancel", {{"runId", "tls-1"}}).value, false);  // none runs yet
    auto run = std::async(std::launch::async, [&] {
        return call("tls_check_run", {{"id", id}, {"runId", "tls-1"}});
    });
    ASSERT_NO_FATAL_FAILURE(stop_while_it_runs("tls_check_cancel", "tls-1", run));
    auto stopped = run.get();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_TRUE(stopped.value["last"].is_null()) << stopped.text;
    auto listed = call("tls_checks_list");
    ASSERT_TRUE(listed.ok);
    EXPECT_TRUE(listed.value[0]["last"].is_null()) << listed.text;
    EXPECT_EQ(call("tls_check_run", {{"id", id}, {"runId", "bad id!"}}).code(),
              "validation.invalid_value");
}

TEST_F(TlsCheckCommands, ASavedCheckFromAServerWithoutSsh) {
    trusting_server("srv", Cert("ca", 40 * kDay, nullptr, true));
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET protocols_json = '[\"rdp\"]' WHERE id = 'srv'"));
    }
    auto refused = save("srv", "127.0.0.1", 443, true);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["context"]["field"], "fromServer");
    EXPECT_EQ(refused.value["message"], "this server has no SSH profile to run the check from");
}

TEST_F(TlsCheckCommands, EveryCheckCommandIsRefusedWhileLocked) {
    trusting_server("srv", Cert("ca", 40 * kDay, nullptr, true));
    auto saved = save("srv", "127.0.0.1", 443, false);
    ASSERT_TRUE(saved.ok);
    set_locked(*state, true);
    const std::pair<std::string, nlohmann::json> calls[] = {
        {"network_http_check", {{"url", "http://127.0.0.1:1/"}}},
        {"tls_checks_list", nlohmann::json::object()},
        {"tls_check_save",
         {{"input", {{"serverId", "srv"}, {"host", "h"}, {"port", 1}, {"fromServer", false}}}}},
        {"tls_check_delete", {{"id", saved.value["id"]}}},
        {"tls_check_run", {{"id", saved.value["id"]}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value["code"], "app.locked") << name;
    }
    set_locked(*state, false);
    auto listed = call("tls_checks_list");
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_TRUE(listed.value[0]["last"].is_null());
}

}  // namespace
}  // namespace klv::test

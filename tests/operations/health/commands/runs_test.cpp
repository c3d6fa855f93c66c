// Health checks run through the real dispatcher against real peers: listeners of the test, a
// Python web server (a redirect, a body larger than 1 MiB with its text at the end, invalid
// UTF-8), the system resolver for IP literals and localhost, and a loopback sshd for command
// checks; the results recorded, the check_failed alerts handed off, the audit rows written.
// In a network namespace of its own.

#include <gtest/gtest.h>

#include <thread>

#include "app/dispatch/page_events.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "network/listeners.hpp"
#include "network/tls_peers.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "operations/health/commands/health_commands.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/wake.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HealthCheckRuns : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(120)));
        dispatch::CommandTable table;
        commands::health::register_commands(table);
        serve(std::move(table));
        fired_alerts::reactions().clear();
        fired_alerts::reactions().add(
            fired_alerts::Stage::delivery, "test",
            [this](dispatch::AppHandle, const fired_alerts::Batch& b) { batches.push_back(b); });
        sshd = std::make_unique<Sshd>();
        trust({sshd.get()});
        add_server("srv", *sshd);
    }
    void TearDown() override {
        fired_alerts::reactions().clear();
        SshCommandWorld::TearDown();
    }
    Answer save(const std::string& name, const json& spec, const std::string& server = "srv") {
        return call("health_check_save",
                    {{"input", {{"server_id", server}, {"name", name}, {"spec", spec}}}});
    }
    // Saves the check and runs it once; the run's answer.
    Answer save_and_run(const std::string& name, const json& spec) {
        auto saved = save(name, spec);
        EXPECT_TRUE(saved.ok) << saved.text;
        return call("health_check_run", {{"id", saved.value["id"]}});
    }
    static json http(const std::string& url, int status = 200,
                     std::optional<std::string> text = std::nullopt,
                     const std::string& method = "GET", int timeout = 10) {
        json spec = {{"kind", "http"},
                     {"method", method},
                     {"url", url},
                     {"expected_status", status},
                     {"timeout_secs", timeout}};
        if (text) spec["body_contains"] = *text;
        return spec;
    }
    static json command(const std::string& line, std::optional<std::string> regex = std::nullopt,
                        int timeout = 20, bool changes_nothing = false) {
        json spec = {{"kind", "command"},
                     {"command", line},
                     {"timeout_secs", timeout},
                     {"changes_nothing", changes_nothing}};
        if (regex) spec["output_regex"] = *regex;
        return spec;
    }
    void expect(const Answer& a, bool ok, const std::string& detail, bool latency) {
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.value["ok"], ok) << a.text;
        EXPECT_EQ(a.value["detail"], detail) << a.text;
        EXPECT_EQ(a.value["latency_ms"].is_number(), latency) << a.text;
    }
    std::unique_ptr<Sshd> sshd;
    std::vector<fired_alerts::Batch> batches;
};

TEST_F(HealthCheckRuns, TcpHttpAndDnsFromThisComputer) {
    expect(
        save_and_run("ssh port", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", sshd->port()}}),
        true, "connected to 127.0.0.1:" + std::to_string(sshd->port()), true);
    expect(save_and_run("closed", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", free_port()}}),
           false, "could not connect: Connection refused", false);

    HttpServer web;
    expect(save_and_run("ready", http(web.url("/ready"), 200, "ready")), true,
           "HTTP 200, expected text found", true);
    expect(save_and_run("moved", http(web.url("/moved"))), false,
           "HTTP 301 (redirects are not followed), expected 200", true);
    EXPECT_EQ(web.log().find("/target"), std::string::npos);
    expect(save_and_run("head", http(web.url("/ready"), 200, std::nullopt, "HEAD")), true,
           "HTTP 200", true);
    expect(save_and_run("big", http(web.url("/big"), 200, "ready")), false,
           "HTTP 200, but the response does not contain the expected text", true);
    expect(save_and_run("bad utf-8", http(web.url("/bad-utf8"), 200, "ready")), true,
           "HTTP 200, expected text found", true);
    auto head_text = save("head text", http(web.url("/"), 200, "ready", "HEAD"));
    ASSERT_FALSE(head_text.ok);
    EXPECT_EQ(head_text.value["message"], "a HEAD request has no body to search");
    Listener silent;
    expect(save_and_run("silent", http("http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                                       200, std::nullopt, "GET", 1)),
           false, "no answer within 1 s", false);

    expect(save_and_run("localhost", {{"kind", "dns"},
                                      {"name", "localhost"},
                                      {"record_type", "A"},
                                      {"expected", "127.0.0.1"}}),
           true, "A 127.0.0.1", true);
    expect(save_and_run(
               "v6",
               {{"kind", "dns"}, {"name", "[::1]"}, {"record_type", "AAAA"}, {"expected", "::1"}}),
           true, "AAAA ::1", true);
    expect(save_and_run("no v6", {{"kind", "dns"}, {"name", "127.0.0.1"}, {"record_type", "AAAA"}}),
           false, "no AAAA record", true);
    expect(save_and_run("other", {{"kind", "dns"},
                                  {"name", "127.0.0.1"},
                                  {"record_type", "A"},
                                  {"expected", "127.0.0.2"}}),
           false, "expected 127.0.0.2, resolved to 127.0.0.1", true);
    EXPECT_TRUE(audit_column("detail", "remote.run").empty());  // local kinds are not audited

    auto listed = call("health_checks_list");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value.size(), 12u);
    EXPECT_EQ(listed.value[0]["recent"].size(), 1u);
}

TEST_F(HealthCheckRuns, CommandChecksOnTheServer) {
    expect(save_and_run("load", command("cat /proc/loadavg", "^[0-9]")), true,
           "exit code 0, output matched", true);
    expect(save_and_run("lines", command("printf 'first\\nok\\nlast\\n'", "^ok$")), true,
           "exit code 0, output matched", true);
    expect(save_and_run("three", command("exit 3")), false, "exit code 3", true);
    expect(save_and_run("slow", command("sleep 5", std::nullopt, 1)), false,
           "stopped: no answer within 1 s", true);
    EXPECT_EQ(audit_column("detail", "remote.run"), std::vector<std::string>(4, "health check"));

    auto refused = save("rm", command("rm -rf /srv/klv-x"));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["context"]["field"], "health_check");
    EXPECT_EQ(refused.value["message"],
              "the command does not pass the read-only check: confirm that it changes nothing");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET environment = 'Production' WHERE id = 'srv'"));
    }
    auto production = save("rm", command("rm -rf /srv/klv-x", std::nullopt, 20, true));
    ASSERT_FALSE(production.ok);
    EXPECT_EQ(production.value["message"],
              "a command that does not pass the read-only check never runs on a production server");
    // The second refusal keeps its own row: it was confirmed as changing nothing, the first
    // was not.
    EXPECT_EQ(audit_column("detail", "health_check.save"),
              (std::vector<std::string>{"command \u00b7 passes the read-only check",
                                        "command \u00b7 fails the read-only check \u00b7 "
                                        "validation.invalid_value (health_check)",
                                        "command \u00b7 confirmed as changing nothing \u00b7 "
                                        "validation.invalid_value (health_check)"}));

    // A raised cancel flag gives no result at all.
    auto check = [&] {
        auto db = state->db.lock();
        auto rows = health_checks::select(*db, "", std::nullopt);
        return rows->back().first;
    }();
    auto cancel = child_cancel::make_flag();
    std::thread raise([&] {
        std::this_thread::sleep_for(500ms);
        cancel->store(true);
    });
    health_checks::HealthCheck slow = check;
    slow.spec = health_checks::CommandSpec{"sleep 20", std::nullopt, 30, false};
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET environment = 'staging' WHERE id = 'srv'"));
    }
    EXPECT_FALSE(health_checks::execute(state->db, slow, false, cancel));
    raise.join();
}

TEST_F(HealthCheckRuns, FailuresInARowRaiseAlertsThatAreHandedOff) {
    {
        auto db = state->db.lock();
        ASSERT_TRUE(
            db->exec("INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
                     "consecutive_samples, "
                     "cooldown_seconds, enabled, created_at, updated_at) VALUES ('r', NULL, "
                     "'check_failed', 'gte', 2, 1, "
                     "300, 1, 'x', 'x')"));
    }
    std::vector<std::string> events;
    dispatch::page_events::ScopedSink sink(
        [&](std::string_view name, std::string, std::optional<std::string_view>) -> Status {
            events.emplace_back(name);
            return {};
        });
    const std::string name = "<img src=x onerror=alert(1)>";
    auto saved = save(name, {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", free_port()}});
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.value["name"], name);
    ASSERT_TRUE(call("health_check_run", {{"id", saved.value["id"]}}).ok);
    EXPECT_TRUE(batches.empty());
    ASSERT_TRUE(call("health_check_run", {{"id", saved.value["id"]}}).ok);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].source, fired_alerts::Source::health_check);
    EXPECT_EQ(batches[0].label, "srv");
    EXPECT_EQ(batches[0].alerts[0].message,
              "Check \"" + name +
                  "\" failed 2 times in a row on srv: could not connect: Connection refused");
    EXPECT_EQ(events, std::vector<std::string>{"operator-alerts-changed"});
}

TEST_F(HealthCheckRuns, SaveDeleteRunRefusalsAndTheLock) {
    auto cell = std::make_shared<health_monitor::WakeCell>();
    registry.manage(cell);
    auto refused = save("t", {{"kind", "tcp"}, {"host", "db"}, {"port", 0}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(cell->wakes(), 0u);
    EXPECT_EQ(audit_column("detail", "health_check.save"),
              std::vector<std::string>{"tcp \u00b7 validation.invalid_value (health_check)"});
    auto unknown = save("t", {{"kind", "tcp"}, {"host", "db"}, {"port", 1}}, "nope");
    EXPECT_EQ(unknown.value["message"], "the server does not exist");
    auto ok = save("  t  ", {{"kind", "tcp"}, {"host", " db "}, {"port", 1}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(cell->wakes(), 1u);
    EXPECT_EQ(ok.value["name"], "t");
    EXPECT_EQ(ok.value["spec"]["host"], "db");
    EXPECT_EQ(ok.value["recent"], json::array());
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE servers SET name = 'renamed' WHERE id = 'srv'"));
    }
    EXPECT_EQ(call("health_checks_list").value[0]["server_name"], "renamed");

    auto missing = call("health_check_run", {{"id", "nope"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["context"]["field"], "id");
    EXPECT_EQ(missing.value["message"], "the check does not exist");

    set_locked(*state, true);
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"health_check_save",
              {{"input",
                {{"server_id", "srv"},
                 {"name", "x"},
                 {"spec", {{"kind", "tcp"}, {"host", "db"}, {"port", 1}}}}}}},
             {"health_check_delete", {{"id", ok.value["id"]}}},
             {"health_checks_list", json::object()},
             {"health_check_run", {{"id", ok.value["id"]}}}}) {
        auto a = call(command, args);
        EXPECT_EQ(a.value["code"], "app.locked") << command;
    }
    set_locked(*state, false);
    EXPECT_EQ(call("health_checks_list").value[0]["recent"], json::array());

    ASSERT_TRUE(call("health_check_delete", {{"id", ok.value["id"]}}).ok);
    ASSERT_TRUE(call("health_check_delete", {{"id", ok.value["id"]}}).ok);
    EXPECT_EQ(call("health_checks_list").value, json::array());
}

}  // namespace
}  // namespace klv::test

// Health check records and their store on a real database file: every validation message with
// its bounds and order, the JSON of a check's target byte for byte and its reader's refusals, the
// listing order, a target that no longer reads, and the results with their check_failed alerts and
// prune.

#include <gtest/gtest.h>

#include "operations/alerts/alerts_world.hpp"
#include "operations/health/checks/health_checks.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using namespace health_checks;

class HealthCheckStore : public AlertStore {
  protected:
    std::expected<std::pair<std::string, CheckSpec>, std::string> check(const std::string& server,
                                                                        const std::string& name,
                                                                        CheckSpec spec) {
        return validate(db, {server, name, std::move(spec)});
    }
    HealthCheck add(const std::string& server, const std::string& name, CheckSpec spec) {
        auto saved = insert(db, {server, name, std::move(spec)}, at("2026-01-01T00:00:00+00:00"));
        EXPECT_TRUE(saved) << saved.error().display();
        return saved.value_or(HealthCheck{});
    }
    void add_rule(const std::string& id, double threshold, int cooldown = 30) {
        exec(
            fmt::format("INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
                        "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) "
                        "VALUES ('{}', NULL, 'check_failed', 'gte', {}, 1, {}, 1, 'x', 'x')",
                        id, threshold, cooldown));
    }
    static CheckResult result(bool ok, const std::string& detail = "could not connect: refused") {
        return {"2026-01-01T00:00:00+00:00", ok, std::nullopt, detail};
    }
};

HttpSpec get_spec(std::string url = "https://db.example/health") {
    return {HttpMethod::get, std::move(url), 200, std::nullopt, 10};
}

TEST_F(HealthCheckStore, ValidationMessagesBoundsAndOrder) {
    const std::string ok_name(120, 'n');
    const std::string url2048 = "https://db.example/" + std::string(2048 - 19, 'a');
    ASSERT_EQ(url2048.size(), 2048u);
    auto with = [](auto change) {
        HttpSpec s = get_spec();
        change(s);
        return CheckSpec(s);
    };
    struct Case {
        std::string name;
        CheckSpec spec;
        std::string server;
        std::string refusal;  // empty: accepted
    };
    const CommandSpec command{"cat /proc/loadavg", std::nullopt, 10, false};
    // Marked in its own case: the production rule reads it as every gate does.
    exec("UPDATE servers SET environment = 'Production' WHERE id = 'delta'");
    const Case cases[] = {
        {"  " + ok_name + " ", get_spec(), "alpha", ""},
        {ok_name + "n", get_spec(), "alpha",
         "the name must be a single line of 1 to 120 characters"},
        {"a\tb", get_spec(), "alpha", "the name must be a single line of 1 to 120 characters"},
        {"", TcpSpec{"db", 0}, "alpha", "the name must be a single line of 1 to 120 characters"},
        {"n", TcpSpec{"db", 0}, "nope", "the server does not exist"},
        {"n", get_spec("ftp://db.example/"), "alpha", "enter an http:// or https:// address"},
        {"n", get_spec("https://"), "alpha", "enter an http:// or https:// address"},
        {"n", get_spec(url2048), "alpha", ""},
        {"n", get_spec(url2048 + "a"), "alpha", "the address is too long"},
        {"n", get_spec("https://u:p@db.example/"), "alpha",
         "the address must not contain a user name or password"},
        {"n", with([](HttpSpec& s) { s.expected_status = 99; }), "alpha",
         "the expected status must be 100 to 599"},
        {"n", with([](HttpSpec& s) { s.expected_status = 600; }), "alpha",
         "the expected status must be 100 to 599"},
        {"n", with([](HttpSpec& s) { s.body_contains = std::string(257, 'x'); }), "alpha",
         "the expected text must be one line of up to 256 characters"},
        {"n", with([](HttpSpec& s) {
             s.method = HttpMethod::head;
             s.body_contains = "ok";
         }),
         "alpha", "a HEAD request has no body to search"},
        {"n", with([](HttpSpec& s) { s.timeout_secs = 0; }), "alpha",
         "the timeout must be 1 to 60 seconds"},
        {"n", with([](HttpSpec& s) { s.timeout_secs = 61; }), "alpha",
         "the timeout must be 1 to 60 seconds"},
        {"n", with([](HttpSpec& s) { s.timeout_secs = 60; }), "alpha", ""},
        {"n", TcpSpec{"db", 0}, "alpha", "the port must be 1 to 65535"},
        {"n", TcpSpec{"a b", 5432}, "alpha",
         "host must be a DNS name or IP address using only hostname/IP characters"},
        {"n", DnsSpec{"db", DnsRecord::a, "::1"}, "alpha",
         "the expected address does not match the record type"},
        {"n", DnsSpec{"db", DnsRecord::a, "nope"}, "alpha",
         "the expected value must be an IP address"},
        {"n", CommandSpec{"  ", std::nullopt, 10, false}, "alpha",
         "the command must be 1 to 4000 characters"},
        {"n", CommandSpec{"ls", std::string(513, 'x'), 10, false}, "alpha",
         "the output pattern is too long"},
        {"n", CommandSpec{"ls", "(", 10, false}, "alpha",
         "the output pattern is not a valid regular expression"},
        {"n", CommandSpec{"ls", std::nullopt, 61, false}, "alpha",
         "the timeout must be 1 to 60 seconds"},
        {"n", CommandSpec{"rm -rf /srv/klv-x", std::nullopt, 10, false}, "alpha",
         "the command does not pass the read-only check: confirm that it changes nothing"},
        {"n", CommandSpec{"rm -rf /srv/klv-x", std::nullopt, 10, true}, "alpha", ""},
        {"n", CommandSpec{"rm -rf /srv/klv-x", std::nullopt, 10, true}, "delta",
         "a command that does not pass the read-only check never runs on a production server"},
        {"n", command, "delta", ""},
    };
    for (const auto& c : cases) {
        auto v = check(c.server, c.name, c.spec);
        if (c.refusal.empty()) {
            EXPECT_TRUE(v) << c.name.substr(0, 20) << ": " << (v ? "" : v.error());
        } else {
            ASSERT_FALSE(v) << c.name.substr(0, 20) << " " << records::write(c.spec).substr(0, 80);
            EXPECT_EQ(v.error(), c.refusal);
        }
    }
    // The normal forms: trimmed name and address, an empty text as null, the bare address.
    auto http = check("alpha", " web ", with([](HttpSpec& s) {
                          s.url = "  https://db.example/x  ";
                          s.body_contains = "";
                      }));
    ASSERT_TRUE(http);
    EXPECT_EQ(http->first, "web");
    EXPECT_EQ(std::get<HttpSpec>(http->second).url, "https://db.example/x");
    EXPECT_EQ(std::get<HttpSpec>(http->second).body_contains, std::nullopt);
    auto dns = check("alpha", "d", DnsSpec{" db ", DnsRecord::aaaa, " 2001:DB8:0:0::7 "});
    ASSERT_TRUE(dns);
    EXPECT_EQ(std::get<DnsSpec>(dns->second).expected, "2001:db8::7");
    EXPECT_EQ(std::get<DnsSpec>(dns->second).name, "db");
}

TEST_F(HealthCheckStore, ProductionReadsAsEveryGateReadsIt) {
    for (const auto& [environment, refused] : {std::pair{"production", true},
                                               {"Production", true},
                                               {" PRODUCTION ", true},
                                               {"staging", false},
                                               {"", false}}) {
        EXPECT_EQ(command_refusal("rm -rf /srv/klv-x", true, environment).has_value(), refused)
            << environment;
        EXPECT_FALSE(command_refusal("cat /proc/loadavg", false, environment)) << environment;
    }
}

TEST_F(HealthCheckStore, TheSpecJsonAndItsReader) {
    EXPECT_EQ(
        records::write(CheckSpec(CommandSpec{"ls", std::nullopt, 5, true})),
        R"({"kind":"command","command":"ls","output_regex":null,"timeout_secs":5,"changes_nothing":true})");
    EXPECT_EQ(
        records::write(CheckSpec(get_spec())),
        R"({"kind":"http","method":"GET","url":"https://db.example/health","expected_status":200,"body_contains":null,"timeout_secs":10})");
    EXPECT_EQ(records::write(CheckSpec(DnsSpec{"db", DnsRecord::aaaa, std::nullopt})),
              R"({"kind":"dns","name":"db","record_type":"AAAA","expected":null})");
    auto refused = records::read<CheckSpec>(R"({"kind":"x"})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(
                  "unknown variant `x`, expected one of `http`, `tcp`, `dns`, `command`"),
              std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(records::read<CheckSpec>(R"({"kind":"tcp","host":"h","port":70000})"));
    EXPECT_FALSE(records::read<CheckSpec>(
        R"({"kind":"command","command":"c","timeout_secs":-1,"changes_nothing":false})"));
    EXPECT_FALSE(records::read<CheckSpec>(
        R"({"kind":"http","method":"get","url":"u","expected_status":200,"timeout_secs":1})"));
    auto tcp = records::read<CheckSpec>(R"({"port":1,"kind":"tcp","host":"h","other":2})");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(std::get<TcpSpec>(*tcp), (TcpSpec{"h", 1}));
}

TEST_F(HealthCheckStore, SelectOrderHiddenSpecsAndTheLimitPerServer) {
    exec("UPDATE servers SET name = 'beta' WHERE id = 'alpha'");
    exec("UPDATE servers SET name = 'Alpha' WHERE id = 'beta'");
    const auto on_beta_name = add("alpha", "x", TcpSpec{"db", 1});
    const auto on_alpha_name = add("beta", "y", TcpSpec{"db", 1});
    auto rows = select(db, "", std::nullopt);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].first.id, on_alpha_name.id);
    EXPECT_EQ((*rows)[0].first.server_name, "Alpha");
    EXPECT_EQ(on_beta_name.created_at, on_beta_name.updated_at);
    exec("UPDATE health_checks SET spec_json = '{\"kind\":\"gone\"}' WHERE id = '" +
         on_beta_name.id + "'");
    EXPECT_EQ(select(db, "", std::nullopt)->size(), 1u);
    EXPECT_FALSE(*get(db, on_beta_name.id));

    for (int i = 1; i < 20; ++i)
        add("beta", "c" + std::to_string(i), TcpSpec{"db", 1});
    EXPECT_EQ(check("beta", "21st", TcpSpec{"db", 1}).error(),
              "a server can have at most 20 checks");
    EXPECT_TRUE(check("gamma", "other server", TcpSpec{"db", 1}));
}

TEST_F(HealthCheckStore, FailuresInARowCooldownPruneAndADeletedCheck) {
    add_rule("three", 3, 600);
    const auto c = add("alpha", "db <port>", TcpSpec{"db", 5432});
    auto now = at("2026-02-01T00:00:00+00:00");
    auto rec = [&](bool ok) {
        now += 1min;
        auto fired = record(db, c, result(ok), now);
        EXPECT_TRUE(fired) << fired.error().display();
        return fired.value_or(std::vector<operations::alerts::OperatorAlert>{}).size();
    };
    EXPECT_EQ(rec(false), 0u);
    EXPECT_EQ(rec(false), 0u);
    EXPECT_EQ(rec(true), 0u);  // an ok result starts the count again
    EXPECT_EQ(rec(false), 0u);
    EXPECT_EQ(rec(false), 0u);
    auto fired = record(db, c, result(false, "  could not connect: refused \n"), now + 1min);
    ASSERT_TRUE(fired);
    ASSERT_EQ(fired->size(), 1u);
    EXPECT_EQ((*fired)[0].message,
              "Check \"db <port>\" failed 3 times in a row on alpha: could not connect: refused");
    EXPECT_EQ((*fired)[0].value, 3.0);
    now += 2min;
    EXPECT_EQ(rec(false), 0u);  // inside the rule's cooldown

    for (int i = 0; i < 1001; ++i)
        ASSERT_TRUE(record(db, c, result(true, std::to_string(i)), now));
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_check_results WHERE check_id = '" + c.id + "'"),
              1000);
    auto last = recent(db, c.id);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 20u);
    EXPECT_EQ(last->front().detail, "1000");

    exec("DELETE FROM health_checks WHERE id = '" + c.id + "'");
    auto gone = record(db, c, result(false), now);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_check_results"), 0);
}

TEST_F(HealthCheckStore, OutcomesAndVerdicts) {
    EXPECT_EQ(outcome("t", true, std::nullopt, std::string(240, 'x')).detail,
              std::string(240, 'x'));
    EXPECT_EQ(outcome("t", true, std::nullopt, std::string(241, 'x')).detail,
              std::string(239, 'x') + "\u2026");
    EXPECT_EQ(outcome("t", false, std::nullopt, " a \n\n  b\r\nc ").detail, "a b c");
    EXPECT_EQ(outcome("t", true, 1500ms, "x").latency_ms, 1500u);
    struct Case {
        ssh_manager::RemoteRun run;
        std::optional<std::string> regex;
        bool ok;
        std::string detail;
    };
    auto run = [](int code, std::string out = "", std::string err = "", bool stopped = false) {
        return ssh_manager::RemoteRun{std::move(out), std::move(err), code, code == 0, stopped};
    };
    const Case cases[] = {
        {run(-1, "", "Remote command exceeded its execution timeout.\n", true), std::nullopt, false,
         "stopped: no answer within 10 s"},
        {run(0), std::nullopt, true, "exit code 0"},
        {run(0, "x"), "(", false, "the output pattern is not a valid regular expression"},
        {run(0, "first\nok\nlast\n"), "^ok$", true, "exit code 0, output matched"},
        {run(0, "not ok\n"), "^ok$", false, "exit code 0, but the output did not match"},
        {run(0, "", "ok\n"), "^ok$", false, "exit code 0, but the output did not match"},
        {run(255, "", "x\n\nPermission denied (publickey).\n\n"), std::nullopt, false,
         "ssh could not connect: Permission denied (publickey)."},
        {run(255), std::nullopt, false, "ssh could not connect: "},
        {run(3, "ok"), "^ok$", false, "exit code 3"},
        {run(-1), std::nullopt, false, "exit code -1"},
    };
    for (const auto& c : cases) {
        const auto [ok, detail] = command_verdict(c.run, 10, c.regex);
        EXPECT_EQ(ok, c.ok) << c.detail;
        EXPECT_EQ(detail, c.detail);
    }
    EXPECT_EQ(outcome("t", false, std::nullopt, "ssh could not connect: ").detail,
              "ssh could not connect:");
}

}  // namespace
}  // namespace klv::test

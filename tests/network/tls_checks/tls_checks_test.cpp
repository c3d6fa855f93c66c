// Saved certificate checks on a real database file: the validation table, the stages and the
// alerts they raise under rules of each threshold, failed and invalid results, a rule saved
// after the last result, the detail limit, restore, and the delete cascade.

#include "network/tls_checks/tls_checks.hpp"

#include <set>

#include <gtest/gtest.h>

#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using network_tools::TlsResult;
using network_tools::TlsState;
using tls_checks::TlsCheckInput;

constexpr std::int64_t kDay = 86'400'000;

class TlsChecks : public AlertStore {
  protected:
    std::string add_check(const std::string& server = "alpha") {
        auto saved = tls_checks::insert(db, {server, "db.example", 443, std::nullopt, false});
        EXPECT_TRUE(saved) << saved.error().display();
        return saved ? saved->id : std::string();
    }
    void add_rule(const std::string& id, double threshold, const std::string& updated_at,
                  bool enabled = true, const std::string& metric = "tls_certificate",
                  const std::string& server = "NULL") {
        exec(
            fmt::format("INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
                        "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) "
                        "VALUES ('{}', {}, '{}', 'gte', {}, 1, 300, {}, '{}', '{}')",
                        id, server, metric, threshold, enabled ? 1 : 0, updated_at, updated_at));
    }
    static std::int64_t ms(time::Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }
    // A valid result ending `days` whole days (and an hour) after `now`.
    static TlsResult valid_for(std::int64_t days, time::Clock::time_point now) {
        return {TlsState::valid, ms(now) + days * kDay + 3'600'000, std::nullopt};
    }
    std::vector<operations::alerts::OperatorAlert> record(const std::string& id, const TlsResult& r,
                                                          time::Clock::time_point now) {
        auto fired = tls_checks::record(db, id, r, now);
        EXPECT_TRUE(fired) << fired.error().display();
        return fired.value_or(std::vector<operations::alerts::OperatorAlert>{});
    }
    tls_checks::TlsCheck get(const std::string& id) {
        auto c = tls_checks::get(db, id);
        EXPECT_TRUE(c) << c.error().display();
        return c.value_or(tls_checks::TlsCheck{});
    }
};

TEST_F(TlsChecks, ValidationTable) {
    struct Case {
        TlsCheckInput input;
        std::string field;  // empty: accepted
        std::string host;
        std::optional<std::string> sni;
    };
    auto in = [](std::string host, std::uint16_t port = 443,
                 std::optional<std::string> sni = std::nullopt) {
        return TlsCheckInput{"alpha", std::move(host), port, std::move(sni), false};
    };
    const Case cases[] = {
        {in("  [2001:db8::1]  "), "", "2001:db8::1", std::nullopt},
        {in("a..b."), "", "a..b.", std::nullopt},
        {in("x_y.example", 443, "   "), "", "x_y.example", std::nullopt},
        {in("db.example", 443, " web.example "), "", "db.example", "web.example"},
        {in("-bad"), "host", "", std::nullopt},
        {in("a b"), "host", "", std::nullopt},
        {in("a/b"), "host", "", std::nullopt},
        {in(""), "host", "", std::nullopt},
        {in("db.example", 0), "port", "", std::nullopt},
        {in("-bad", 0), "host", "", std::nullopt},
        {in("db.example", 443, "1.2.3.4"), "sni", "", std::nullopt},
        {in("db.example", 443, "::1"), "sni", "", std::nullopt},
        {in("db.example", 443, "*.example"), "sni", "", std::nullopt},
    };
    const std::map<std::string, std::string> messages = {
        {"host", "enter a host name or IP address"},
        {"port", "the port must be between 1 and 65535"},
        {"sni", "the SNI name must be a DNS name"}};
    for (const auto& c : cases) {
        auto v = tls_checks::validate(c.input);
        if (c.field.empty()) {
            ASSERT_TRUE(v) << c.input.host << ": " << v.error().message();
            EXPECT_EQ(v->host, c.host);
            EXPECT_EQ(v->sni, c.sni);
        } else {
            ASSERT_FALSE(v) << c.input.host;
            EXPECT_EQ(v.error().context().at("field"), c.field) << c.input.host;
            EXPECT_EQ(v.error().message(), messages.at(c.field));
        }
    }
}

TEST_F(TlsChecks, StagesAndAlertsUnderEachThreshold) {
    const std::int64_t sequence[] = {40, 20, 19, 13, 40, 25};
    const std::uint8_t stages[] = {0, 1, 1, 2, 0, 1};
    struct Case {
        double threshold;
        std::vector<std::size_t> alerts;  // the results that raise one
    };
    for (const Case& c : {Case{30, {1, 3, 5}}, Case{14, {3}}, Case{5, {}}}) {
        SCOPED_TRACE(c.threshold);
        exec("DELETE FROM alert_rules");
        add_rule("rule", c.threshold, "2026-01-01T00:00:00+00:00");
        const std::string id = add_check();
        auto now = at("2026-02-01T00:00:00+00:00");
        std::vector<std::size_t> raised;
        for (std::size_t i = 0; i < std::size(sequence); ++i) {
            now += 1h;
            auto fired = record(id, valid_for(sequence[i], now), now);
            EXPECT_EQ(get(id).stage, stages[i]) << i;
            if (!fired.empty()) {
                raised.push_back(i);
                EXPECT_EQ(fired.size(), 1u);
                EXPECT_EQ(fired[0].metric, "tls_certificate");
                EXPECT_EQ(fired[0].server_id, "alpha");
                EXPECT_EQ(fired[0].message,
                          fmt::format("TLS certificate of db.example:443 on alpha: expires in {} "
                                      "days, on {}",
                                      sequence[i],
                                      fired[0].message.substr(fired[0].message.size() - 10)));
                EXPECT_EQ(fired[0].value, static_cast<double>(sequence[i]));
            }
        }
        EXPECT_EQ(raised, c.alerts);
    }
}

TEST_F(TlsChecks, InvalidExpiredAndFailedResults) {
    add_rule("rule", 5, "2026-01-01T00:00:00+00:00");
    const std::string id = add_check();
    auto now = at("2026-02-01T00:00:00+00:00");
    const TlsResult invalid{TlsState::invalid, ms(now) + 90 * kDay,
                            "  unable to get local issuer certificate "};
    auto fired = record(id, invalid, now);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].message,
              "TLS certificate of db.example:443 on alpha: self-signed / not trusted");
    EXPECT_EQ(get(id).last->detail, "self-signed / not trusted");
    EXPECT_TRUE(record(id, invalid, now + 1h).empty());  // already at stage 4

    // Renewed, then a failed result: the stage and its time stay, the expiry is cleared.
    const std::string other = add_check("beta");
    now += 2h;
    record(other, valid_for(20, now), now);
    const auto before = get(other);
    EXPECT_TRUE(record(other, TlsResult::failed("could not connect"), now + 1h).empty());
    const auto failed = get(other);
    EXPECT_EQ(failed.stage, before.stage);
    EXPECT_EQ(failed.stage_at, before.stage_at);
    EXPECT_EQ(failed.last, TlsResult::failed("could not connect"));
    EXPECT_NE(failed.checked_at, before.checked_at);

    // A valid result past its end is stage 4 with the expiry as the reason.
    const std::string past = add_check("gamma");
    auto expired = record(past, {TlsState::valid, ms(now) - 2 * kDay, std::nullopt}, now);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(expired[0].message.starts_with(
        "TLS certificate of db.example:443 on gamma: expired on 2026-01-30"))
        << expired[0].message;
    EXPECT_EQ(get(past).stage, 4);
}

// Four certificates of one server under one rule: each keeps an alert of its own, and only a
// repeat about the same certificate folds into it.
TEST_F(TlsChecks, EachCertificateKeepsItsOwnAlert) {
    add_rule("rule", 30, "2026-01-01T00:00:00+00:00");
    auto now = at("2026-02-01T00:00:00+00:00");
    struct Cert {
        std::uint16_t port;
        TlsResult result;
        std::string says;
    };
    const Cert certs[] = {
        {48120, valid_for(20, now), "expires in 20 days, on 2026-02-21"},
        {48121,
         {TlsState::invalid, ms(now) - 3 * kDay, "certificate has expired"},
         "expired on 2026-01-29"},
        {48122,
         {TlsState::invalid, ms(now) + 90 * kDay, "self-signed certificate"},
         "self-signed / not trusted"},
        {48123,
         {TlsState::invalid, ms(now) + 90 * kDay,
          "SSL: no alternative certificate subject name matches target host name 'localhost'"},
         "issued for another name"},
    };
    std::set<std::string> ids;
    for (const auto& cert : certs) {
        auto saved = tls_checks::insert(db, {"alpha", "localhost", cert.port, std::nullopt, false});
        ASSERT_TRUE(saved) << saved.error().display();
        auto fired = record(saved->id, cert.result, now);
        ASSERT_EQ(fired.size(), 1u) << cert.port;
        EXPECT_EQ(fired[0].count, 1u) << cert.port;
        EXPECT_EQ(fired[0].message, fmt::format("TLS certificate of localhost:{} on alpha: {}",
                                                cert.port, cert.says));
        ids.insert(fired[0].id);
        // The same certificate again, after its stage was reset by a renewal, folds into its own.
        record(saved->id, valid_for(200, now + 1min), now + 1min);
        auto again = record(saved->id, cert.result, now + 2min);
        ASSERT_EQ(again.size(), 1u) << cert.port;
        EXPECT_EQ(again[0].id, fired[0].id) << cert.port;
        EXPECT_EQ(again[0].count, 2u) << cert.port;
    }
    EXPECT_EQ(ids.size(), 4u);
    auto stored = operations::alerts::alerts(db, 100);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->size(), 4u);
}

// The verifier's words, from curl's error buffer or `openssl s_client`, as the state says them.
TEST_F(TlsChecks, StateWordsSayWhatIsWrong) {
    const std::int64_t now = ms(at("2026-02-01T00:00:00+00:00"));
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expires;
        std::string_view says;
    };
    const Case cases[] = {
        {"SSL peer certificate or SSH remote key was not OK: SSL certificate problem: certificate "
         "has expired",
         now - 2 * kDay, "expired on 2026-01-30"},
        {"certificate has expired", std::nullopt, "expired"},
        {"SSL peer certificate or SSH remote key was not OK", now - kDay, "expired on 2026-01-31"},
        {"SSL certificate problem: certificate is not yet valid", now + 90 * kDay, "not yet valid"},
        {"certificate is not yet valid", now + 90 * kDay, "not yet valid"},
        {"SSL: no alternative certificate subject name matches target host name 'db'",
         now + 90 * kDay, "issued for another name"},
        {"hostname mismatch", now + 90 * kDay, "issued for another name"},
        {"SSL certificate problem: self-signed certificate", now + 90 * kDay,
         "self-signed / not trusted"},
        {"self signed certificate in certificate chain", now + 90 * kDay,
         "self-signed / not trusted"},
        {"unable to get local issuer certificate", now + 90 * kDay, "self-signed / not trusted"},
        {"unable to verify the first certificate", now + 90 * kDay, "self-signed / not trusted"},
        {"  certificate revoked  ", now + 90 * kDay, "certificate revoked"},
        {"", now + 90 * kDay, "not trusted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tls_checks::state_words(c.text, c.expires, now), c.says) << c.text;
}

TEST_F(TlsChecks, RulesSavedLaterDisabledOrElsewhere) {
    const std::string id = add_check();
    auto now = at("2026-02-01T00:00:00+00:00");
    EXPECT_TRUE(record(id, valid_for(20, now), now).empty());  // no rule yet
    // A rule saved after the last result reports the current stage once, without a rise.
    add_rule("late", 30, "2026-02-01T00:30:00+00:00");
    add_rule("off", 30, "2026-01-01T00:00:00+00:00", false);
    add_rule("cpu", 30, "2026-01-01T00:00:00+00:00", true, "cpu_percent");
    add_rule("beta-only", 30, "2026-01-01T00:00:00+00:00", true, "tls_certificate", "'beta'");
    auto fired = record(id, valid_for(20, now + 1h), now + 1h);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].rule_id, "late");
    EXPECT_TRUE(record(id, valid_for(19, now + 2h), now + 2h).empty());
}

TEST_F(TlsChecks, LongDetailAndSniLabel) {
    exec(
        "INSERT INTO tls_checks (id,server_id,host,port,sni,from_server,created_at) VALUES "
        "('v6','alpha','2001:db8::1',8443,'web.example',0,'2026-01-01T00:00:00+00:00')");
    add_rule("rule", 30, "2026-01-01T00:00:00+00:00");
    const std::string detail(400, 'd');
    auto fired =
        record("v6", {TlsState::invalid, std::nullopt, detail}, at("2026-02-01T00:00:00+00:00"));
    const auto stored = get("v6").last->detail.value();
    EXPECT_EQ(stored, std::string(299, 'd') + "\u2026");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].message,
              "TLS certificate of [2001:db8::1]:8443 (web.example) on alpha: " + stored);
    EXPECT_EQ(fired[0].value, 0.0);
}

TEST_F(TlsChecks, ListRestoreDeleteCascadeAndAMissingCheck) {
    const std::string a = add_check();
    const std::string b = add_check();
    auto all = tls_checks::list(db);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->front().last, std::nullopt);
    EXPECT_EQ(all->front().checked_at, std::nullopt);

    auto now = at("2026-02-01T00:00:00+00:00");
    record(a, valid_for(20, now), now);
    const auto kept = get(a);
    const TlsCheckInput same{"alpha", "db.example", 443, std::nullopt, false};
    ASSERT_TRUE(tls_checks::restore(db, a, "2020-01-01T00:00:00+00:00", same));
    EXPECT_EQ(get(a), kept);
    TlsCheckInput moved = same;
    moved.port = 8443;
    ASSERT_TRUE(tls_checks::restore(db, a, "2020-01-01T00:00:00+00:00", moved));
    const auto cleared = get(a);
    EXPECT_EQ(cleared.port, 8443);
    EXPECT_EQ(cleared.last, std::nullopt);
    EXPECT_EQ(cleared.stage, 0);
    EXPECT_EQ(cleared.created_at, kept.created_at);
    ASSERT_TRUE(tls_checks::restore(db, "restored", "2020-01-01T00:00:00+00:00", same));
    EXPECT_EQ(get("restored").created_at, "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(tls_checks::list(db)->front().id, "restored");  // oldest first

    auto missing = tls_checks::record(db, "gone", TlsResult::failed("x"), now);
    EXPECT_FALSE(missing);
    auto found = tls_checks::find(db, "gone");
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);

    exec("DELETE FROM servers WHERE id = 'alpha'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tls_checks"), 0);
    (void)b;
}

TEST_F(TlsChecks, TheJsonForms) {
    exec(
        "INSERT INTO tls_checks (id,server_id,host,port,sni,from_server,created_at,checked_at,"
        "state,expires_at_ms,detail,stage,stage_at) VALUES ('c','alpha','h',443,NULL,1,'t0','t1',"
        "'invalid',5,'why',4,'t1')");
    EXPECT_EQ(records::write(get("c")),
              R"({"id":"c","serverId":"alpha","host":"h","port":443,"sni":null,"fromServer":true,)"
              R"("createdAt":"t0","checkedAt":"t1","last":{"state":"invalid","expiresAtMs":5,)"
              R"("detail":"why"}})");
    exec("UPDATE tls_checks SET state = 'odd'");
    EXPECT_EQ(get("c").last, std::nullopt);
    auto input = records::read<TlsCheckInput>(
        R"({"serverId":"alpha","host":"h","port":443,"fromServer":false,"other":1})");
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->sni, std::nullopt);
    EXPECT_FALSE(records::read<TlsCheckInput>(
        R"({"serverId":"a","host":"h","port":70000,"fromServer":false})"));
}

}  // namespace
}  // namespace klv::test

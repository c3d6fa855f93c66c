#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "account/http/url.hpp"
#include "ai/risk.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "models/environment.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/alerts/alert_words.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "store/redaction/redaction.hpp"
#include "store/upgrade_steps.hpp"

namespace klv::health_checks {
namespace {

constexpr std::string_view kBase =
    "SELECT c.id, c.server_id, s.name, c.name, c.spec_json, c.created_at, c.updated_at,\n"
    "    (SELECT r.checked_at FROM health_check_results r WHERE r.check_id = c.id\n"
    "     ORDER BY r.id DESC LIMIT 1)\n"
    "FROM health_checks c JOIN servers s ON s.id = c.server_id";

// Unicode scalar values of UTF-8 text.
std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string timeout_message() {
    return "the timeout must be 1 to 60 seconds";
}

std::expected<CheckSpec, std::string> validate_http(HttpSpec spec) {
    const std::string url(utf8::trim(spec.url));
    auto parsed = url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return std::unexpected("enter an http:// or https:// address");
    if (chars(url) > 2048) return std::unexpected("the address is too long");
    if (!parsed->username.empty() || parsed->password)
        return std::unexpected("the address must not contain a user name or password");
    if (redaction::contains_known_secret(url))
        return std::unexpected("the address contains a stored credential");
    if (spec.expected_status < 100 || spec.expected_status > 599)
        return std::unexpected("the expected status must be 100 to 599");
    if (spec.body_contains && !spec.body_contains->empty()) {
        if (!single_line(*spec.body_contains, 256))
            return std::unexpected("the expected text must be one line of up to 256 characters");
        if (spec.method == HttpMethod::head)
            return std::unexpected("a HEAD request has no body to search");
    } else {
        spec.body_contains.reset();
    }
    if (spec.timeout_secs < 1 || spec.timeout_secs > 60) return std::unexpected(timeout_message());
    spec.url = url;
    return spec;
}

std::expected<CheckSpec, std::string> validate_dns(DnsSpec spec) {
    if (spec.expected && !utf8::trim(*spec.expected).empty()) {
        const std::string text(utf8::trim(*spec.expected));
        unsigned char buf[16];
        char out[INET6_ADDRSTRLEN] = {};
        const bool v4 = ::inet_pton(AF_INET, text.c_str(), buf) == 1;
        const bool v6 = !v4 && ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
        if (!v4 && !v6) return std::unexpected("the expected value must be an IP address");
        if (v4 != (spec.record_type == DnsRecord::a))
            return std::unexpected("the expected address does not match the record type");
        ::inet_ntop(v4 ? AF_INET : AF_INET6, buf, out, sizeof out);
        spec.expected = std::string(out);
    } else {
        spec.expected.reset();
    }
    spec.name = KLV_TRY(host(spec.name));
    return spec;
}

std::expected<CheckSpec, std::string> validate_command(CommandSpec spec,
                                                       std::string_view environment) {
    const std::string command(utf8::trim(spec.command));
    if (command.empty() || chars(command) > 4000 || command.find('\0') != std::string::npos)
        return std::unexpected("the command must be 1 to 4000 characters");
    if (redaction::contains_known_secret(command))
        return std::unexpected("the command contains a stored credential");
    if (spec.output_regex && !spec.output_regex->empty()) {
        if (chars(*spec.output_regex) > 512)
            return std::unexpected("the output pattern is too long");
        if (auto compiled = pattern(*spec.output_regex); !compiled)
            return std::unexpected(compiled.error());
    } else {
        spec.output_regex.reset();
    }
    if (spec.timeout_secs < 1 || spec.timeout_secs > 60) return std::unexpected(timeout_message());
    if (auto refused = command_refusal(command, spec.changes_nothing, environment))
        return std::unexpected(*refused);
    spec.command = command;
    return spec;
}

}  // namespace

std::string_view kind_of(const CheckSpec& spec) {
    static constexpr std::array<std::string_view, 4> kNames = {"http", "tcp", "dns", "command"};
    return kNames[spec.index()];
}

Status migrate(sqlite::Connection& c) {
    return database::upgrades::health_checks(c);
}

bool single_line(std::string_view text, std::size_t max) {
    if (text.empty() || !utf8::is_valid(text) || chars(text) > max) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t cp = b;
        std::size_t len = 1;
        if (b >= 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else if (b >= 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if (b >= 0xC0) {
            cp = b & 0x1F;
            len = 2;
        }
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (is_control(cp)) return false;
        i += len;
    }
    return true;
}

std::expected<std::string, std::string> host(std::string_view text) {
    auto valid = commands::network::validate_host(text);
    if (!valid) return std::unexpected(valid.error().message());
    return std::move(*valid);
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> pattern(std::string_view text) {
    RE2::Options options;
    options.set_max_mem(1 << 20);
    options.set_log_errors(false);
    // RE2 has no multi-line flag of its own in Options; the pattern's own (?m) gives it.
    auto compiled = std::make_shared<const re2::RE2>("(?m)" + std::string(text), options);
    if (!compiled->ok()) return std::unexpected(std::string(kPatternMessage));
    return compiled;
}

std::optional<std::string> command_refusal(std::string_view command, bool changes_nothing,
                                           std::string_view environment) {
    if (!ai_control::approval::is_destructive(command)) return std::nullopt;
    if (!changes_nothing)
        return "the command does not pass the read-only check: confirm that it changes nothing";
    if (environment::is_production(environment))
        return "a command that does not pass the read-only check never runs on a production "
               "server";
    return std::nullopt;
}

std::expected<std::pair<std::string, CheckSpec>, std::string> validate(
    sqlite::Connection& c, const HealthCheckInput& input) {
    const std::string name(utf8::trim(input.name));
    if (!single_line(name, kNameLimit))
        return std::unexpected("the name must be a single line of 1 to 120 characters");
    auto server = c.prepare("SELECT environment FROM servers WHERE id = ?1");
    if (!server) return std::unexpected(server.error().display());
    if (auto b = server->bind(1, input.server_id); !b) return std::unexpected(b.error().display());
    auto found = server->step();
    if (!found) return std::unexpected(found.error().display());
    if (!*found) return std::unexpected("the server does not exist");
    const std::string environment = server->column_optional_text(0).value_or("");
    auto count = c.prepare("SELECT COUNT(*) FROM health_checks WHERE server_id = ?1");
    if (!count) return std::unexpected(count.error().display());
    if (auto b = count->bind(1, input.server_id); !b) return std::unexpected(b.error().display());
    if (auto s = count->step(); !s) return std::unexpected(s.error().display());
    if (count->column_int64(0) >= static_cast<std::int64_t>(kChecksPerServer))
        return std::unexpected("a server can have at most 20 checks");
    std::expected<CheckSpec, std::string> spec = std::visit(
        [&](const auto& s) -> std::expected<CheckSpec, std::string> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, HttpSpec>) {
                return validate_http(s);
            } else if constexpr (std::is_same_v<T, TcpSpec>) {
                if (s.port == 0) return std::unexpected("the port must be 1 to 65535");
                TcpSpec out = s;
                out.host = KLV_TRY(host(s.host));
                return out;
            } else if constexpr (std::is_same_v<T, DnsSpec>) {
                return validate_dns(s);
            } else {
                return validate_command(s, environment);
            }
        },
        input.spec);
    if (!spec) return std::unexpected(spec.error());
    return std::pair{name, std::move(*spec)};
}

Result<std::vector<std::pair<HealthCheck, std::optional<std::string>>>> select(
    sqlite::Connection& c, std::string_view clause, std::optional<std::string> parameter) {
    auto q = KLV_TRY(c.prepare(fmt::format(
        "{} {} ORDER BY s.name COLLATE NOCASE, c.name COLLATE NOCASE, c.id", kBase, clause)));
    if (parameter) KLV_TRY(q.bind(1, *parameter));
    std::vector<std::pair<HealthCheck, std::optional<std::string>>> out;
    while (KLV_TRY(q.step())) {
        auto spec = records::read<CheckSpec>(q.column_view(4));
        if (!spec) continue;  // a spec that no longer reads hides its check
        HealthCheck check;
        check.spec = std::move(*spec);
        check.id = q.column_text(0);
        check.server_id = q.column_text(1);
        check.server_name = q.column_text(2);
        check.name = q.column_text(3);
        check.created_at = q.column_text(5);
        check.updated_at = q.column_text(6);
        out.emplace_back(std::move(check), q.column_optional_text(7));
    }
    return out;
}

Result<std::vector<CheckResult>> recent(sqlite::Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT checked_at, ok, latency_ms, detail FROM health_check_results WHERE check_id = ?1 "
        "ORDER BY id DESC LIMIT 20"));
    KLV_TRY(q.bind(1, id));
    std::vector<CheckResult> out;
    while (KLV_TRY(q.step())) {
        CheckResult r;
        r.checked_at = q.column_text(0);
        r.ok = q.column_int64(1) != 0;
        if (!q.is_null(2)) {
            const auto ms = q.column_int64(2);
            if (ms >= 0 && ms <= 0xFFFFFFFFll) r.latency_ms = static_cast<std::uint32_t>(ms);
        }
        r.detail = q.column_text(3);
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::optional<HealthCheck>> get(sqlite::Connection& c, std::string_view id) {
    auto rows = KLV_TRY(select(c, "WHERE c.id = ?1", std::string(id)));
    if (rows.empty()) return std::optional<HealthCheck>();
    HealthCheck check = std::move(rows.front().first);
    check.recent = KLV_TRY(recent(c, id));
    return std::optional<HealthCheck>(std::move(check));
}

Result<HealthCheck> insert(sqlite::Connection& c, const HealthCheckInput& input,
                           time::Clock::time_point now) {
    const std::string id = uuid_v4();
    const std::string at =
        time::format_rfc3339(now, time::Fraction::kAuto, time::Offset::kPlusZero);
    auto st = KLV_TRY(c.prepare(
        "INSERT INTO health_checks (id, server_id, name, spec_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
    KLV_TRY(st.bind(1, id));
    KLV_TRY(st.bind(2, input.server_id));
    KLV_TRY(st.bind(3, redaction::redact_now(utf8::trim(input.name))));
    KLV_TRY(st.bind(4, records::write(input.spec)));
    KLV_TRY(st.bind(5, at));
    KLV_TRY(st.run());
    auto read = KLV_TRY(get(c, id));
    if (!read) return fail("the check was not saved");
    return std::move(*read);
}

Result<std::vector<operations::alerts::OperatorAlert>> record(sqlite::Connection& c,
                                                              const HealthCheck& check,
                                                              const CheckResult& result,
                                                              time::Clock::time_point now) {
    std::vector<operations::alerts::OperatorAlert> fired;
    auto insert = KLV_TRY(c.prepare(
        "INSERT INTO health_check_results (check_id, checked_at, ok, latency_ms, detail)\n"
        "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM health_checks WHERE id = ?1)"));
    KLV_TRY(insert.bind(1, check.id));
    KLV_TRY(insert.bind(2, result.checked_at));
    KLV_TRY(insert.bind(3, result.ok ? 1 : 0));
    if (result.latency_ms)
        KLV_TRY(insert.bind(4, static_cast<std::int64_t>(*result.latency_ms)));
    else
        KLV_TRY(insert.bind(4, std::nullopt));
    KLV_TRY(insert.bind(5, result.detail));
    KLV_TRY(insert.run());
    if (KLV_TRY(c.query_int64("SELECT changes()")) == 0) return fired;
    auto prune = KLV_TRY(c.prepare(
        "DELETE FROM health_check_results WHERE check_id = ?1 AND id NOT IN (SELECT id FROM "
        "health_check_results WHERE check_id = ?1 ORDER BY id DESC LIMIT 1000)"));
    KLV_TRY(prune.bind(1, check.id));
    KLV_TRY(prune.run());
    if (result.ok) return fired;
    auto counted = KLV_TRY(c.prepare(
        "SELECT COUNT(*) FROM health_check_results WHERE check_id = ?1 AND id > IFNULL((SELECT "
        "MAX(id) FROM health_check_results WHERE check_id = ?1 AND ok = 1), 0)"));
    KLV_TRY(counted.bind(1, check.id));
    KLV_TRY(counted.step());
    const auto count = static_cast<std::uint32_t>(counted.column_int64(0));
    const auto rules = KLV_TRY(operations::alerts::alert_rules(c));
    const std::string at =
        time::format_rfc3339(now, time::Fraction::kAuto, time::Offset::kPlusZero);
    for (const auto& rule : rules) {
        if (!operations::alerts::covers(rule, check.server_id) || rule.metric != "check_failed")
            continue;
        if (rule.threshold > static_cast<double>(count)) continue;
        const std::string subject = "check:" + check.id;
        if (KLV_TRY(
                operations::alerts::alert_is_in_cooldown(c, rule, check.server_id, now, subject)))
            continue;
        operations::alerts::OperatorAlert alert;
        alert.id = uuid_v4();
        alert.rule_id = rule.id;
        alert.server_id = check.server_id;
        alert.metric = "check_failed";
        alert.value = static_cast<double>(count);
        alert.threshold = rule.threshold;
        // The caller waited for the preload before it took the lock.
        const std::string server = KLV_TRY(alert_words::server_name(c, check.server_id));
        alert.message = redaction::redact_now(alert_words::say({.metric = "check_failed",
                                                                .threshold = rule.threshold,
                                                                .value = double(count),
                                                                .server = server,
                                                                .subject = check.name,
                                                                .detail = result.detail}));
        alert.fired_at = at;
        alert.count = 1;
        fired.push_back(KLV_TRY(operations::alerts::record_alert(c, alert, now, subject)));
    }
    return fired;
}

}  // namespace klv::health_checks

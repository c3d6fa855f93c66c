#pragma once
// Health checks of a saved server: a TCP connect, an HTTP request, a DNS lookup (all from this
// computer) or a read-only shell command on the server. Checks are created and deleted, never
// edited; each run's result is kept (the newest 1000 per check) and a run of N failures in a
// row raises `check_failed` alerts. The store calls take the caller's locked connection; the
// caller waits for the redaction preload before it takes the lock.
//
// Module klv_health_checks (src/operations/health/checks/): health checks of a server
// (`health_checks.hpp`) in `store.cpp` and `execution.cpp`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/http/check_client.hpp"
#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "network/tools.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "os/process_group.hpp"
#include "ssh/remote_run.hpp"
#include "store/sqlite.hpp"

namespace re2 {
class RE2;
}

namespace klv::health_checks {

enum class HttpMethod { get, head };
enum class DnsRecord { a, aaaa };

struct HttpSpec {
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::uint16_t expected_status = 0;
    std::optional<std::string> body_contains;
    std::uint32_t timeout_secs = 0;
    bool operator==(const HttpSpec&) const = default;
};
struct TcpSpec {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const TcpSpec&) const = default;
};
struct DnsSpec {
    std::string name;
    DnsRecord record_type = DnsRecord::a;
    std::optional<std::string> expected;
    bool operator==(const DnsSpec&) const = default;
};
struct CommandSpec {
    std::string command;
    std::optional<std::string> output_regex;
    std::uint32_t timeout_secs = 0;
    bool changes_nothing = false;
    bool operator==(const CommandSpec&) const = default;
};
using CheckSpec = std::variant<HttpSpec, TcpSpec, DnsSpec, CommandSpec>;

struct CheckResult {
    std::string checked_at;
    bool ok = false;
    std::optional<std::uint32_t> latency_ms;
    std::string detail;
    bool operator==(const CheckResult&) const = default;
};

struct HealthCheck {
    std::string id;
    std::string server_id;
    std::string server_name;
    std::string name;
    CheckSpec spec;
    std::string created_at;
    std::string updated_at;
    std::vector<CheckResult> recent;
    bool operator==(const HealthCheck&) const = default;
};

struct HealthCheckInput {
    std::string server_id;
    std::string name;
    CheckSpec spec;
};

inline constexpr std::size_t kNameLimit = 120;
inline constexpr std::size_t kChecksPerServer = 20;
inline constexpr std::size_t kResultsKept = 1000;
inline constexpr std::size_t kRecent = 20;
inline constexpr std::size_t kDetailLimit = 240;
inline constexpr std::size_t kBodyLimit = 1 << 20;
inline constexpr std::string_view kPatternMessage =
    "the output pattern is not a valid regular expression";

// "http", "tcp", "dns" or "command".
std::string_view kind_of(const CheckSpec& spec);

// ---- store ---------------------------------------------------------------------------------

Status migrate(sqlite::Connection& c);
// Every readable check (the clause "WHERE c.id = ?1" with the parameter for one) with the time
// of its newest result; ordered by server name and check name ignoring case, then id. A row
// whose target no longer reads is skipped.
Result<std::vector<std::pair<HealthCheck, std::optional<std::string>>>> select(
    sqlite::Connection& c, std::string_view clause, std::optional<std::string> parameter);
// The check with its newest 20 results, or none.
Result<std::optional<HealthCheck>> get(sqlite::Connection& c, std::string_view id);
// The newest 20 results, newest first.
Result<std::vector<CheckResult>> recent(sqlite::Connection& c, std::string_view id);
// Stores the result (nothing for a check deleted meanwhile), keeps the newest 1000, and raises
// the `check_failed` alerts of the failures in a row. The message is redacted without waiting.
Result<std::vector<operations::alerts::OperatorAlert>> record(sqlite::Connection& c,
                                                              const HealthCheck& check,
                                                              const CheckResult& result,
                                                              time::Clock::time_point now);
// Stores a new check of a validated input and reads it back.
Result<HealthCheck> insert(sqlite::Connection& c, const HealthCheckInput& input,
                           time::Clock::time_point now);

// ---- validation ----------------------------------------------------------------------------

// Not empty, at most `max` characters, no control characters.
bool single_line(std::string_view text, std::size_t max);
std::expected<std::string, std::string> host(std::string_view text);
// Multi-line mode, the compiled program at most 1 MiB.
std::expected<std::shared_ptr<const re2::RE2>, std::string> pattern(std::string_view text);
// Why a command check must not run: an unconfirmed command that fails the read-only check, or
// one on a production server (environment::is_production) even when confirmed.
std::optional<std::string> command_refusal(std::string_view command, bool changes_nothing,
                                           std::string_view environment);
// The trimmed name and the normalised target, or the first refusal's text.
std::expected<std::pair<std::string, CheckSpec>, std::string> validate(
    sqlite::Connection& c, const HealthCheckInput& input);

// ---- execution -----------------------------------------------------------------------------

// One line, secrets masked (without waiting), at most 240 characters.
CheckResult outcome(std::string checked_at, bool ok,
                    std::optional<std::chrono::steady_clock::duration> elapsed,
                    std::string_view message);
std::pair<bool, std::string> command_verdict(const ssh_manager::RemoteRun& run,
                                             std::uint32_t timeout_secs,
                                             const std::optional<std::string>& output_regex);

struct HttpOutcome {
    bool ok = false;
    std::optional<std::chrono::steady_clock::duration> elapsed;
    std::string message;
    bool cancelled = false;
};
HttpOutcome http(const HttpSpec& spec, const child_cancel::Flag& cancel = nullptr);
std::string http_error(const http::CheckFailure& failure, std::uint32_t timeout_secs);
// The addresses the resolver gives for `name` (an IP literal resolves to itself).
std::expected<std::vector<commands::network::SocketAddress>, std::string> lookup(
    std::string_view name);

// A TCP, HTTP or DNS check from this computer; none when `cancel` was raised during it.
std::optional<CheckResult> run_local(const CheckSpec& spec,
                                     const child_cancel::Flag& cancel = nullptr);
// Any check: the local kinds here, a command check on its server over SSH. None when `cancel`
// was raised during the run.
std::optional<CheckResult> execute(SharedDatabase& db, const HealthCheck& check, bool scheduled,
                                   const child_cancel::Flag& cancel);

namespace testing {
// A shorter wait for DNS answers than 10 s; the texts stay the same.
void set_lookup_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace klv::health_checks

template <>
struct klv::records::Enum<klv::health_checks::HttpMethod> {
    using E = klv::health_checks::HttpMethod;
    static constexpr std::string_view name = "HttpMethod";
    static constexpr std::array values = {std::pair{E::get, std::string_view("GET")},
                                          std::pair{E::head, std::string_view("HEAD")}};
};
template <>
struct klv::records::Enum<klv::health_checks::DnsRecord> {
    using E = klv::health_checks::DnsRecord;
    static constexpr std::string_view name = "DnsRecord";
    static constexpr std::array values = {std::pair{E::a, std::string_view("A")},
                                          std::pair{E::aaaa, std::string_view("AAAA")}};
};
template <>
struct klv::records::Schema<klv::health_checks::HttpSpec> {
    using R = klv::health_checks::HttpSpec;
    static constexpr std::string_view name = "HttpSpec";
    static constexpr auto fields =
        std::tuple{field("method", &R::method, kRequired), field("url", &R::url, kRequired),
                   field("expected_status", &R::expected_status, kRequired),
                   field("body_contains", &R::body_contains),
                   field("timeout_secs", &R::timeout_secs, kRequired)};
};
template <>
struct klv::records::Schema<klv::health_checks::TcpSpec> {
    using R = klv::health_checks::TcpSpec;
    static constexpr std::string_view name = "TcpSpec";
    static constexpr auto fields =
        std::tuple{field("host", &R::host, kRequired), field("port", &R::port, kRequired)};
};
template <>
struct klv::records::Schema<klv::health_checks::DnsSpec> {
    using R = klv::health_checks::DnsSpec;
    static constexpr std::string_view name = "DnsSpec";
    static constexpr auto fields = std::tuple{field("name", &R::name, kRequired),
                                              field("record_type", &R::record_type, kRequired),
                                              field("expected", &R::expected)};
};
template <>
struct klv::records::Schema<klv::health_checks::CommandSpec> {
    using R = klv::health_checks::CommandSpec;
    static constexpr std::string_view name = "CommandSpec";
    static constexpr auto fields = std::tuple{
        field("command", &R::command, kRequired), field("output_regex", &R::output_regex),
        field("timeout_secs", &R::timeout_secs, kRequired),
        field("changes_nothing", &R::changes_nothing, kRequired)};
};
template <>
struct klv::records::Union<klv::health_checks::CheckSpec> {
    static constexpr std::string_view name = "CheckSpec";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {std::string_view("http"), std::string_view("tcp"),
                                         std::string_view("dns"), std::string_view("command")};
};
template <>
struct klv::records::Schema<klv::health_checks::CheckResult> {
    using R = klv::health_checks::CheckResult;
    static constexpr std::string_view name = "CheckResult";
    static constexpr auto fields =
        std::tuple{field("checked_at", &R::checked_at), field("ok", &R::ok),
                   field("latency_ms", &R::latency_ms), field("detail", &R::detail)};
};
template <>
struct klv::records::Schema<klv::health_checks::HealthCheck> {
    using R = klv::health_checks::HealthCheck;
    static constexpr std::string_view name = "HealthCheck";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("server_id", &R::server_id),
                                              field("server_name", &R::server_name),
                                              field("name", &R::name),
                                              field("spec", &R::spec),
                                              field("created_at", &R::created_at),
                                              field("updated_at", &R::updated_at),
                                              field("recent", &R::recent)};
};
template <>
struct klv::records::Schema<klv::health_checks::HealthCheckInput> {
    using R = klv::health_checks::HealthCheckInput;
    static constexpr std::string_view name = "HealthCheckInput";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id, kRequired), field("name", &R::name, kRequired),
                   field("spec", &R::spec, kRequired)};
};

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/utf8.hpp"
#include "network/tls_probe.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "operations/health/within.hpp"
#include "policy/effective.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/signals.hpp"

namespace klv::health_checks {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_lookup_mutex;
std::chrono::milliseconds g_lookup_limit{10'000};

std::chrono::milliseconds lookup_limit() {
    std::lock_guard lock(g_lookup_mutex);
    return g_lookup_limit;
}

std::string now_text() {
    return time::format_rfc3339(time::Clock::now(), time::Fraction::kAuto, time::Offset::kPlusZero);
}

bool raised(const child_cancel::Flag& cancel) {
    return cancel && cancel->load();
}

std::optional<CheckResult> dns(const DnsSpec& spec, const child_cancel::Flag& cancel) {
    const std::string checked_at = now_text();
    const auto start = Clock::now();
    std::string name = spec.name;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    auto answered = health_monitor::within(
        lookup_limit(), [name] { return lookup(name); }, cancel);
    if (raised(cancel)) return std::nullopt;
    const auto elapsed = Clock::now() - start;
    const std::string type = spec.record_type == DnsRecord::a ? "A" : "AAAA";
    if (!answered)
        return outcome(checked_at, false, elapsed, "lookup failed: no answer within 10 s");
    if (!*answered)
        return outcome(checked_at, false, elapsed, "lookup failed: " + answered->error());
    std::vector<commands::network::SocketAddress> kept;
    const int family = spec.record_type == DnsRecord::a ? AF_INET : AF_INET6;
    for (auto a : **answered) {
        if (a.family != family) continue;
        a.port = 0;
        a.flowinfo = 0;
        a.scope_id = 0;
        kept.push_back(a);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.empty()) return outcome(checked_at, false, elapsed, "no " + type + " record");
    std::string list;
    bool found = false;
    for (const auto& a : kept) {
        const std::string text = a.ip_text();
        if (!list.empty()) list += ", ";
        list += text;
        if (spec.expected && text == *spec.expected) found = true;
    }
    if (!spec.expected || found) return outcome(checked_at, true, elapsed, type + " " + list);
    return outcome(checked_at, false, elapsed,
                   "expected " + *spec.expected + ", resolved to " + list);
}

CheckResult tcp(const TcpSpec& spec) {
    const std::string checked_at = now_text();
    auto probe = commands::network::tcp_probe(spec.host, spec.port);
    if (!probe) return outcome(checked_at, false, std::nullopt, probe.error().message());
    if (probe->reachable && probe->address) {
        return outcome(checked_at, true, std::chrono::milliseconds(probe->latency_ms.value_or(0)),
                       "connected to " + *probe->address);
    }
    return outcome(checked_at, false, std::nullopt,
                   "could not connect: " + probe->error.value_or("no answer within 4 s"));
}

}  // namespace

CheckResult outcome(std::string checked_at, bool ok, std::optional<Clock::duration> elapsed,
                    std::string_view message) {
    std::string joined;
    std::string_view rest = message;
    while (true) {
        const auto nl = rest.find_first_of("\r\n");
        const std::string_view line = utf8::trim(rest.substr(0, nl));
        if (!line.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += line;
        }
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
    }
    std::string text = redaction::redact_now(joined);
    std::size_t count = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == kDetailLimit - 1) cut = i;
        ++count;
    }
    if (count > kDetailLimit) text = text.substr(0, cut) + "\u2026";
    CheckResult out;
    out.checked_at = std::move(checked_at);
    out.ok = ok;
    if (elapsed) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
        out.latency_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 0xFFFFFFFFll));
    }
    out.detail = std::move(text);
    return out;
}

std::pair<bool, std::string> command_verdict(const ssh_manager::RemoteRun& run,
                                             std::uint32_t timeout_secs,
                                             const std::optional<std::string>& output_regex) {
    if (run.interrupted && run.stderr_text.find(models::kTimeoutNote) != std::string::npos)
        return {false, fmt::format("stopped: no answer within {} s", timeout_secs)};
    if (run.exit_code == 0) {
        if (!output_regex) return {true, "exit code 0"};
        auto compiled = pattern(*output_regex);
        if (!compiled) return {false, std::string(kPatternMessage)};
        if (re2::RE2::PartialMatch(run.stdout_text, **compiled))
            return {true, "exit code 0, output matched"};
        return {false, "exit code 0, but the output did not match"};
    }
    if (run.exit_code == 255) {
        std::string last;
        std::string_view rest = run.stderr_text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = utf8::trim(rest.substr(0, nl));
            if (!line.empty()) last = std::string(line);
            if (nl == std::string_view::npos) break;
            rest = rest.substr(nl + 1);
        }
        return {false, "ssh could not connect: " + last};
    }
    return {false, fmt::format("exit code {}", run.exit_code)};
}

std::string http_error(const http::CheckFailure& failure, std::uint32_t timeout_secs) {
    if (failure.kind == http::CheckFailureKind::timeout)
        return fmt::format("no answer within {} s", timeout_secs);
    const std::string prefix = failure.connected ? "the request failed" : "could not connect";
    return prefix + ": " + commands::network::error_chain(failure);
}

HttpOutcome http(const HttpSpec& spec, const child_cancel::Flag& cancel) {
    const std::chrono::milliseconds total(std::uint64_t{spec.timeout_secs} * 1000);
    auto client = http::CheckClient::make(
        {.connect_timeout = std::min(total, std::chrono::milliseconds(10'000)),
         .total_timeout = total,
         .user_agent = commands::network::user_agent(),
         .trust = http::CheckTrust::system,
         .pin = std::nullopt});
    if (!client)
        return {false, std::nullopt, "could not start the request: " + client.error().display()};
    struct Body final : http::Receiver {
        Clock::time_point start = Clock::now();
        std::optional<Clock::duration> elapsed;
        int status = 0;
        bool search = false;
        std::string body;
        bool head(const http::Head& h) override {
            elapsed = Clock::now() - start;
            status = h.status;
            return search;
        }
        bool chunk(std::string_view bytes) override {
            body.append(bytes);
            return body.size() < kBodyLimit;
        }
    } receiver;
    receiver.search = spec.body_contains.has_value();
    auto sent = client->send({spec.method == HttpMethod::head ? "HEAD" : "GET", spec.url}, receiver,
                             cancel);
    // A body search that stopped at its limit is a stop of ours, not a failure.
    const bool stopped_at_limit = !sent && receiver.elapsed && receiver.body.size() >= kBodyLimit;
    if (!sent && !stopped_at_limit) {
        if (sent.error().cancelled) return {false, std::nullopt, "the check was stopped", true};
        return {false, receiver.elapsed, http_error(sent.error(), spec.timeout_secs)};
    }
    if (receiver.status != spec.expected_status) {
        const bool redirect = receiver.status >= 300 && receiver.status <= 399;
        return {false, receiver.elapsed,
                fmt::format("HTTP {}{}, expected {}", receiver.status,
                            redirect ? " (redirects are not followed)" : "", spec.expected_status)};
    }
    if (!spec.body_contains)
        return {true, receiver.elapsed, fmt::format("HTTP {}", receiver.status)};
    // Only the first 1 MiB is searched, however large the last chunk read was.
    if (receiver.body.size() > kBodyLimit) receiver.body.resize(kBodyLimit);
    const std::string text = utf8::to_lossy(receiver.body);
    if (text.find(*spec.body_contains) != std::string::npos)
        return {true, receiver.elapsed,
                fmt::format("HTTP {}, expected text found", receiver.status)};
    return {false, receiver.elapsed,
            fmt::format("HTTP {}, but the response does not contain the expected text",
                        receiver.status)};
}

std::expected<std::vector<commands::network::SocketAddress>, std::string> lookup(
    std::string_view name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string host(name);
    const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<commands::network::SocketAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        commands::network::SocketAddress s;
        s.family = a->ai_family;
        if (a->ai_family == AF_INET) {
            std::memcpy(s.ip.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        } else if (a->ai_family == AF_INET6) {
            std::memcpy(s.ip.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(s);
    }
    ::freeaddrinfo(found);
    return out;
}

std::optional<CheckResult> run_local(const CheckSpec& spec, const child_cancel::Flag& cancel) {
    if (const auto* t = std::get_if<TcpSpec>(&spec)) return tcp(*t);
    if (const auto* d = std::get_if<DnsSpec>(&spec)) return dns(*d, cancel);
    if (const auto* h = std::get_if<HttpSpec>(&spec)) {
        const std::string checked_at = now_text();
        auto done = http(*h, cancel);
        if (done.cancelled || raised(cancel)) return std::nullopt;
        return outcome(checked_at, done.ok, done.elapsed, done.message);
    }
    return outcome(now_text(), false, std::nullopt, "a command check runs on its server");
}

std::optional<CheckResult> execute(SharedDatabase& db, const HealthCheck& check, bool scheduled,
                                   const child_cancel::Flag& cancel) {
    const auto* command = std::get_if<CommandSpec>(&check.spec);
    if (!command) {
        auto result = run_local(check.spec, cancel);
        if (raised(cancel)) return std::nullopt;
        return result;
    }
    const std::string checked_at = now_text();
    auto failed = [&](std::string_view message) {
        return outcome(checked_at, false, std::nullopt, message);
    };
    models::Server server;
    {
        auto c = db.lock();
        auto loaded = database::get_server(*c, check.server_id);
        if (!loaded) return failed(loaded.error().display());
        server = std::move(*loaded);
        std::vector<std::string_view> keys = {"protocols.ssh", "execution.remote_commands"};
        if (scheduled) keys.push_back("execution.scheduled_runbooks");
        auto allowed = policy::require_connect_under(policy::current(*c), *c, server, keys,
                                                     policy::GrantCapability::Commands);
        if (!allowed) return failed(allowed.error().message());
    }
    if (auto refused =
            command_refusal(command->command, command->changes_nothing, server.environment))
        return failed(*refused);
    if (auto keys = sync_worker::ensure_server_key_files(db, server); !keys)
        return failed(keys.error());
    const auto flag = cancel ? cancel : child_cancel::make_flag();
    const auto start = Clock::now();
    auto run = ssh_manager::run_remote_with(
        server, server.route, ssh_manager::RunMode::script, command->command, flag,
        std::chrono::seconds(command->timeout_secs), {.unattended = scheduled});
    if (flag->load()) return std::nullopt;
    if (!run) return failed(run.error().display());
    const auto [ok, detail] = command_verdict(*run, command->timeout_secs, command->output_regex);
    return outcome(checked_at, ok, Clock::now() - start, detail);
}

namespace testing {
void set_lookup_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(g_lookup_mutex);
    g_lookup_limit = limit;
}
}  // namespace testing

}  // namespace klv::health_checks

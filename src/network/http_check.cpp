#include "network/http_check.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "network/tls_probe.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::network_tools {
namespace {

DomainError url_error(std::string message) {
    return DomainError::validation("url", std::move(message));
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The scheme a text begins with ("file" of "file:///x"), when it begins with one.
std::optional<std::string> leading_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = text.substr(0, colon);
    const char first = scheme.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
    for (char c : scheme)
        if (!scheme_char(c)) return std::nullopt;
    return ascii::to_lower(scheme);
}

std::optional<double> seconds(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<std::uint64_t> rounded_ms(double secs) {
    if (!(secs > 0)) return std::nullopt;
    const double ms = std::round(secs * 1000.0);
    if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// The parts of a "@@W@@ " row: status, connect, TLS and first-byte seconds, the redirect URL.
void read_write_out(std::string_view text, HttpCheck& out) {
    std::vector<std::string_view> parts;
    while (parts.size() < 4) {
        const auto blank = text.find(' ');
        if (blank == std::string_view::npos) break;
        parts.push_back(text.substr(0, blank));
        text = text.substr(blank + 1);
    }
    parts.push_back(text);
    auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
    out.status.reset();
    unsigned code = 0;
    const auto status_text = part(0);
    auto [end, ec] =
        std::from_chars(status_text.data(), status_text.data() + status_text.size(), code);
    if (ec == std::errc() && end == status_text.data() + status_text.size() && code != 0 &&
        code <= 65535)
        out.status = static_cast<std::uint16_t>(code);
    const auto connect = seconds(part(1));
    const auto tls = seconds(part(2));
    const auto first = seconds(part(3));
    out.connect_ms = connect ? rounded_ms(*connect) : std::nullopt;
    out.tls_ms.reset();
    if (out.connect_ms && tls && *tls > 0) {
        const auto total = rounded_ms(*tls).value_or(0);
        out.tls_ms = total > *out.connect_ms ? total - *out.connect_ms : 0;
    }
    out.first_byte_ms = first ? rounded_ms(*first) : std::nullopt;
    const auto rest = utf8::trim(parts.size() == 5 ? parts[4] : std::string_view());
    out.location = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
}

}  // namespace

std::expected<url::Url, DomainError> check_url(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.size() > kUrlLimit)
        return std::unexpected(url_error("the URL must be at most 2048 characters"));
    auto parsed = url::parse(trimmed);
    if (!parsed) {
        if (auto scheme = leading_scheme(trimmed);
            scheme && *scheme != "http" && *scheme != "https")
            return std::unexpected(url_error("only http:// and https:// URLs can be checked"));
        return std::unexpected(url_error("enter a full URL such as https://www.example.org/"));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(url_error("only http:// and https:// URLs can be checked"));
    if (parsed->host.empty()) return std::unexpected(url_error("the URL needs a host"));
    if (!parsed->username.empty() || parsed->password)
        return std::unexpected(url_error("remove the user name and password from the URL"));
    return std::move(*parsed);
}

std::string http_script(const service_inventory::Markers& markers, std::string_view url,
                        int limit) {
    std::string escaped;
    for (char c : url) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    std::string body = "u=" + shell::quote("url = \"" + escaped + "\"") + "\n";
    body += "echo \"$_k@@CHECK@@\"\n";
    body +=
        "if ! command -v curl >/dev/null 2>&1; then echo \"$_k@@STATE@@ nocurl\"; echo "
        "\"$_k@@END@@\"; exit 0; fi\n";
    body += fmt::format(
        "c() {{ printf '%s\\n' \"$u\" | curl -gsSv -K - -o /dev/null --connect-timeout 5 "
        "--max-time {} -w '\\n@@W@@ %{{http_code}} %{{time_connect}} %{{time_appconnect}} "
        "%{{time_starttransfer}} %{{redirect_url}}\\n' \"$@\" 2>&1; }}\n",
        limit);
    body += "o=$(c); rc=$?\n";
    body +=
        "if [ \"$rc\" = 60 ] || [ \"$rc\" = 51 ]; then printf '%s\\n' \"$o\" | grep '^curl: (' "
        "| sed 's/^/@@UNTRUSTED@@ /'; o=$(c -k); rc=$?; fi\n";
    body +=
        "printf '%s\\n' \"$o\" | grep -E '@@W@@ |SSL connection using |expire date:|^curl: "
        "\\('\n";
    body += "echo \"$_k@@RC@@ $rc\"\n";
    body += "echo \"$_k@@END@@\"\n";
    return markers.script(body);
}

std::expected<HttpCheck, std::string> parse_http(const models::CommandOutput& run,
                                                 const service_inventory::Markers& markers,
                                                 std::string_view url) {
    const auto sections = markers.sections(run.stdout_text);
    if (!sections.contains("END")) {
        std::string why(utf8::trim(run.stderr_text));
        if (why.empty()) why = fmt::format("remote command exited with status {}", run.exit_code);
        return std::unexpected(fmt::format("the HTTP check did not complete: {}", why));
    }
    const auto checked =
        markers.rows_and_status(service_inventory::section_text(sections, "CHECK"));
    const auto& rows = checked.rows;
    for (const auto& row : rows)
        if (markers.tagged(utf8::trim(row), "STATE") == std::optional<std::string_view>("nocurl"))
            return std::unexpected(std::string(kCurlMissing));
    HttpCheck out;
    out.url = std::string(url);
    std::optional<std::string> untrusted;
    std::optional<std::string> curl_error;
    for (const auto& raw : rows) {
        const std::string_view row = utf8::trim(raw);
        // Lines of curl's own begin with "*"; the response headers it prints ("< ...") are the
        // checked server's words and must not set the version or the expiry.
        const bool curl_info = row.starts_with('*');
        if (row.starts_with("@@UNTRUSTED@@")) {
            untrusted = std::string(utf8::trim(row.substr(13)));
        } else if (auto w = row.find("@@W@@ "); w != std::string_view::npos) {
            read_write_out(row.substr(w + 6), out);
        } else if (auto s = row.find("SSL connection using "); s != std::string_view::npos) {
            if (!curl_info) continue;
            std::string_view v = row.substr(s + 21);
            v = utf8::trim(v.substr(0, v.find(" / ")));
            if (v.starts_with("TLSv"))
                v.remove_prefix(4);
            else if (v.starts_with("TLS"))
                v.remove_prefix(3);
            out.tls_version = !v.empty() && v.front() >= '0' && v.front() <= '9'
                                  ? std::optional<std::string>("TLSv" + std::string(v))
                                  : std::nullopt;
        } else if (auto e = row.find("expire date:"); e != std::string_view::npos) {
            if (!curl_info) continue;
            out.cert_expires_at_ms = curl_date(row.substr(e + 12));
        } else if (row.starts_with("curl: (")) {
            curl_error = std::string(row);
        }
    }
    if (url.starts_with("https:")) {
        if (out.tls_version || untrusted) out.trusted = !untrusted.has_value();
    }
    // curl's own verdict decides: a status line read before the transfer failed (a million
    // header lines, endless interim replies) is no answer.
    std::optional<std::string> failure = curl_error;
    if (!failure && checked.status && *checked.status != 0)
        failure = fmt::format("curl exited with status {}", *checked.status);
    if (failure) {
        out.status.reset();
        out.location.reset();
    }
    if (untrusted) {
        out.error = "certificate not trusted: " + *untrusted;
        if (failure) *out.error += "; without verification: " + *failure;
    } else if (failure) {
        out.error = failure;
    } else if (out.status) {
        out.error.reset();
    } else {
        out.error = "no HTTP response";
    }
    return out;
}

}  // namespace klv::network_tools

namespace klv::commands::network {

network_tools::HttpCheck http_check_local(const url::Url& url, const child_cancel::Flag& cancel) {
    using Clock = std::chrono::steady_clock;
    network_tools::HttpCheck out;
    out.url = url.href();
    const bool https = url.scheme == "https";
    if (https) {
        std::string host = url.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        const std::uint16_t port = url.port.value_or(443);
        auto probe = tls_probe(host, port, host, cancel);
        if (!probe) {
            out.error = redaction::redact(probe.error());
            return out;
        }
        out.tls_version = probe->protocol;
        out.cert_expires_at_ms = probe->not_after_ms;
        out.connect_ms = probe->connect_ms;
        out.tls_ms = probe->tls_ms;
    }
    const auto limits = network_tools::http_limits();
    auto make = [&](http::CheckTrust trust) {
        return http::CheckClient::make({.connect_timeout = limits.connect,
                                        .total_timeout = limits.total,
                                        .user_agent = user_agent(),
                                        .trust = trust,
                                        .pin = std::nullopt});
    };
    struct HeadTimer final : http::Receiver {
        Clock::time_point started = Clock::now();
        std::optional<http::Head> got;
        std::uint64_t elapsed_ms = 0;
        bool head(const http::Head& head) override {
            elapsed_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count());
            got = head;
            return false;
        }
        bool chunk(std::string_view) override { return false; }
    };
    auto receiver = std::make_unique<HeadTimer>();
    auto client = make(http::CheckTrust::public_roots);
    if (!client) {
        out.error = client.error().display();
        return out;
    }
    const http::CheckRequest request{"GET", out.url};
    auto sent = client->send(request, *receiver, cancel);
    if (!sent && sent.error().cancelled) {
        out.error = std::string("the check was stopped");
        return out;
    }
    if (!sent && https && is_certificate_error(sent.error())) {
        out.trusted = false;
        out.error = redaction::redact("certificate not trusted: " + error_chain(sent.error()));
        auto any = make(http::CheckTrust::any);
        if (!any) return out;
        receiver = std::make_unique<HeadTimer>();
        sent = any->send(request, *receiver, cancel);
    }
    if (sent && receiver->got) {
        out.first_byte_ms = receiver->elapsed_ms;
        out.status = static_cast<std::uint16_t>(receiver->got->status);
        if (auto location = receiver->got->header("location")) {
            const bool visible = std::all_of(location->begin(), location->end(), [](char c) {
                return c == '\t' || (c >= 0x20 && c < 0x7f);
            });
            if (visible) out.location = std::string(*location);
        }
        if (https && !out.trusted) out.trusted = true;
    } else if (!sent) {
        // After an untrusted certificate, the unverified request's own failure is said too.
        const std::string why = redaction::redact(error_chain(sent.error()));
        out.error = out.error ? *out.error + "; without verification: " + why : why;
    }
    return out;
}

}  // namespace klv::commands::network

#include "network/tls_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::network_tools {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_limits_mutex;
HttpLimits g_limits;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// Milliseconds since the epoch of a UTC civil time, or nothing for an impossible one.
std::optional<std::int64_t> civil_ms(int y, int mo, int d, int h, int mi, int s) {
    using namespace std::chrono;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const auto t = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::optional<int> month_of(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (name == kMonths[i]) return static_cast<int>(i) + 1;
    return std::nullopt;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// "HH:MM:SS" (or "HH:MM" when seconds are optional).
bool clock_time(std::string_view t, bool seconds_optional, int& h, int& m, int& s) {
    if (t.size() == 5 && seconds_optional) {
        if (t[2] != ':' || !digits(t.substr(0, 2)) || !digits(t.substr(3, 2))) return false;
        h = number(t.substr(0, 2));
        m = number(t.substr(3, 2));
        s = 0;
        return true;
    }
    if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !digits(t.substr(0, 2)) ||
        !digits(t.substr(3, 2)) || !digits(t.substr(6, 2)))
        return false;
    h = number(t.substr(0, 2));
    m = number(t.substr(3, 2));
    s = number(t.substr(6, 2));
    return true;
}

std::optional<std::int64_t> openssl_date(const std::vector<std::string_view>& w) {
    // Mon DD HH:MM:SS YYYY GMT
    if (w.size() != 5 || w[4] != "GMT") return std::nullopt;
    const auto mo = month_of(w[0]);
    int h = 0, mi = 0, s = 0;
    if (!mo || !digits(w[1]) || w[1].size() > 2 || !clock_time(w[2], false, h, mi, s) ||
        !digits(w[3]) || w[3].size() != 4)
        return std::nullopt;
    return civil_ms(number(w[3]), *mo, number(w[1]), h, mi, s);
}

std::optional<std::int64_t> rfc2822_date(std::vector<std::string_view> w) {
    // [Ddd,] DD Mon YYYY HH:MM[:SS] zone
    if (!w.empty() && w[0].size() == 4 && w[0].back() == ',') w.erase(w.begin());
    if (w.size() != 5) return std::nullopt;
    const auto mo = month_of(w[1]);
    int h = 0, mi = 0, s = 0;
    if (!digits(w[0]) || w[0].size() > 2 || !mo || !digits(w[2]) || w[2].size() != 4 ||
        !clock_time(w[3], true, h, mi, s))
        return std::nullopt;
    std::int64_t offset_min = 0;
    const std::string_view zone = w[4];
    if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") {
        offset_min = 0;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && digits(zone.substr(1))) {
        const int hh = number(zone.substr(1, 2)), mm = number(zone.substr(3, 2));
        if (mm > 59) return std::nullopt;
        offset_min = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
    } else {
        return std::nullopt;
    }
    const auto local = civil_ms(number(w[2]), *mo, number(w[0]), h, mi, s);
    if (!local) return std::nullopt;
    return *local - offset_min * 60'000;
}

}  // namespace

std::string_view state_text(TlsState state) {
    switch (state) {
        case TlsState::valid:
            return "valid";
        case TlsState::invalid:
            return "invalid";
        case TlsState::failed:
            break;
    }
    return "failed";
}

std::optional<TlsState> state_from(std::string_view text) {
    if (text == "valid") return TlsState::valid;
    if (text == "invalid") return TlsState::invalid;
    if (text == "failed") return TlsState::failed;
    return std::nullopt;
}

std::optional<DerElement> der_next(std::span<const unsigned char> bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const unsigned char tag = bytes[0];
    std::size_t length = bytes[1];
    std::size_t header = 2;
    if (length >= 0x80) {
        const std::size_t count = length & 0x7f;
        if (count < 1 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | bytes[2 + i];
        header = 2 + count;
    }
    if (length > bytes.size() - header) return std::nullopt;
    return DerElement{tag, bytes.subspan(header, length), bytes.subspan(header + length)};
}

std::optional<std::int64_t> not_after_ms(std::span<const unsigned char> der) {
    auto expect = [](std::span<const unsigned char> at,
                     unsigned char tag) -> std::optional<DerElement> {
        auto e = der_next(at);
        if (!e || e->tag != tag) return std::nullopt;
        return e;
    };
    auto cert = expect(der, 0x30);
    if (!cert) return std::nullopt;
    auto tbs = expect(cert->content, 0x30);
    if (!tbs) return std::nullopt;
    auto at = tbs->content;
    if (!at.empty() && at[0] == 0xA0) {
        auto version = expect(at, 0xA0);
        if (!version) return std::nullopt;
        at = version->rest;
    }
    for (unsigned char tag : {0x02, 0x30, 0x30}) {  // serial, signature algorithm, issuer
        auto e = expect(at, tag);
        if (!e) return std::nullopt;
        at = e->rest;
    }
    auto validity = expect(at, 0x30);
    if (!validity) return std::nullopt;
    auto not_before = der_next(validity->content);
    if (!not_before) return std::nullopt;
    auto not_after = der_next(not_before->rest);
    if (!not_after) return std::nullopt;
    const std::string_view raw(reinterpret_cast<const char*>(not_after->content.data()),
                               not_after->content.size());
    if (!utf8::is_valid(raw)) return std::nullopt;
    std::string text;
    if (not_after->tag == 0x18) {
        text = raw;
    } else if (not_after->tag == 0x17) {
        if (raw.size() < 2 || !digits(raw.substr(0, 2))) return std::nullopt;
        text = (number(raw.substr(0, 2)) < 50 ? "20" : "19") + std::string(raw);
    } else {
        return std::nullopt;
    }
    if (text.size() != 15 || text.back() != 'Z' || !digits(std::string_view(text).substr(0, 14)))
        return std::nullopt;
    const std::string_view t(text);
    return civil_ms(number(t.substr(0, 4)), number(t.substr(4, 2)), number(t.substr(6, 2)),
                    number(t.substr(8, 2)), number(t.substr(10, 2)), number(t.substr(12, 2)));
}

std::optional<std::int64_t> curl_date(std::string_view text) {
    const auto w = words(text);
    if (auto v = openssl_date(w)) return v;
    return rfc2822_date(w);
}

bool is_ip_literal(std::string_view text) {
    const std::string s(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_dns_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-' && c != '_') return false;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !digits(last);
}

std::string tls_script(const service_inventory::Markers& markers, std::string_view host,
                       std::uint16_t port, std::string_view name) {
    const std::string target = host.find(':') != std::string_view::npos
                                   ? fmt::format("[{}]:{}", host, port)
                                   : fmt::format("{}:{}", host, port);
    const std::string options = is_ip_literal(name)
                                    ? "-verify_ip " + shell::quote(name)
                                    : fmt::format("-servername {} -verify_hostname {}",
                                                  shell::quote(name), shell::quote(name));
    std::string body;
    body += "echo \"$_k@@TLS@@\"\n";
    body +=
        "if ! command -v openssl >/dev/null 2>&1; then echo 'state noopenssl'; echo "
        "\"$_k@@END@@\"; exit 0; fi\n";
    body += "if command -v timeout >/dev/null 2>&1; then t='timeout 20'; else t=; fi\n";
    body += fmt::format("o=$($t openssl s_client -connect {} {} </dev/null 2>&1)\n",
                        shell::quote(target), options);
    body +=
        "printf '%s\\n' \"$o\" | grep -E 'Verify return code:|^verify error:|errno=|:error:|"
        "^connect:|getaddrinfo|no peer certificate|nknown option' | head -n 20\n";
    body += "printf '%s\\n' \"$o\" | openssl x509 -noout -enddate 2>/dev/null\n";
    body += "echo \"$_k@@END@@\"\n";
    return markers.script(body);
}

TlsResult parse_tls(const models::CommandOutput& run, const service_inventory::Markers& markers) {
    const auto sections = markers.sections(run.stdout_text);
    if (!sections.contains("END")) {
        std::string why(utf8::trim(run.stderr_text));
        if (why.empty()) why = fmt::format("remote command exited with status {}", run.exit_code);
        return TlsResult::failed(
            redaction::redact(fmt::format("the TLS check did not complete: {}", why)));
    }
    std::optional<std::int64_t> expiry;
    std::optional<std::int64_t> code;
    std::string code_text;
    std::optional<std::string> verify_error;
    std::optional<std::string> other;
    std::string_view text = service_inventory::section_text(sections, "TLS");
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view line = utf8::trim(raw);
        if (line.empty()) continue;
        if (line == "state noopenssl")
            return TlsResult::failed(
                "openssl is not installed on this server, which a TLS check from a server needs");
        if (line.starts_with("notAfter=")) {
            expiry = curl_date(line.substr(9));
        } else if (line.starts_with("Verify return code:")) {
            if (code) continue;
            const std::string_view rest = utf8::trim(line.substr(19));
            const auto blank = rest.find(' ');
            const std::string_view number_text = rest.substr(0, blank);
            std::int64_t value = 0;
            auto [end, ec] =
                std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
            if (ec != std::errc() || end != number_text.data() + number_text.size()) continue;
            code = value;
            if (blank != std::string_view::npos) {
                std::string_view t = utf8::trim(rest.substr(blank + 1));
                while (!t.empty() && (t.front() == '(' || t.front() == ')'))
                    t.remove_prefix(1);
                while (!t.empty() && (t.back() == '(' || t.back() == ')'))
                    t.remove_suffix(1);
                code_text = utf8::trim(t);
            }
        } else if (line.starts_with("verify error:")) {
            if (verify_error) continue;
            const std::string_view rest = line.substr(13);
            const auto colon = rest.find(':');
            verify_error = std::string(
                utf8::trim(colon == std::string_view::npos ? rest : rest.substr(colon + 1)));
        } else if (!other) {
            other = std::string(line);
        }
    }
    if (!expiry) return TlsResult::failed(other.value_or("no certificate was received"));
    if (code && *code == 0) return {TlsState::valid, expiry, std::nullopt};
    if (code && !code_text.empty()) return {TlsState::invalid, expiry, code_text};
    return {TlsState::invalid, expiry,
            verify_error.value_or("the certificate could not be verified")};
}

HttpLimits http_limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

}  // namespace klv::network_tools

namespace klv::commands::network {
namespace {

using network_tools::TlsProbe;
using network_tools::TlsResult;
using network_tools::TlsState;
using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string errno_text(int code) {
    char buf[256];
    return std::string(::strerror_r(code, buf, sizeof buf));
}

bool raised(const child_cancel::Flag& cancel) {
    return cancel && cancel->load();
}

// Waits for `events` on the socket in 100 ms steps until `deadline`: 1 ready, 0 out of time,
// -1 cancelled, -2 poll failed (errno kept).
int wait_for(int fd, short events, Clock::time_point deadline, const child_cancel::Flag& cancel) {
    while (true) {
        if (raised(cancel)) return -1;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const int step = static_cast<int>(std::min<std::int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, step);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -2;
    }
}

std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return {};
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // Only the reason is of use to an operator ("error:0A000086:SSL routines::certificate ...").
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? std::string(reason) : std::string(buf);
}

std::expected<void, std::string> connect_within(int fd, const SocketAddress& address,
                                                std::chrono::milliseconds limit,
                                                const child_cancel::Flag& cancel) {
    socklen_t length = 0;
    const sockaddr_storage s = address.to_sockaddr(length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&s), length) == 0) return {};
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    const int ready = wait_for(fd, POLLOUT, Clock::now() + limit, cancel);
    if (ready == 0) return std::unexpected(errno_text(ETIMEDOUT));
    if (ready == -1) return std::unexpected(std::string("the check was stopped"));
    if (ready == -2) return std::unexpected(errno_text(errno));
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return std::unexpected(errno_text(errno));
    if (error != 0) return std::unexpected(errno_text(error));
    return {};
}

}  // namespace

std::expected<TlsProbe, std::string> tls_probe(std::string_view host, std::uint16_t port,
                                               std::string_view server_name,
                                               const child_cancel::Flag& cancel) {
    using namespace std::chrono_literals;
    const auto start = Clock::now();
    auto addresses = resolve(host, port);
    if (!addresses) return std::unexpected(addresses.error().message());
    const SocketAddress address = addresses->front();
    UniqueFd sock{::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (sock.get() < 0) return std::unexpected(errno_text(errno));
    const auto limits = network_tools::http_limits();
    if (auto connected = connect_within(sock.get(), address, limits.connect, cancel); !connected) {
        // A stop is the operator's, whenever it came: it reads the same while connecting.
        if (connected.error() == "the check was stopped" || (cancel && cancel->load()))
            return std::unexpected(std::string("the check was stopped"));
        return std::unexpected(
            fmt::format("could not connect to {}: {}", address.text(), connected.error()));
    }
    TlsProbe probe;
    probe.address = address;
    probe.connect_ms = whole_ms(Clock::now() - start);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx) return std::unexpected(openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // Trust is judged by the verifying request; the handshake still proves that the server
    // holds the key of the certificate it presents.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const bool ip = network_tools::is_ip_literal(server_name);
    if (!ip && !network_tools::is_dns_name(server_name))
        return std::unexpected(std::string("invalid dns name"));
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) return std::unexpected(openssl_error_text());
    const std::string name(server_name);
    if (!ip && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
        return std::unexpected(openssl_error_text());
    SSL_set_fd(ssl.get(), sock.get());
    // One limit for the whole handshake from its start (the checks' whole-request limit): a peer
    // that drips its bytes is held to it however often it sends one.
    const auto handshake_start = Clock::now();
    const auto deadline = handshake_start + limits.total;
    while (true) {
        const int r = SSL_connect(ssl.get());
        if (r == 1) break;
        const int error = SSL_get_error(ssl.get(), r);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        if (events == 0) {
            std::string text = openssl_error_text();
            if (text.empty())
                text = error == SSL_ERROR_SYSCALL && errno != 0 ? errno_text(errno)
                                                                : "unexpected end of file";
            return std::unexpected(fmt::format("TLS handshake failed: {}", text));
        }
        const int ready = wait_for(sock.get(), events, deadline, cancel);
        if (ready == 0)
            return std::unexpected(fmt::format("TLS handshake failed: {}", errno_text(ETIMEDOUT)));
        if (ready == -1) return std::unexpected(std::string("the check was stopped"));
        if (ready == -2)
            return std::unexpected(fmt::format("TLS handshake failed: {}", errno_text(errno)));
    }
    probe.tls_ms = whole_ms(Clock::now() - handshake_start);
    const int version = SSL_version(ssl.get());
    if (version == TLS1_2_VERSION)
        probe.protocol = "TLSv1.2";
    else if (version == TLS1_3_VERSION)
        probe.protocol = "TLSv1.3";
    if (X509* cert = SSL_get0_peer_certificate(ssl.get())) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        if (length > 0) {
            probe.not_after_ms = network_tools::not_after_ms(
                std::span<const unsigned char>(der, static_cast<std::size_t>(length)));
        }
        OPENSSL_free(der);
    }
    return probe;
}

TlsResult tls_certificate_local(std::string_view host, std::string_view name, std::uint16_t port,
                                const child_cancel::Flag& cancel) {
    auto probe = tls_probe(host, port, name, cancel);
    if (!probe) return TlsResult::failed(redaction::redact(probe.error()));
    const auto limits = network_tools::http_limits();
    http::CheckOptions options{.connect_timeout = limits.connect,
                               .total_timeout = limits.total,
                               .user_agent = user_agent(),
                               .trust = http::CheckTrust::public_roots,
                               .pin = std::nullopt};
    std::string url_host;
    if (network_tools::is_ip_literal(name)) {
        url_host = name.find(':') != std::string_view::npos ? fmt::format("[{}]", name)
                                                            : std::string(name);
    } else {
        url_host = ascii::to_lower(std::string(name));
        options.pin = http::CheckPin{url_host, port, probe->address.ip_text()};
    }
    auto client = http::CheckClient::make(std::move(options));
    if (!client) return TlsResult::failed(client.error().display());
    const std::string url = fmt::format("https://{}:{}/", url_host, port);
    // The head is enough: the body is never read.
    struct HeadOnly final : http::Receiver {
        bool head(const http::Head&) override { return false; }
        bool chunk(std::string_view) override { return false; }
    } receiver;
    auto sent = client->send({"GET", url}, receiver, cancel);
    if (sent) return {TlsState::valid, probe->not_after_ms, std::nullopt};
    if (sent.error().cancelled) return TlsResult::failed("the check was stopped");
    if (is_certificate_error(sent.error()))
        return {TlsState::invalid, probe->not_after_ms,
                redaction::redact(error_chain(sent.error()))};
    if (!sent.error().connected)
        return TlsResult::failed(redaction::redact(
            fmt::format("could not verify the certificate: {}", error_chain(sent.error()))));
    // The verified session was made; only the HTTP exchange after it failed.
    return {TlsState::valid, probe->not_after_ms, std::nullopt};
}

std::string error_chain(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (out.empty()) {
            out = m;
            continue;
        }
        if (m.empty() || out.ends_with(m)) continue;
        out += ": ";
        out += m;
    }
    return out;
}

std::string error_chain(const http::CheckFailure& failure) {
    return error_chain(failure.chain);
}

bool is_certificate_error(const http::CheckFailure& failure) {
    return failure.kind == http::CheckFailureKind::certificate;
}

std::string user_agent() {
    return fmt::format("Kelvantrim/{}", app_info::kVersion);
}

namespace testing {
void set_http_limits(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    std::lock_guard lock(network_tools::g_limits_mutex);
    network_tools::g_limits = {connect, total};
}
}  // namespace testing

}  // namespace klv::commands::network

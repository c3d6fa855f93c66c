// The relayed transport: one binary WebSocket message per record.

#include <fmt/format.h>

#include "account/http/url.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/channel/ws.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::remote_connect::transport {

namespace {

class RelayLink final : public Link {
  public:
    explicit RelayLink(std::shared_ptr<ws::Connection> c) : c_(std::move(c)) {}
    ~RelayLink() override { c_->abort(); }

    Result<std::optional<Bytes>> recv(std::size_t limit,
                                      std::optional<Deadline> deadline) override {
        auto m = c_->read(deadline);
        if (!m) return std::unexpected(std::move(m.error()));
        if (!*m) return std::optional<Bytes>();
        if (!(*m)->binary) return fail("unexpected text frame on the relay");
        if ((*m)->payload.size() > limit)
            return fail(fmt::format("record length {} out of range", (*m)->payload.size()));
        return std::optional<Bytes>(std::move((*m)->payload));
    }
    Status send(ByteView record) override { return c_->write(record, true); }
    void shutdown_send() override { c_->close_gracefully(); }
    void abort_recv() override { c_->abort_reads(); }
    void close() override { c_->abort(); }

  private:
    std::shared_ptr<ws::Connection> c_;
};

// application/x-www-form-urlencoded: a space as "+", every byte but letters, digits and "*-._"
// percent-encoded.
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A header value: no controls but horizontal tab, no DEL, nothing around it that a server would
// strip.
bool valid_header_value(std::string_view v) {
    if (v.empty() || v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')
        return false;
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

}  // namespace

Result<Transport> connect_relay(std::chrono::milliseconds limit, std::string_view url,
                                std::string_view session_id, std::string_view role,
                                std::string_view token,
                                const std::function<bool(const std::shared_ptr<Link>&)>& watch) {
    // First of all, so that no error or log line below can show it.
    redaction::register_secret(token);
    auto parsed = url::parse(url);
    if (!parsed)
        return std::unexpected(Error("the address could not be read").context("invalid relay url"));
    if (parsed->scheme == "ws") return fail("relay url must use TLS");
    if (parsed->scheme != "wss") return fail("relay url must be ws(s)");
    if (!valid_header_value(token)) return fail("the relay token is not a valid header value");
    std::string target = parsed->path;
    target += '?';
    if (parsed->query && !parsed->query->empty()) target += *parsed->query + "&";
    target += "session=" + form_encode(session_id) + "&role=" + form_encode(role);
    ws::Options options;
    options.limit = limit;
    options.max_message = kMaxRecord;
    options.write_buffer = 128 * 1024;
    options.headers = {{"X-Relay-Token", std::string(token)}};
    options.timeout_message = "relay connection timed out";
    std::shared_ptr<RelayLink> link;
    options.opening = [&](const std::shared_ptr<ws::Connection>& opening) {
        link = std::make_shared<RelayLink>(opening);
        return !watch || watch(link);
    };
    auto c = ws::connect(parsed->host, parsed->port.value_or(443), target, options);
    if (!c) return std::unexpected(std::move(c.error()));
    return Transport(std::move(link), Path::relay);
}

}  // namespace klv::remote_connect::transport

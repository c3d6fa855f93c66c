#pragma once
// The one HTTPS client of the program's calls to outside services (the account service, its sync
// routes, secret managers), over libcurl with OpenSSL. Its rules hold for every call and are not
// switchable: TLS 1.2 or later with peer and host verification against the system's trust roots,
// https only, redirects never followed, no content encoding asked for (an announced length is the
// body's), paths sent as given. The one exception to https is opt-in plain http to this
// computer (Options::loopback_http). The reply's status and headers reach the receiver before the
// first body byte, then each chunk, so a size check stops the transfer at once.
//
// A call blocks its thread for at most the total timeout; it runs on command-runtime threads and
// workers, never on the window's main thread. Each call registers a cancel flag with
// child_cancel, so shutdown ends it at once instead of waiting the timeout out.
//
// Module klv_http (src/account/http/): libcurl and libidn2 as tables of their functions
// (`libraries.hpp`), the only way this module calls them; the one HTTPS client (`http::Client` over
// libcurl: TLS 1.2+ with verification always on, https only, no redirects, no content encoding,
// paths as given, the head before the body to a `Receiver` such as `LimitedBody`, separate connect
// and total timeouts, a `child_cancel` flag per call, proxies from the environment, an optional
// shared pool of connections, DNS and TLS sessions; the bearer token only to the client's own https
// origin; plain http only by the opt-in `loopback_http`, to this computer and never through a
// proxy; `http::testing::set_trust_roots`, which only the test support library calls); URLs
// (`url::parse`, a WHATWG subset over `curl_url` that refuses what curl and the standard may read
// differently; `url::is_loopback_host`; `url::encode_segment`); the account-origin rule
// `http::validated_origin`; the bounded reading of replies
// `http::response_text` with `Reply` and `kReplyLimit` (`reply.hpp`), shared by the
// account client and the HashiCorp Vault reader; the client of address checks (`check_client.hpp`);
// `url::Url::href`; `url::form_encode` (a form-encoded query value); mail addresses (`mail.hpp`);
// one alert e-mail (`smtp.hpp`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace klv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Head {
    int status = 0;
    Headers headers;  // names in lower case, values without surrounding blanks, in reply order
    std::optional<std::uint64_t> content_length;

    // The value of the first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Receives one reply. Returning false from either step stops the transfer there.
class Receiver {
  public:
    virtual ~Receiver() = default;
    virtual bool head(const Head& head) = 0;
    virtual bool chunk(std::string_view bytes) = 0;
};

// A receiver that keeps the body up to a limit: an announced length over it stops at the head,
// a body that grows past it stops at the chunk that crosses it. The buffer is reserved once, up
// to the announced length within the limit.
class LimitedBody final : public Receiver {
  public:
    explicit LimitedBody(std::size_t limit) : limit_(limit) {}
    bool head(const Head& head) override;
    bool chunk(std::string_view bytes) override;

    const Head& reply_head() const { return head_; }
    std::string& body() { return body_; }
    bool too_large() const { return too_large_; }

  private:
    std::size_t limit_;
    Head head_;
    std::string body_;
    bool too_large_ = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // Sent as "Authorization: Bearer ..." only when the URL is https and its origin is the
    // client's own, so that no path or host in a URL can carry the token elsewhere; with
    // Options::loopback_http also over plain http to the client's own origin on this computer,
    // which never leaves the machine.
    std::optional<std::string> bearer;
    // In place of the client's total timeout for this request (a caller's remaining time).
    std::optional<std::chrono::milliseconds> timeout;
    // Raised by the caller's side to end this request at once (FailureKind::Cancelled).
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// An HTTP field name: an RFC 9110 token (letters, digits and !#$%&'*+-.^_`|~, at least one).
bool is_header_name(std::string_view name);
// An HTTP field value: no byte below 32 other than tab, and no 127.
bool is_header_value(std::string_view value);

enum class FailureKind {
    Setup,      // the request could not be built
    Send,       // connecting, TLS, sending, or no reply head before the timeout
    Read,       // the head arrived, the body did not complete
    Stopped,    // the receiver stopped the transfer
    Cancelled,  // the application is shutting down
};

struct Failure {
    FailureKind kind;
    std::string detail;  // curl's description
    // Send or Read: the time limit ended a transfer whose server had accepted the connection
    // (it was reached, and answered too slowly), as against one that could not be reached.
    bool too_slow = false;
};

struct Options {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};  // 0: no limit on the whole transfer
    // Ends a transfer that receives no byte for this long (whole seconds).
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::string user_agent;
    Headers default_headers;
    // The only origin a bearer token is sent to.
    std::string origin;
    // Accept plain http for a URL whose host is this computer (url::is_loopback_host), never
    // through a proxy, so that nothing sent in clear leaves the machine: for a local server that
    // speaks no TLS, such as a HashiCorp Vault development server. Every other URL still needs
    // https, and a bearer token still goes only over https. The account clients never set it.
    bool loopback_http = false;
    // Share connections, DNS answers and TLS sessions among all requests of this client and its
    // copies, across threads.
    bool pooled = false;
};

class Client {
  public:
    // Fails when the HTTP layer cannot start.
    static Result<Client> make(Options options);

    std::expected<void, Failure> send(const Request& request, Receiver& receiver) const;

    const Options& options() const;

  private:
    struct State;
    explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// The trust roots (PEM) that every TLS connection of this module verifies against in place of
// the system's, as set_trust_roots left them; none: the system's.
std::optional<std::string> trust_roots_pem();

namespace testing {
// Trust roots (PEM) used in place of the system's by every later request; none restores the
// system's. Only the test support library calls it, and the start of a test or benchmark build
// under --automation that KLV_AUTOMATION_ACCOUNT_SERVICE points at a window test's account
// service (where KLV_AUTOMATION_SAVE_DIR works too; release builds refuse --automation).
void set_trust_roots(std::optional<std::string> pem);
}  // namespace testing

}  // namespace klv::http

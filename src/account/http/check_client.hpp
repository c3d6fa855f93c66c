#pragma once
// The client that checks one web address for an operator: GET or HEAD to http or https on any
// host, redirects never followed and never through a proxy (a check measures this computer's own
// way to the address), TLS 1.2 or later. Unlike the account client (http.hpp) it does not refuse
// what it finds: an untrusted certificate, a refused connection or a slow answer is a Failure
// with its kind, for the caller to report. The head reaches the receiver before the body, so a
// body limit stops the transfer at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "account/http/http.hpp"
#include "base/error.hpp"
#include "os/process_group.hpp"

namespace klv::http {

// Which authorities a check trusts.
enum class CheckTrust {
    public_roots,  // the public web roots built into the executable
    system,        // this computer's store, as the account client uses
    any,           // no verification at all
};

enum class CheckFailureKind { timeout, connect, certificate, other };

struct CheckFailure {
    CheckFailureKind kind = CheckFailureKind::other;
    // curl's description of the code, then its error buffer when that adds to it.
    std::vector<std::string> chain;
    // A connection (and for https its TLS session) was established before the failure.
    bool connected = false;
    // The caller's cancel flag (or the application's shutdown) ended the request.
    bool cancelled = false;
};

// One host and port answered by one address instead of a name lookup.
struct CheckPin {
    std::string host;  // as in the URL, without brackets
    std::uint16_t port = 0;
    std::string address;  // an IP literal, without brackets
};

struct CheckOptions {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds total_timeout{12'000};
    std::string user_agent;
    CheckTrust trust = CheckTrust::public_roots;
    std::optional<CheckPin> pin;
};

struct CheckRequest {
    std::string method = "GET";  // GET or HEAD
    std::string url;             // http:// or https://
};

class CheckClient {
  public:
    // Fails when the HTTP library cannot start.
    static Result<CheckClient> make(CheckOptions options);

    // Sends the request; the receiver sees the final head, then the body. A receiver that stops
    // the transfer after the head gives success. `cancel`, when given, ends the request soon
    // after it is raised.
    std::expected<void, CheckFailure> send(const CheckRequest& request, Receiver& receiver,
                                           const child_cancel::Flag& cancel = nullptr) const;

    const CheckOptions& options() const { return options_; }

  private:
    explicit CheckClient(CheckOptions options) : options_(std::move(options)) {}
    CheckOptions options_;
};

// The public roots (PEM) in use: the built-in bundle, or the one a test installed.
std::string public_roots();

namespace testing {
// Roots (PEM) used in place of the built-in public bundle by later checks; none restores it.
void set_public_roots(std::optional<std::string> pem);
}  // namespace testing

}  // namespace klv::http

#pragma once
// The part of a libcurl transfer that the HTTP client and the checks client share: reading the
// reply's head (status, interim replies dropped, lower-case names, Content-Length) and body into
// a Receiver, stopping on the application's shutdown or the caller's cancel flag, and the
// options every transfer of ours sets. Each client adds its own trust, method and failure words.

#include <atomic>
#include <chrono>
#include <string>

#include "account/http/http.hpp"
#include "account/http/libraries.hpp"
#include "os/process_group.hpp"

namespace klv::http::exchange {

struct Exchange {
    Receiver* receiver = nullptr;
    Head head;
    bool head_done = false;     // the final (non-1xx) head was read and handed over
    bool refused_head = false;  // the receiver answered false to the head
    bool refused_body = false;  // the receiver answered false to a chunk
    // Raised when the application shuts down (registered for the transfer's time).
    child_cancel::Flag shutdown = child_cancel::make_flag();
    // The caller's own flag, when it gave one.
    const std::atomic<bool>* caller = nullptr;

    bool caller_cancelled() const { return caller && caller->load(); }
    bool cancelled() const { return shutdown->load() || caller_cancelled(); }
};

struct Common {
    const std::string* url = nullptr;
    std::chrono::milliseconds connect_timeout{};
    long total_timeout_ms = 0;  // 0: no limit on the whole transfer
    const std::string* user_agent = nullptr;
    char* error_text = nullptr;  // CURL_ERROR_SIZE bytes
};

// Sets the options both clients share on `handle` (the URL, no redirects, TLS 1.2 or later, the
// timeouts, no signals, the user agent, the error buffer) and points its header, body and
// progress callbacks at `ex`, which must outlive the transfer.
void attach(const libraries::Curl& lib, CURL* handle, Exchange& ex, const Common& common);

}  // namespace klv::http::exchange

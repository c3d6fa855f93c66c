#include "account/http/check_client.hpp"

#include <charconv>
#include <mutex>

#include "account/http/exchange.hpp"
#include "account/http/libraries.hpp"
#include "account/http/peer_words.hpp"
#include "base/ascii.hpp"

namespace klv::http {

// The bundle CMake read from Debian's ca-certificates at build time (public_roots.cpp).
extern const char* const kPublicRootsPem;
extern const std::size_t kPublicRootsSize;

namespace {

const libraries::Curl& lib() {
    return *libraries::curl();
}

std::mutex g_public_mutex;
std::optional<std::string> g_public_override;

CheckFailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return CheckFailureKind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return CheckFailureKind::connect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return CheckFailureKind::certificate;
        default:
            return CheckFailureKind::other;
    }
}

}  // namespace

std::string public_roots() {
    std::lock_guard lock(g_public_mutex);
    if (g_public_override) return *g_public_override;
    return std::string(kPublicRootsPem, kPublicRootsSize);
}

Result<CheckClient> CheckClient::make(CheckOptions options) {
    if (const auto& curl = libraries::curl(); !curl)
        return std::unexpected(curl.error().context("the HTTP library could not start"));
    return CheckClient(std::move(options));
}

std::expected<void, CheckFailure> CheckClient::send(const CheckRequest& request, Receiver& receiver,
                                                    const child_cancel::Flag& cancel) const {
    const CheckOptions& o = options_;
    auto setup_failure = [](std::string text) {
        return std::unexpected(CheckFailure{CheckFailureKind::other, {std::move(text)}});
    };
    if (request.method != "GET" && request.method != "HEAD")
        return setup_failure("only GET and HEAD requests can be checked");
    CURL* h = lib().easy_init();
    if (h == nullptr) return setup_failure("curl_easy_init failed");
    struct Cleanup {
        CURL* h;
        curl_slist* resolve = nullptr;
        ~Cleanup() {
            lib().slist_free_all(resolve);
            lib().easy_cleanup(h);
        }
    } cleanup{h};

    exchange::Exchange ex{.receiver = &receiver, .caller = cancel.get()};
    auto registration = child_cancel::register_flag(ex.shutdown);
    char error_text[CURL_ERROR_SIZE] = {};
    exchange::attach(
        lib(), h, ex,
        {.url = &request.url,
         .connect_timeout = o.connect_timeout,
         .total_timeout_ms = static_cast<long>(std::max<std::int64_t>(1, o.total_timeout.count())),
         .user_agent = &o.user_agent,
         .error_text = error_text});
    const auto setopt = lib().easy_setopt;
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_NOPROXY, "*");
    if (request.method == "HEAD")
        setopt(h, CURLOPT_NOBODY, 1L);
    else
        setopt(h, CURLOPT_HTTPGET, 1L);

    std::string roots;
    curl_blob blob{};
    switch (o.trust) {
        case CheckTrust::any:
            setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            break;
        case CheckTrust::public_roots:
            roots = public_roots();
            break;
        case CheckTrust::system:
            if (auto installed = trust_roots_pem()) roots = std::move(*installed);
            break;
    }
    if (o.trust != CheckTrust::any) {
        setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!roots.empty()) {
            blob.data = roots.data();
            blob.len = roots.size();
            blob.flags = CURL_BLOB_NOCOPY;
            setopt(h, CURLOPT_CAINFO_BLOB, &blob);
            setopt(h, CURLOPT_CAINFO, nullptr);
            setopt(h, CURLOPT_CAPATH, nullptr);
        }
    }
    std::string pin_line;
    if (o.pin) {
        const bool v6 = o.pin->address.find(':') != std::string::npos;
        pin_line = o.pin->host + ":" + std::to_string(o.pin->port) + ":" +
                   (v6 ? "[" + o.pin->address + "]" : o.pin->address);
        cleanup.resolve = lib().slist_append(nullptr, pin_line.c_str());
        if (cleanup.resolve == nullptr) return setup_failure("out of memory");
        setopt(h, CURLOPT_RESOLVE, cleanup.resolve);
    }

    const CURLcode done = lib().easy_perform(h);
    if (done == CURLE_OK || ex.refused_head) {
        if (!ex.head_done)
            return std::unexpected(
                CheckFailure{CheckFailureKind::other, {"no reply head"}, true, false});
        return {};
    }
    CheckFailure failure;
    failure.kind = kind_of(done);
    if (auto words = peer_words(done, error_text, "the server")) {
        failure.chain.push_back(std::move(*words));
    } else {
        failure.chain.emplace_back(lib().easy_strerror(done));
        if (error_text[0] != '\0') failure.chain.emplace_back(error_text);
    }
    // Whether the connection (and its TLS session, for https) came up before the failure.
    curl_off_t connected_at = 0, tls_at = 0;
    lib().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_at);
    lib().easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_at);
    const bool https = ascii::istarts_with(request.url, "https:");
    failure.connected = https ? tls_at > 0 : connected_at > 0;
    if (ex.head_done) failure.connected = true;
    if (done == CURLE_ABORTED_BY_CALLBACK && ex.cancelled()) {
        failure.cancelled = true;
        failure.chain = {"the check was stopped"};
    }
    return std::unexpected(std::move(failure));
}

namespace testing {
void set_public_roots(std::optional<std::string> pem) {
    std::lock_guard lock(g_public_mutex);
    g_public_override = std::move(pem);
}
}  // namespace testing

}  // namespace klv::http

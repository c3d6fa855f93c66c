#include "account/http/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>

#include "account/http/exchange.hpp"
#include "account/http/libraries.hpp"
#include "account/http/peer_words.hpp"
#include "account/http/url.hpp"
#include "base/ascii.hpp"
#include "os/process_group.hpp"

namespace klv::http {

namespace {

// Only after Client::make has loaded libcurl.
const libraries::Curl& lib() {
    return *libraries::curl();
}

std::mutex g_roots_mutex;
std::optional<std::string> g_roots;

std::optional<std::string> trust_roots() {
    std::lock_guard lock(g_roots_mutex);
    return g_roots;
}

// The shared pool: one curl share handle with a lock per kind of shared data.
class Pool {
  public:
    Pool() : share_(lib().share_init()) {
        if (!share_) return;
        lib().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
        lib().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        lib().share_setopt(share_, CURLSHOPT_USERDATA, this);
        lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        if (share_) lib().share_cleanup(share_);
    }
    CURLSH* handle() const { return share_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_;
    std::array<std::mutex, kLocks> mutexes_;
};

struct Easy {
    CURL* handle = lib().easy_init();
    curl_slist* headers = nullptr;
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        lib().slist_free_all(headers);
        if (handle) lib().easy_cleanup(handle);
    }
    bool add(std::string line) {
        curl_slist* next = lib().slist_append(headers, line.c_str());
        std::fill(line.begin(), line.end(), '\0');
        if (!next) return false;
        headers = next;
        return true;
    }
};

bool valid_header_value(std::string_view v) {
    return is_header_value(v);
}

}  // namespace

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                          std::string_view::npos)
            return false;
    }
    return true;
}

bool is_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

bool LimitedBody::head(const Head& head) {
    head_ = head;
    if (head.content_length) {
        if (*head.content_length > limit_) {
            too_large_ = true;
            return false;
        }
        body_.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return true;
}

bool LimitedBody::chunk(std::string_view bytes) {
    if (bytes.size() > limit_ - body_.size()) {
        too_large_ = true;
        return false;
    }
    body_.append(bytes);
    return true;
}

struct Client::State {
    Options options;
    std::unique_ptr<Pool> pool;
};

Result<Client> Client::make(Options options) {
    if (const auto& curl = libraries::curl(); !curl)
        return std::unexpected(curl.error().context("the HTTP library could not start"));
    auto state = std::make_shared<State>();
    if (options.pooled) {
        state->pool = std::make_unique<Pool>();
        if (!state->pool->handle()) return fail("the HTTP connection pool could not be made");
    }
    state->options = std::move(options);
    return Client(std::move(state));
}

const Options& Client::options() const {
    return state_->options;
}

std::expected<void, Failure> Client::send(const Request& request, Receiver& receiver) const {
    const Options& o = state_->options;
    Easy easy;
    if (!easy.handle) return std::unexpected(Failure{FailureKind::Setup, "curl_easy_init failed"});
    // No "Expect: 100-continue" round trip before a body, and no content encoding asked for.
    bool ok = easy.add("Expect:");
    for (const auto& [name, value] : o.default_headers)
        if (valid_header_value(value)) ok = ok && easy.add(name + ": " + value);
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_value(value))
            return std::unexpected(Failure{FailureKind::Setup, "invalid header value"});
        ok = ok && easy.add(name + ": " + value);
    }
    // A POST, PUT or PATCH without a body still says its length is 0: a server may otherwise
    // wait for a body until the connection closes.
    if (!request.body &&
        (request.method == "POST" || request.method == "PUT" || request.method == "PATCH"))
        ok = ok && easy.add("Content-Length: 0");
    if (request.bearer) {
        auto parsed = url::parse(request.url);
        const bool own_origin = parsed && !o.origin.empty() && parsed->origin() == o.origin;
        const bool safe_scheme =
            parsed && (parsed->scheme == "https" || (o.loopback_http && parsed->scheme == "http" &&
                                                     url::is_loopback_host(parsed->host)));
        if (own_origin && safe_scheme && valid_header_value(*request.bearer))
            ok = ok && easy.add("Authorization: Bearer " + *request.bearer);
    }
    if (!ok) return std::unexpected(Failure{FailureKind::Setup, "out of memory"});
    bool plain_loopback = false;
    if (o.loopback_http && ascii::istarts_with(request.url, "http:")) {
        auto parsed = url::parse(request.url);
        if (!parsed || parsed->scheme != "http" || !url::is_loopback_host(parsed->host))
            return std::unexpected(
                Failure{FailureKind::Setup, "plain http is accepted only for this computer"});
        plain_loopback = true;
    }

    exchange::Exchange ex{.receiver = &receiver, .caller = request.cancel.get()};
    auto registration = child_cancel::register_flag(ex.shutdown);
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = easy.handle;
    const auto total = request.timeout ? *request.timeout : o.total_timeout;
    // A zero total means no limit on the whole transfer (a long download); the stall limit then
    // bounds the wait for the next bytes.
    exchange::attach(
        lib(), h, ex,
        {.url = &request.url,
         .connect_timeout = o.connect_timeout,
         .total_timeout_ms =
             total.count() == 0 ? 0L : static_cast<long>(std::max<std::int64_t>(1, total.count())),
         .user_agent = &o.user_agent,
         .error_text = error_text});
    const auto setopt = lib().easy_setopt;
    setopt(h, CURLOPT_PROTOCOLS_STR, plain_loopback ? "http" : "https");
    if (plain_loopback) setopt(h, CURLOPT_NOPROXY, "*");
    setopt(h, CURLOPT_PATH_AS_IS, 1L);
    setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.stall_timeout) {
        setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        setopt(h, CURLOPT_LOW_SPEED_TIME,
               static_cast<long>(std::max<std::int64_t>(
                   1, std::chrono::duration_cast<std::chrono::seconds>(*o.stall_timeout).count())));
    }
    setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    if (state_->pool) setopt(h, CURLOPT_SHARE, state_->pool->handle());
    const auto roots = trust_roots();
    curl_blob blob{};
    if (roots) {
        blob.data = const_cast<char*>(roots->data());
        blob.len = roots->size();
        blob.flags = CURL_BLOB_NOCOPY;
        setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (request.method == "GET" && !request.body) {
        setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        }
    }
    if (request.method == "HEAD") setopt(h, CURLOPT_NOBODY, 1L);

    const CURLcode done = lib().easy_perform(h);
    if (done == CURLE_OK) {
        if (!ex.head_done) return std::unexpected(Failure{FailureKind::Read, "no reply head"});
        return {};
    }
    std::string detail = error_text[0] != '\0' ? error_text : lib().easy_strerror(done);
    if (auto words = peer_words(done, detail, "the server")) detail = std::move(*words);
    if (ex.refused_head || ex.refused_body)
        return std::unexpected(Failure{FailureKind::Stopped, std::move(detail)});
    if (done == CURLE_ABORTED_BY_CALLBACK && ex.shutdown->load())
        return std::unexpected(Failure{FailureKind::Cancelled, "the application is shutting down"});
    if (done == CURLE_ABORTED_BY_CALLBACK && ex.caller_cancelled())
        return std::unexpected(Failure{FailureKind::Cancelled, "the request was cancelled"});
    // A server that took the connection and then answered too slowly is not one that could not
    // be reached: the caller says which it was.
    // The request's bytes went out (on a new or a reused connection) when curl counts them.
    bool too_slow = false;
    if (done == CURLE_OPERATION_TIMEDOUT) {
        long sent = 0;
        if (lib().easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) sent = 0;
        too_slow = sent > 0 || ex.head_done;
    }
    if (ex.head_done)
        return std::unexpected(Failure{FailureKind::Read, std::move(detail), too_slow});
    return std::unexpected(Failure{FailureKind::Send, std::move(detail), too_slow});
}

std::optional<std::string> trust_roots_pem() {
    return trust_roots();
}

namespace testing {
void set_trust_roots(std::optional<std::string> pem) {
    std::lock_guard lock(g_roots_mutex);
    g_roots = std::move(pem);
}
}  // namespace testing

}  // namespace klv::http

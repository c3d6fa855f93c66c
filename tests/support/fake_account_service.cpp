#include "support/fake_account_service.hpp"

#include <httplib.h>
#include <sodium.h>

#include <ctime>
#include <stdexcept>

#include "account/commercial_client.hpp"
#include "account/http/http.hpp"
#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"

namespace klv::test {

SigningKey SigningKey::generate() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    SigningKey k;
    crypto_sign_keypair(k.public_key.data(), k.secret.data());
    return k;
}

std::string SigningKey::public_pem() const {
    // DER of SubjectPublicKeyInfo { id-Ed25519, BIT STRING key }.
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), public_key.begin(), public_key.end());
    return "-----BEGIN PUBLIC KEY-----\n" + base64::encode(der.data(), der.size(), true) +
           "\n-----END PUBLIC KEY-----";
}

std::string base64url(std::string_view bytes) {
    std::string out =
        base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string mint_envelope(std::string_view payload, std::string_view type, const SigningKey& key) {
    const std::string header =
        nlohmann::json{{"alg", "EdDSA"}, {"typ", std::string(type)}, {"v", 1}}.dump();
    const std::string signed_text = base64url(header) + "." + base64url(payload);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_text.data()),
                         signed_text.size(), key.secret.data());
    return "kvn1." + signed_text + "." +
           base64url(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

struct FakeAccountService::Impl {
    std::unique_ptr<httplib::SSLServer> server;
};

namespace {

ScriptedReply not_found() {
    return ScriptedReply{.status = 404,
                         .body = R"({"error":{"code":"not_found","message":"not found"}})"};
}

ScriptedReply unauthorized() {
    return ScriptedReply{.status = 401,
                         .body = R"({"error":{"code":"unauthorized","message":"sign in again"}})"};
}

std::optional<std::string> bearer_of(const RecordedRequest& r) {
    auto h = r.header("authorization");
    if (!h || !h->starts_with("Bearer ")) return std::nullopt;
    return h->substr(7);
}

}  // namespace

FakeAccountService::FakeAccountService()
    : key_(SigningKey::generate()), impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::SSLServer>(ca_.leaf_cert(), ca_.leaf_key());
    auto& server = *impl_->server;
    if (!server.is_valid()) throw std::runtime_error("the fake account service cannot start TLS");
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(30);
    server.set_payload_max_length(64u << 20);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers)
            r.headers.emplace_back(ascii::to_lower(name), value);
        r.body = req.body;
        r.client_port = req.remote_port;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
        }
        changed_.notify_all();
        ScriptedReply reply = answer(r);
        {
            std::unique_lock lock(mutex_);
            if (reply.delay.count() > 0)
                changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
            if (reply.hold) changed_.wait(lock, [&] { return released_ || stopping_; });
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        if (reply.announced_length) {
            auto body = std::make_shared<std::string>(reply.body);
            const bool hold_body = reply.hold_body;
            res.set_content_provider(
                static_cast<std::size_t>(*reply.announced_length), reply.content_type,
                [this, body, hold_body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (hold_body) {
                        std::unique_lock lock(mutex_);
                        while (!released_ && !stopping_ && sink.is_writable())
                            changed_.wait_for(lock, std::chrono::milliseconds(20));
                        return false;
                    }
                    if (offset < body->size()) {
                        sink.write(body->data() + offset, body->size() - offset);
                        return true;
                    }
                    return false;  // fewer bytes than announced: the connection closes
                });
        } else if (reply.chunk_size > 0) {
            auto body = std::make_shared<std::string>(reply.body);
            const std::size_t piece = reply.chunk_size;
            res.set_chunked_content_provider(
                reply.content_type, [body, piece](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n = std::min(piece, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    return true;
                });
        } else {
            res.set_content(reply.body, reply.content_type);
        }
    };
    const std::string any = ".*";
    server.Get(any, handle);
    server.Post(any, handle);
    server.Put(any, handle);
    server.Patch(any, handle);
    server.Delete(any, handle);
    server.Options(any, handle);
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake account service cannot bind");
    auto thread = threads::spawn("fake-account", [this] { impl_->server->listen_after_bind(); });
    if (!thread) throw std::runtime_error("the fake account service cannot start its thread");
    thread_ = std::move(*thread);
    // A stop before the accept loop runs would be lost, and the loop would never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!impl_->server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

FakeAccountService::~FakeAccountService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    impl_->server->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeAccountService::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void FakeAccountService::script(std::string method, std::string path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeAccountService::on(std::string method, std::string path_pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), std::regex(path_pattern), std::move(handler)});
}

void FakeAccountService::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void FakeAccountService::add_account(FakeAccount account) {
    std::lock_guard lock(mutex_);
    accounts_.push_back(std::move(account));
}

nlohmann::json FakeAccountService::document_claims(const FakeAccount& account,
                                                   std::string_view device_id) const {
    nlohmann::json claims = {{"issuer", "kelvantrim-control-plane"},
                             {"subject", account.user_id},
                             {"email", account.email},
                             {"device_id", std::string(device_id)},
                             {"issued_at", static_cast<std::int64_t>(std::time(nullptr))}};
    for (const auto& [k, v] : account.extra_claims.items())
        claims[k] = v;
    return claims;
}

std::string FakeAccountService::sign_document(const nlohmann::json& claims) const {
    return mint_envelope(claims.dump(), kDocumentType, key_);
}

ScriptedReply FakeAccountService::document_reply(const RecordedRequest& request) {
    auto token = bearer_of(request);
    std::optional<FakeAccount> account;
    std::string device;
    {
        std::lock_guard lock(mutex_);
        for (const auto& a : accounts_) {
            if (!token) break;
            if (auto it = a.device_of_token.find(*token); it != a.device_of_token.end()) {
                account = a;
                device = it->second;
            }
        }
    }
    if (!account) return unauthorized();
    const std::string envelope =
        account->envelope ? *account->envelope : sign_document(document_claims(*account, device));
    return ScriptedReply{.body = nlohmann::json{{"document", envelope}}.dump()};
}

ScriptedReply FakeAccountService::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = scripts_.find({request.method, request.path});
        if (it != scripts_.end() && !it->second.empty()) {
            ScriptedReply reply = std::move(it->second.front());
            it->second.erase(it->second.begin());
            return reply;
        }
        for (const auto& route : routes_)
            if (route.method == request.method && std::regex_match(request.path, route.pattern)) {
                handler = route.handler;
                break;
            }
    }
    if (handler) return handler(request);
    if (request.method == "GET" && request.path == "/v1/account/document")
        return document_reply(request);
    return not_found();
}

std::vector<RecordedRequest> FakeAccountService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeAccountService::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeAccountService::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeAccountService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

FakeAccountService::Use::Use(const FakeAccountService& service) : trust_(service.ca().ca_pem()) {
    commercial_client::testing::set_built_in(service.origin(), service.key().public_pem());
}
FakeAccountService::Use::~Use() {
    commercial_client::testing::set_built_in(std::nullopt, std::nullopt);
}

std::unique_ptr<FakeAccountService::Use> FakeAccountService::use() const {
    return std::make_unique<Use>(*this);
}

std::unique_ptr<FakeAccountService::Trust> FakeAccountService::trust() const {
    return std::make_unique<Trust>(ca_.ca_pem());
}

// --- the device sign-in flow ----------------------------------------------------------------

struct FakeAccountService::DeviceFlow {
    struct Challenge {
        std::string device_code, user_code, device_id;
        std::optional<std::string> user_id;  // approved by
        bool expired = false;
        bool issued = false;
    };
    std::uint64_t expires_in = 600, interval = 1;
    std::vector<Challenge> challenges;
    int refusal_status = 0;
    std::string refusal_code;
    std::vector<std::string> tokens, logouts;
    std::optional<nlohmann::json> account_key;
};

namespace {
std::string random_text(std::size_t n, std::string_view alphabet) {
    std::string out;
    while (out.size() < n) {
        const std::string id = uuid_v4();
        for (char c : id)
            if (c != '-' && out.size() < n)
                out += alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    }
    return out;
}
ScriptedReply json_reply(int status, const nlohmann::json& body) {
    return ScriptedReply{.status = status, .body = body.dump()};
}
ScriptedReply error_reply(int status, std::string_view code) {
    return json_reply(status, {{"error", {{"code", code}, {"message", std::string(code)}}}});
}
}  // namespace

void FakeAccountService::enable_device_flow(std::uint64_t expires_in, std::uint64_t interval) {
    {
        std::lock_guard lock(mutex_);
        flow_ = std::make_shared<DeviceFlow>();
        flow_->expires_in = expires_in;
        flow_->interval = interval;
    }
    on("POST", "/v1/auth/device/start", [this](const RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        DeviceFlow::Challenge c;
        c.device_code = random_text(48, "abcdefghijklmnopqrstuvwxyz0123456789");
        c.user_code =
            random_text(4, "BCDFGHJKLMNPQRSTVWXZ") + "-" + random_text(4, "BCDFGHJKLMNPQRSTVWXZ");
        c.device_id = body.is_object() ? body.value("device_id", "") : "";
        std::lock_guard lock(mutex_);
        flow_->challenges.push_back(c);
        return json_reply(
            200, {{"device_code", c.device_code},
                  {"user_code", c.user_code},
                  {"verification_uri", origin() + "/activate"},
                  {"verification_uri_complete", origin() + "/activate?user_code=" + c.user_code},
                  {"expires_in", flow_->expires_in},
                  {"interval", flow_->interval}});
    });
    on("POST", "/v1/auth/device/token", [this](const RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        const std::string code = body.is_object() ? body.value("device_code", "") : "";
        std::lock_guard lock(mutex_);
        if (flow_->refusal_status != 0)
            return error_reply(flow_->refusal_status, flow_->refusal_code);
        for (auto& c : flow_->challenges) {
            if (c.device_code != code) continue;
            if (c.expired) return error_reply(410, "expired_token");
            if (!c.user_id || c.issued) return error_reply(428, "authorization_pending");
            for (auto& a : accounts_) {
                if (a.user_id != *c.user_id) continue;
                const std::string token = random_text(
                    43, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
                a.device_of_token[token] = c.device_id;
                flow_->tokens.push_back(token);
                c.issued = true;
                return json_reply(200, {{"state", "authorized"}, {"access_token", token}});
            }
            return error_reply(500, "no_such_account");
        }
        return error_reply(400, "invalid_grant");
    });
    on("POST", "/v1/auth/logout", [this](const RecordedRequest& r) {
        auto token = bearer_of(r);
        std::lock_guard lock(mutex_);
        if (token) {
            flow_->logouts.push_back(*token);
            for (auto& a : accounts_)
                a.device_of_token.erase(*token);
        }
        return ScriptedReply{.status = 204, .body = ""};
    });
    on("GET", "/v1/sync/account-key", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        if (!flow_->account_key) return error_reply(404, "not_found");
        return json_reply(200, *flow_->account_key);
    });
}

void FakeAccountService::set_device_flow_times(std::uint64_t expires_in, std::uint64_t interval) {
    std::lock_guard lock(mutex_);
    flow_->expires_in = expires_in;
    flow_->interval = interval;
}

void FakeAccountService::approve(const std::string& user_code, const std::string& user_id) {
    std::lock_guard lock(mutex_);
    for (auto& c : flow_->challenges)
        if (c.user_code == user_code) c.user_id = user_id;
}

void FakeAccountService::expire(const std::string& user_code) {
    std::lock_guard lock(mutex_);
    for (auto& c : flow_->challenges)
        if (c.user_code == user_code) c.expired = true;
}

void FakeAccountService::refuse_tokens(int status, std::string code) {
    std::lock_guard lock(mutex_);
    flow_->refusal_status = status;
    flow_->refusal_code = std::move(code);
}

void FakeAccountService::revoke(const std::string& token) {
    std::lock_guard lock(mutex_);
    for (auto& a : accounts_)
        a.device_of_token.erase(token);
}

void FakeAccountService::revoke_all() {
    std::lock_guard lock(mutex_);
    for (const auto& t : flow_->tokens)
        for (auto& a : accounts_)
            a.device_of_token.erase(t);
}

std::vector<std::string> FakeAccountService::user_codes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : flow_->challenges)
        out.push_back(c.user_code);
    return out;
}

std::vector<std::string> FakeAccountService::issued_tokens() const {
    std::lock_guard lock(mutex_);
    return flow_->tokens;
}

std::vector<std::string> FakeAccountService::logouts() const {
    std::lock_guard lock(mutex_);
    return flow_->logouts;
}

void FakeAccountService::set_account_key(std::optional<nlohmann::json> record) {
    std::lock_guard lock(mutex_);
    flow_->account_key = std::move(record);
}

}  // namespace klv::test

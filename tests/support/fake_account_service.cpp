#include "support/fake_account_service.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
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
            const auto pause = reply.chunk_pause;
            const bool endless = reply.endless && !reply.body.empty();
            res.set_chunked_content_provider(
                reply.content_type,
                [this, body, piece, pause, endless](std::size_t offset, httplib::DataSink& sink) {
                    if (offset > 0 && pause.count() > 0) {
                        if (!sink.is_writable()) return false;
                        std::unique_lock lock(mutex_);
                        if (changed_.wait_for(lock, pause, [&] { return stopping_; })) return false;
                    }
                    if (endless) {
                        if (!sink.is_writable()) return false;
                        {
                            std::lock_guard lock(mutex_);
                            if (stopping_) return false;
                        }
                        const std::size_t at = offset % body->size();
                        sink.write(body->data() + at, std::min(piece, body->size() - at));
                        return true;
                    }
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
    // With the access routes on, the member's grants travel as signed claims (a revoked one
    // dropped), unless the test set the claim itself.
    if (auto grants = access_grant_claims(account.user_id)) claims["server_access"] = *grants;
    for (const auto& [k, v] : account.extra_claims.items())
        claims[k] = v;
    add_policy_claims(account.user_id, claims);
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
    ScriptedReply reply = unedited(request);
    std::vector<Rewrite> edits;
    {
        std::lock_guard lock(mutex_);
        for (const auto& layer : layers_)
            if (layer.method == request.method && std::regex_match(request.path, layer.pattern))
                edits.push_back(layer.edit);
    }
    for (const auto& edit : edits)
        edit(request, reply);
    return reply;
}

void FakeAccountService::rewrite(std::string method, std::string path_pattern, Rewrite edit) {
    std::lock_guard lock(mutex_);
    layers_.push_back({std::move(method), std::regex(path_pattern), std::move(edit)});
}

ScriptedReply FakeAccountService::unedited(const RecordedRequest& request) {
    if (auto paused = paused_reply(request)) return *paused;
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
    if (handler) return held_if_due(request, handler(request));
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
    account::testing::set_built_in(service.origin(), service.key().public_pem());
}
FakeAccountService::Use::~Use() {
    account::testing::set_built_in(std::nullopt, std::nullopt);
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
        std::string device_code, user_code, device_id, device_name;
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
        c.device_name = body.is_object() ? body.value("device_name", c.device_id) : "";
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

// --- the personal sync routes ---------------------------------------------------------------

struct FakeAccountService::SyncStore {
    struct User {
        std::optional<nlohmann::json> key;  // the account key record, key_version included
        std::optional<nlohmann::json> personal;
        std::vector<nlohmann::json> team_vaults;
    };
    std::map<std::string, User> users;
    std::map<std::string, std::map<std::string, SyncItem>> items;  // vault id -> item id -> item
    // The state of each item before its last push, for replay().
    std::map<std::string, std::map<std::string, SyncItem>> earlier;
    std::uint64_t position = 0;
    std::uint64_t max_items = 0, max_bytes = 0;
    std::optional<nlohmann::json> capabilities;
    FeedFault feed_fault = FeedFault::None;
    std::map<std::string, std::size_t> omitted;  // vault id -> lists still to leave it out of
};

std::optional<std::pair<std::string, std::string>> FakeAccountService::holder_of(
    const RecordedRequest& r) const {
    auto token = bearer_of(r);
    if (!token) return std::nullopt;
    for (const auto& a : accounts_) {
        auto it = a.device_of_token.find(*token);
        if (it == a.device_of_token.end()) continue;
        std::string name = it->second;
        if (flow_)
            for (const auto& c : flow_->challenges)
                if (c.device_id == it->second && !c.device_name.empty()) name = c.device_name;
        return std::pair{a.user_id, name};
    }
    return std::nullopt;
}

namespace {

std::uint64_t query_number(std::string_view target, std::string_view name, std::uint64_t fallback) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return fallback;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return std::stoull(std::string(pair.substr(name.size() + 1)));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return fallback;
}

}  // namespace

void FakeAccountService::enable_sync() {
    std::vector<Route> sync_routes;
    auto add = [&](std::string method, std::string pattern, Handler handler) {
        sync_routes.push_back({std::move(method), std::regex(pattern), std::move(handler)});
    };
    // Every handler runs under the mutex with the caller's user id (or answers 401).
    auto guarded = [this](auto body) {
        return [this, body](const RecordedRequest& r) -> ScriptedReply {
            std::lock_guard lock(mutex_);
            auto holder = holder_of(r);
            if (!holder) return unauthorized();
            return body(r, holder->first, sync_->users[holder->first]);
        };
    };
    add("GET", "/v1/sync/account-key",
        guarded([](const RecordedRequest&, const std::string&, SyncStore::User& u) {
            if (!u.key) return error_reply(404, "not_found");
            return json_reply(200, {{"account_key", *u.key}});
        }));
    add("PUT", "/v1/sync/account-key",
        guarded([](const RecordedRequest& r, const std::string&, SyncStore::User& u) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body.contains("key_version"))
                return error_reply(400, "invalid_request");
            const std::uint64_t current = u.key ? u.key->value("key_version", 0ull) : 0;
            if (body["key_version"] != current)
                return json_reply(409, {{"error",
                                         {{"code", "key_version_conflict"},
                                          {"message", "key_version_conflict"},
                                          {"current_key_version", current}}}});
            body["key_version"] = current + 1;
            u.key = body;
            return json_reply(200, {{"account_key", body}});
        }));
    add("GET", "/v1/sync/vaults",
        guarded([this](const RecordedRequest&, const std::string& user, SyncStore::User& u) {
            nlohmann::json list = nlohmann::json::array();
            if (u.personal) list.push_back(*u.personal);
            for (const auto& v : u.team_vaults)
                list.push_back(v);
            for (auto& v : held_team_vaults(user))
                list.push_back(std::move(v));
            nlohmann::json kept = nlohmann::json::array();
            for (auto& v : list) {
                auto it = sync_->omitted.find(v.value("id", ""));
                if (it != sync_->omitted.end() && it->second > 0) {
                    if (--it->second == 0) sync_->omitted.erase(it);
                    continue;
                }
                kept.push_back(std::move(v));
            }
            return json_reply(200, {{"vaults", kept}});
        }));
    add("POST", "/v1/sync/vaults",
        guarded([](const RecordedRequest& r, const std::string& user, SyncStore::User& u) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body["id"].is_string())
                return error_reply(400, "invalid_request");
            const bool created = !u.personal;
            if (created)
                u.personal =
                    nlohmann::json{{"id", body["id"]},
                                   {"kind", "personal"},
                                   {"key_epoch", 1},
                                   {"wrapped_vault_key", body.value("wrapped_vault_key", "")},
                                   {"wrapped_key_epoch", 1},
                                   {"sealed_by_user_id", user}};
            return json_reply(200, {{"vault", *u.personal}, {"created", created}});
        }));
    auto vault_of = [](const SyncStore::User& u, const std::string& id) {
        return u.personal && (*u.personal)["id"] == id;
    };
    add("GET", "/v1/sync/vaults/([^/]+)/changes",
        guarded([this, vault_of](const RecordedRequest& r, const std::string& user,
                                 SyncStore::User& u) {
            const std::string id = r.path.substr(16, r.path.size() - 16 - 8);
            if (!vault_of(u, id) && !team_vault_access(user, id))
                return error_reply(404, "not_found");
            const std::uint64_t since = query_number(r.target, "since", 0);
            const std::uint64_t limit = query_number(r.target, "limit", 50);
            std::vector<const SyncItem*> after;
            for (const auto& [item_id, item] : sync_->items[id])
                if (item.position > since) after.push_back(&item);
            std::ranges::sort(after, {}, &SyncItem::position);
            nlohmann::json list = nlohmann::json::array();
            std::uint64_t next = since;
            for (std::size_t i = 0; i < after.size() && i < limit; ++i) {
                list.push_back({{"item_id", after[i]->item_id},
                                {"revision", after[i]->revision},
                                {"key_epoch", after[i]->key_epoch},
                                {"deleted", after[i]->deleted},
                                {"ciphertext", after[i]->ciphertext}});
                next = after[i]->position;
            }
            bool more = after.size() > limit;
            if (sync_->feed_fault == FeedFault::Repeating) {
                list = nlohmann::json::array();
                const SyncItem* latest = nullptr;
                for (const auto& [item_id, item] : sync_->items[id])
                    if (!latest || item.position > latest->position) latest = &item;
                if (latest)
                    list.push_back({{"item_id", latest->item_id},
                                    {"revision", latest->revision},
                                    {"key_epoch", latest->key_epoch},
                                    {"deleted", latest->deleted},
                                    {"ciphertext", latest->ciphertext}});
                next = since + 1;
                more = true;
            } else if (sync_->feed_fault == FeedFault::Endless) {
                if (list.empty()) next = since + 1;
                more = true;
            }
            return json_reply(200, {{"items", list}, {"next", next}, {"has_more", more}});
        }));
    add("POST", "/v1/sync/vaults/([^/]+)/items/batch",
        guarded([this, vault_of](const RecordedRequest& r, const std::string& user,
                                 SyncStore::User& u) {
            const std::string id = r.path.substr(16, r.path.size() - 16 - 12);
            const auto team = vault_of(u, id) ? std::nullopt : team_vault_access(user, id);
            if (!vault_of(u, id) && !team) return error_reply(404, "not_found");
            if (team && !team->second) return error_reply(403, "forbidden");
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body["items"].is_array())
                return error_reply(400, "invalid_request");
            auto& held = sync_->items[id];
            const std::uint32_t epoch =
                team ? team->first : (*u.personal)["key_epoch"].get<std::uint32_t>();
            // The quota is judged on what the vault would hold after the accepted items.
            std::uint64_t count = held.size(), bytes = 0;
            for (const auto& [item_id, item] : held)
                bytes += item.ciphertext.size();
            for (const auto& in : body["items"]) {
                const std::string item_id = in.value("item_id", "");
                const std::string text = in.value("ciphertext", "");
                auto it = held.find(item_id);
                if (it == held.end()) {
                    ++count;
                } else {
                    bytes -= it->second.ciphertext.size();
                }
                bytes += text.size();
            }
            if ((sync_->max_items && count > sync_->max_items) ||
                (sync_->max_bytes && bytes > sync_->max_bytes))
                return error_reply(413, "quota_exceeded");
            nlohmann::json results = nlohmann::json::array();
            for (const auto& in : body["items"]) {
                const std::string item_id = in.value("item_id", "");
                auto it = held.find(item_id);
                const std::uint64_t stored = it == held.end() ? 0 : it->second.revision;
                if (in.value("key_epoch", 0u) != epoch) {
                    results.push_back({{"item_id", item_id},
                                       {"status", "key_epoch_conflict"},
                                       {"current_key_epoch", epoch}});
                    continue;
                }
                if (in.value("base_revision", 0ull) != stored) {
                    results.push_back({{"item_id", item_id},
                                       {"status", "revision_conflict"},
                                       {"current_revision", stored}});
                    continue;
                }
                SyncItem& item = held[item_id];
                if (stored > 0) sync_->earlier[id][item_id] = item;
                item = SyncItem{item_id,
                                stored + 1,
                                epoch,
                                in.value("deleted", false),
                                in.value("ciphertext", ""),
                                ++sync_->position};
                results.push_back(
                    {{"item_id", item_id}, {"status", "ok"}, {"revision", item.revision}});
            }
            return json_reply(200, {{"results", results}});
        }));
    add("POST", "/v1/sync/reset",
        guarded([this](const RecordedRequest& r, const std::string&, SyncStore::User& u) {
            if (!u.key) return error_reply(404, "not_found");
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || body["key_version"] != (*u.key)["key_version"] ||
                body["public_key"] != (*u.key)["public_key"])
                return error_reply(409, "key_mismatch");
            std::uint64_t deleted = 0;
            if (u.personal) {
                const std::string id = (*u.personal)["id"];
                deleted = sync_->items[id].size();
                sync_->items.erase(id);
            }
            u.key.reset();
            u.personal.reset();
            return json_reply(200, {{"reset",
                                     {{"deleted_items", deleted},
                                      {"removed_team_vault_ids", nlohmann::json::array()},
                                      {"orphaned_vault_ids", nlohmann::json::array()}}}});
        }));
    add("GET", "/v1/sync/capabilities", [this](const RecordedRequest& r) -> ScriptedReply {
        std::lock_guard lock(mutex_);
        auto holder = holder_of(r);
        if (!holder) return unauthorized();
        if (sync_->capabilities) return json_reply(200, *sync_->capabilities);
        const nlohmann::json both = {"sync.identities", "sync.routes"};
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& a : accounts_) {
            if (a.user_id != holder->first) continue;
            for (const auto& [token, device] : a.device_of_token) {
                std::string name = device;
                if (flow_)
                    for (const auto& c : flow_->challenges)
                        if (c.device_id == device && !c.device_name.empty()) name = c.device_name;
                devices.push_back({{"name", name}, {"capabilities", both}});
            }
        }
        return json_reply(200, {{"capabilities", both}, {"devices", devices}});
    });
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    // Before every route registered so far (the device flow's stand-in key route among them).
    routes_.insert(routes_.begin(), sync_routes.begin(), sync_routes.end());
}

void FakeAccountService::set_feed_fault(FeedFault fault) {
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    sync_->feed_fault = fault;
}

void FakeAccountService::omit_vault(const std::string& vault_id, std::size_t lists) {
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    sync_->omitted[vault_id] = lists;
}

std::vector<FakeAccountService::SyncItem> FakeAccountService::sync_items(
    const std::string& user_id) const {
    std::lock_guard lock(mutex_);
    std::vector<SyncItem> out;
    if (!sync_) return out;
    auto u = sync_->users.find(user_id);
    if (u == sync_->users.end() || !u->second.personal) return out;
    auto v = sync_->items.find((*u->second.personal)["id"]);
    if (v == sync_->items.end()) return out;
    for (const auto& [id, item] : v->second)
        out.push_back(item);
    std::ranges::sort(out, {}, &SyncItem::position);
    return out;
}

void FakeAccountService::set_capabilities(std::optional<nlohmann::json> answer) {
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    sync_->capabilities = std::move(answer);
}

void FakeAccountService::set_quota(std::uint64_t max_items, std::uint64_t max_bytes) {
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    sync_->max_items = max_items;
    sync_->max_bytes = max_bytes;
}

void FakeAccountService::replace_account_key(const std::string& user_id, nlohmann::json key) {
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    sync_->users[user_id].key = std::move(key);
}

void FakeAccountService::add_team_vault(const std::string& user_id, nlohmann::json vault) {
    std::lock_guard lock(mutex_);
    if (!sync_) sync_ = std::make_shared<SyncStore>();
    sync_->users[user_id].team_vaults.push_back(std::move(vault));
}

nlohmann::json FakeAccountService::sync_state() const {
    std::lock_guard lock(mutex_);
    nlohmann::json out = nlohmann::json::object();
    if (!sync_) return out;
    for (const auto& [user, u] : sync_->users) {
        nlohmann::json vaults = nlohmann::json::array();
        auto describe = [&](const nlohmann::json& vault) {
            nlohmann::json items = nlohmann::json::array();
            if (auto v = sync_->items.find(vault.value("id", "")); v != sync_->items.end())
                for (const auto& [id, item] : v->second)
                    items.push_back({{"item_id", id},
                                     {"revision", item.revision},
                                     {"deleted", item.deleted},
                                     {"ciphertext_size", item.ciphertext.size()}});
            vaults.push_back({{"vault", vault}, {"items", items}});
        };
        if (u.personal) describe(*u.personal);
        for (const auto& v : u.team_vaults)
            describe(v);
        out[user] = {{"key_version", u.key ? (*u.key)["key_version"] : nlohmann::json()},
                     {"public_key", u.key ? (*u.key)["public_key"] : nlohmann::json()},
                     {"vaults", vaults}};
    }
    return out;
}

}  // namespace klv::test

// --- organisations ----------------------------------------------------------------------------

namespace klv::test {

struct FakeAccountService::OrgStore {
    struct Member {
        std::string user_id, email, role;
        bool active = true;
    };
    struct Org {
        std::string id, name;
        std::vector<Member> members;
        std::vector<nlohmann::json> vaults;
        std::map<std::string, std::map<std::string, SealedKey>> sealed;  // vault -> user -> key
        std::map<std::string, std::map<std::string, SealedKey>> next;    // during a rotation
        std::map<std::string, std::vector<std::string>> extra_pending;   // vault -> user ids
        std::map<std::string, std::vector<std::string>> mismatch;        // vault -> named ids
    };
    Org* holding(std::string_view vault) {
        for (auto& o : orgs)
            for (const auto& v : o.vaults)
                if (v["id"] == vault) return &o;
        return nullptr;
    }
    std::vector<Org> orgs;
    std::map<std::string, std::string> published;  // user id -> account public key
    bool team_vaults = false;

    Org* find(std::string_view id) {
        for (auto& o : orgs)
            if (o.id == id) return &o;
        return nullptr;
    }
    static const Member* member(const Org& o, std::string_view user) {
        for (const auto& m : o.members)
            if (m.user_id == user) return &m;
        return nullptr;
    }
    static bool admin(const Org& o, std::string_view user) {
        const Member* m = member(o, user);
        return m && (m->role == "owner" || m->role == "admin");
    }
};

void FakeAccountService::add_org(std::string id, std::string name) {
    bool install = false;
    {
        std::lock_guard lock(mutex_);
        if (!orgs_) {
            orgs_ = std::make_shared<OrgStore>();
            install = true;
        }
        orgs_->orgs.push_back({std::move(id), std::move(name), {}, {}, {}, {}, {}, {}});
    }
    if (!install) return;
    // Every handler runs under the mutex with the caller's user id (or answers 401).
    auto guarded = [this](auto body) {
        return [this, body](const RecordedRequest& r) -> ScriptedReply {
            std::lock_guard lock(mutex_);
            auto holder = holder_of(r);
            if (!holder) return unauthorized();
            return body(r, holder->first);
        };
    };
    auto segment = [](const std::string& path, std::size_t index) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= index; ++i) {
            start = path.find('/', start);
            if (start == std::string::npos) return std::string();
            ++start;
        }
        return path.substr(start, path.find('/', start) - start);
    };
    on("GET", "/v1/orgs", guarded([this](const RecordedRequest&, const std::string& user) {
           nlohmann::json list = nlohmann::json::array();
           for (const auto& o : orgs_->orgs)
               if (const auto* m = OrgStore::member(o, user))
                   list.push_back(
                       {{"id", o.id}, {"name", o.name}, {"role", m->role}, {"active", m->active}});
           return json_reply(200, {{"organizations", list}});
       }));
    on("POST", "/v1/orgs/[^/]+/vaults",
       guarded([this, segment](const RecordedRequest& r, const std::string& user) {
           OrgStore::Org* o = orgs_->find(segment(r.path, 2));
           if (!o || !OrgStore::admin(*o, user)) return error_reply(403, "forbidden");
           auto body = nlohmann::json::parse(r.body, nullptr, false);
           if (!body.is_object() || !body["id"].is_string() || !body["purpose"].is_string())
               return error_reply(400, "invalid_request");
           const nlohmann::json subject = body.value("subject_user_id", nlohmann::json());
           for (const auto& v : o->vaults)
               if (v["purpose"] == body["purpose"] && v["subject_user_id"] == subject)
                   return json_reply(409, {{"error",
                                            {{"code", "vault_exists"},
                                             {"message", "vault_exists"},
                                             {"vault_id", v["id"]}}}});
           nlohmann::json vault = {{"id", body["id"]},
                                   {"org_id", o->id},
                                   {"purpose", body["purpose"]},
                                   {"subject_user_id", subject},
                                   {"key_epoch", 1},
                                   {"role", "writer"},
                                   {"wrapped_vault_key", body.value("wrapped_vault_key", "")},
                                   {"sealed_by_user_id", user}};
           o->vaults.push_back(vault);
           o->sealed[body["id"].get<std::string>()][user] = {body.value("wrapped_vault_key", ""), 1,
                                                             user};
           return json_reply(201, {{"vault", vault}});
       }));
    on("GET", "/v1/orgs/[^/]+/account-keys",
       guarded([this, segment](const RecordedRequest& r, const std::string& user) {
           OrgStore::Org* o = orgs_->find(segment(r.path, 2));
           if (!o || !OrgStore::member(*o, user)) return error_reply(403, "forbidden");
           nlohmann::json list = nlohmann::json::array();
           for (const auto& m : o->members) {
               nlohmann::json entry = {
                   {"user_id", m.user_id}, {"email", m.email}, {"role", m.role}};
               if (auto it = orgs_->published.find(m.user_id); it != orgs_->published.end())
                   entry["public_key"] = it->second;
               else if (sync_ && sync_->users.contains(m.user_id) && sync_->users[m.user_id].key)
                   entry["public_key"] = (*sync_->users[m.user_id].key)["public_key"];
               list.push_back(std::move(entry));
           }
           return json_reply(200, {{"account_keys", list}});
       }));
    on("POST", "/v1/orgs/[^/]+/access/member-keys/[^/]+/verify",
       guarded([this, segment](const RecordedRequest& r, const std::string& user) {
           OrgStore::Org* o = orgs_->find(segment(r.path, 2));
           if (!o || !OrgStore::admin(*o, user)) return error_reply(403, "forbidden");
           return json_reply(200, nlohmann::json::object());
       }));
}

bool FakeAccountService::org_admin(const std::string& org, const std::string& user) const {
    if (!orgs_) return false;
    for (const auto& o : orgs_->orgs)
        if (o.id == org) return OrgStore::admin(o, user);
    return false;
}

bool FakeAccountService::org_has_member(const std::string& org, const std::string& user) const {
    OrgStore::Org* o = orgs_ ? orgs_->find(org) : nullptr;
    return o && OrgStore::member(*o, user) != nullptr;
}

nlohmann::json FakeAccountService::org_member_rows(const std::string& org) const {
    nlohmann::json rows = nlohmann::json::array();
    OrgStore::Org* o = orgs_ ? orgs_->find(org) : nullptr;
    if (!o) return rows;
    for (const auto& m : o->members)
        rows.push_back(
            {{"user_id", m.user_id}, {"email", m.email}, {"role", m.role}, {"active", m.active}});
    return rows;
}

void FakeAccountService::set_member(const std::string& org, const std::string& user,
                                    std::string email, std::string role, bool active) {
    std::lock_guard lock(mutex_);
    OrgStore::Org* o = orgs_ ? orgs_->find(org) : nullptr;
    if (!o) return;
    for (auto& m : o->members)
        if (m.user_id == user) {
            m = {user, std::move(email), std::move(role), active};
            return;
        }
    o->members.push_back({user, std::move(email), std::move(role), active});
}

void FakeAccountService::publish_account_key(const std::string& user, std::string base64) {
    std::lock_guard lock(mutex_);
    if (!orgs_) orgs_ = std::make_shared<OrgStore>();
    orgs_->published[user] = std::move(base64);
}

std::vector<nlohmann::json> FakeAccountService::org_vaults(const std::string& org) const {
    std::lock_guard lock(mutex_);
    if (!orgs_) return {};
    OrgStore::Org* o = orgs_->find(org);
    return o ? o->vaults : std::vector<nlohmann::json>{};
}

namespace {

std::string path_segment(const std::string& path, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= index; ++i) {
        start = path.find('/', start);
        if (start == std::string::npos) return std::string();
        ++start;
    }
    return path.substr(start, path.find('/', start) - start);
}

bool should_hold(const nlohmann::json& vault, const std::string& role, bool active,
                 const std::string& user) {
    if (!active) return false;
    const std::string purpose = vault.value("purpose", "");
    const bool admin = role == "owner" || role == "admin";
    if (purpose == "shared") return true;
    if (purpose == "inventory") return admin;
    return admin || (vault["subject_user_id"].is_string() && vault["subject_user_id"] == user);
}

}  // namespace

void FakeAccountService::enable_team_vaults() {
    auto guarded = [this](auto body) {
        return [this, body](const RecordedRequest& r) -> ScriptedReply {
            std::lock_guard lock(mutex_);
            auto holder = holder_of(r);
            if (!holder) return unauthorized();
            OrgStore::Org* o = orgs_ ? orgs_->find(path_segment(r.path, 2)) : nullptr;
            if (!o || !OrgStore::admin(*o, holder->first)) return error_reply(403, "forbidden");
            return body(r, *o);
        };
    };
    std::vector<Route> team_routes;
    team_routes.push_back(
        {"GET", std::regex("/v1/orgs/[^/]+/vaults"),
         guarded([this](const RecordedRequest&, OrgStore::Org& o) {
             nlohmann::json list = nlohmann::json::array();
             for (const auto& v : o.vaults) {
                 const auto& held = o.sealed[v["id"].get<std::string>()];
                 nlohmann::json pending = nlohmann::json::array();
                 for (const auto& m : o.members) {
                     if (!should_hold(v, m.role, m.active, m.user_id)) continue;
                     if (held.contains(m.user_id)) continue;
                     const bool has_key =
                         orgs_->published.contains(m.user_id) ||
                         (sync_ && sync_->users.contains(m.user_id) && sync_->users[m.user_id].key);
                     pending.push_back({{"user_id", m.user_id}, {"has_account_key", has_key}});
                 }
                 if (auto extra = o.extra_pending.find(v["id"]); extra != o.extra_pending.end())
                     for (const auto& user : extra->second)
                         pending.push_back({{"user_id", user}, {"has_account_key", true}});
                 nlohmann::json entry = v;
                 entry["pending_members"] = pending;
                 entry["members"] = nlohmann::json::array();
                 for (const auto& [user, key] : held)
                     entry["members"].push_back({{"user_id", user}, {"key_epoch", key.epoch}});
                 list.push_back(std::move(entry));
             }
             return json_reply(200, {{"vaults", list}});
         })});
    team_routes.push_back(
        {"PUT", std::regex("/v1/orgs/[^/]+/vaults/[^/]+/members/[^/]+"),
         guarded([this](const RecordedRequest& r, OrgStore::Org& o) {
             const std::string vault_id = path_segment(r.path, 4);
             const std::string user = path_segment(r.path, 6);
             const bool known = std::ranges::any_of(
                 o.vaults, [&](const nlohmann::json& v) { return v["id"] == vault_id; });
             if (!known) return error_reply(404, "not_found");
             auto body = nlohmann::json::parse(r.body, nullptr, false);
             if (!body.is_object() || !body["key_epoch"].is_number_unsigned() ||
                 !body["wrapped_vault_key"].is_string())
                 return error_reply(400, "invalid_request");
             const auto epoch = body["key_epoch"].get<std::uint32_t>();
             auto& held = o.sealed[vault_id];
             if (auto it = held.find(user); it != held.end() && it->second.epoch == epoch)
                 return error_reply(409, "sealed_key_exists");
             const auto holder = holder_of(r);
             held[user] = {body["wrapped_vault_key"].get<std::string>(), epoch,
                           holder ? holder->first : std::string()};
             return json_reply(200, nlohmann::json::object());
         })});
    auto vault_in = [](OrgStore::Org& o, const std::string& id) -> nlohmann::json* {
        for (auto& v : o.vaults)
            if (v["id"] == id) return &v;
        return nullptr;
    };
    team_routes.push_back(
        {"POST", std::regex("/v1/orgs/[^/]+/vaults/[^/]+/rekey/start"),
         guarded([this, vault_in](const RecordedRequest& r, OrgStore::Org& o) {
             const std::string vault_id = path_segment(r.path, 4);
             nlohmann::json* v = vault_in(o, vault_id);
             if (!v) return error_reply(404, "not_found");
             auto body = nlohmann::json::parse(r.body, nullptr, false);
             if (!body.is_object() || !body["members"].is_array() ||
                 !body["new_epoch"].is_number_unsigned())
                 return error_reply(400, "invalid_request");
             // The members who should hold the vault and hold its key now: the waiting ones
             // get theirs by sealing, after the rotation.
             const auto& held = o.sealed[vault_id];
             std::vector<std::string> expected, named;
             for (const auto& m : o.members)
                 if (should_hold(*v, m.role, m.active, m.user_id) && held.contains(m.user_id))
                     expected.push_back(m.user_id);
             for (const auto& m : body["members"])
                 named.push_back(m.value("user_id", ""));
             std::ranges::sort(expected);
             std::ranges::sort(named);
             if (auto lie = o.mismatch.find(vault_id); lie != o.mismatch.end()) {
                 const std::vector<std::string> ids = std::move(lie->second);
                 o.mismatch.erase(lie);
                 return json_reply(409, {{"error",
                                          {{"code", "rekey_members_mismatch"},
                                           {"message", "rekey_members_mismatch"},
                                           {"member_ids", ids}}}});
             }
             if (named != expected)
                 return json_reply(409, {{"error",
                                          {{"code", "rekey_members_mismatch"},
                                           {"message", "rekey_members_mismatch"},
                                           {"member_ids", expected}}}});
             const std::uint32_t from = (*v)["key_epoch"].get<std::uint32_t>();
             const auto epoch = body["new_epoch"].get<std::uint32_t>();
             if (epoch != from + 1) return error_reply(409, "key_epoch_conflict");
             const auto holder = holder_of(r);
             auto& next = o.next[vault_id];
             next.clear();
             nlohmann::json keys = nlohmann::json::array();
             for (const auto& m : body["members"]) {
                 next[m["user_id"]] = {m.value("wrapped_vault_key", ""), epoch, holder->first};
                 keys.push_back({{"user_id", m["user_id"]},
                                 {"wrapped_vault_key", m.value("wrapped_vault_key", "")}});
             }
             (*v)["key_epoch"] = epoch;
             (*v)["rekey_from_epoch"] = from;
             (*v)["rekey_required"] = false;
             return json_reply(
                 200,
                 {{"key_epoch", epoch}, {"rekey_from_epoch", from}, {"next_sealed_keys", keys}});
         })});
    team_routes.push_back({"POST", std::regex("/v1/orgs/[^/]+/vaults/[^/]+/rekey/finish"),
                           guarded([vault_in](const RecordedRequest& r, OrgStore::Org& o) {
                               const std::string vault_id = path_segment(r.path, 4);
                               nlohmann::json* v = vault_in(o, vault_id);
                               if (!v) return error_reply(404, "not_found");
                               if (!v->contains("rekey_from_epoch") ||
                                   (*v)["rekey_from_epoch"].is_null())
                                   return error_reply(409, "no_rekey_in_progress");
                               // Whoever the rotation left out keeps no key to the new epoch.
                               o.sealed[vault_id] = std::move(o.next[vault_id]);
                               o.next.erase(vault_id);
                               (*v)["rekey_from_epoch"] = nullptr;
                               return json_reply(200, nlohmann::json::object());
                           })});
    std::lock_guard lock(mutex_);
    orgs_->team_vaults = true;
    // Before the routes registered so far, so that these answer in their place.
    routes_.insert(routes_.begin(), team_routes.begin(), team_routes.end());
}

bool FakeAccountService::reset_vault_locked(const std::string& org, const std::string& vault) {
    OrgStore::Org* o = orgs_ ? orgs_->find(org) : nullptr;
    if (!o) return false;
    for (auto& v : o->vaults)
        if (v["id"] == vault) {
            // The items go (the service cannot write tombstones a device would take: they are
            // sealed); the holders' next pass makes the new key.
            v["rekey_required"] = true;
            if (sync_) {
                sync_->items.erase(vault);
                sync_->earlier.erase(vault);
            }
            return true;
        }
    return false;
}

void FakeAccountService::remove_member(const std::string& org, const std::string& user) {
    std::lock_guard lock(mutex_);
    remove_member_locked(org, user);
}

void FakeAccountService::remove_member_locked(const std::string& org, const std::string& user) {
    OrgStore::Org* o = orgs_ ? orgs_->find(org) : nullptr;
    if (!o) return;
    std::erase_if(o->members, [&](const OrgStore::Member& m) { return m.user_id == user; });
    for (auto& v : o->vaults) {
        auto& held = o->sealed[v["id"].get<std::string>()];
        if (held.erase(user) > 0) v["rekey_required"] = true;
    }
}

std::map<std::string, FakeAccountService::SealedKey> FakeAccountService::sealed_keys(
    const std::string& org, const std::string& vault) const {
    std::lock_guard lock(mutex_);
    OrgStore::Org* o = orgs_ ? orgs_->find(org) : nullptr;
    if (!o) return {};
    auto it = o->sealed.find(vault);
    return it == o->sealed.end() ? std::map<std::string, SealedKey>{} : it->second;
}

void FakeAccountService::replace_sealed_key(const std::string& vault, const std::string& user,
                                            std::string wrapped, std::string sealer) {
    std::lock_guard lock(mutex_);
    OrgStore::Org* o = orgs_ ? orgs_->holding(vault) : nullptr;
    if (!o) return;
    auto& key = o->sealed[vault][user];
    if (key.epoch == 0)
        for (const auto& v : o->vaults)
            if (v["id"] == vault) key.epoch = v["key_epoch"].get<std::uint32_t>();
    key.wrapped = std::move(wrapped);
    key.sealed_by = std::move(sealer);
}

bool FakeAccountService::replay(const std::string& vault, const std::string& item) {
    std::lock_guard lock(mutex_);
    if (!sync_) return false;
    auto& before = sync_->earlier[vault];
    auto earlier = before.find(item);
    auto current = sync_->items[vault].find(item);
    if (earlier == before.end() || current == sync_->items[vault].end()) return false;
    const SyncItem older = earlier->second;
    current->second.revision += 1;
    current->second.key_epoch = older.key_epoch;
    current->second.deleted = older.deleted;
    current->second.ciphertext = older.ciphertext;
    current->second.position = ++sync_->position;
    return true;
}

void FakeAccountService::extra_pending(const std::string& vault, const std::string& user) {
    std::lock_guard lock(mutex_);
    if (OrgStore::Org* o = orgs_ ? orgs_->holding(vault) : nullptr)
        o->extra_pending[vault].push_back(user);
}

void FakeAccountService::mismatch_with(const std::string& vault, std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    if (OrgStore::Org* o = orgs_ ? orgs_->holding(vault) : nullptr)
        o->mismatch[vault] = std::move(ids);
}

std::vector<nlohmann::json> FakeAccountService::held_team_vaults(const std::string& user) const {
    std::vector<nlohmann::json> out;
    if (!orgs_ || !orgs_->team_vaults) return out;
    for (auto& o : orgs_->orgs) {
        const auto* m = OrgStore::member(o, user);
        for (const auto& v : o.vaults) {
            const std::string id = v["id"];
            const auto& held = o.sealed[id];
            auto key = held.find(user);
            if (!m || key == held.end()) continue;
            const bool admin = m->role == "owner" || m->role == "admin";
            const bool writer = admin || (v["purpose"] == "access" && v["subject_user_id"] == user);
            nlohmann::json record = {
                {"id", id},
                {"kind", "team"},
                {"org_id", o.id},
                {"purpose", v["purpose"]},
                {"subject_user_id", v["subject_user_id"]},
                {"role", writer ? "writer" : "reader"},
                {"key_epoch", v["key_epoch"]},
                {"wrapped_key_epoch", key->second.epoch},
                {"wrapped_vault_key", key->second.wrapped},
                {"sealed_by_user_id", key->second.sealed_by},
                {"rekey_required", v.value("rekey_required", false)},
                {"rekey_from_epoch", v.value("rekey_from_epoch", nlohmann::json())},
                {"next_wrapped_vault_key", nullptr},
                {"next_sealed_by_user_id", nullptr}};
            if (auto n = o.next.find(id); n != o.next.end())
                if (auto mine = n->second.find(user); mine != n->second.end()) {
                    record["next_wrapped_vault_key"] = mine->second.wrapped;
                    record["next_sealed_by_user_id"] = mine->second.sealed_by;
                }
            out.push_back(std::move(record));
        }
    }
    return out;
}

std::optional<std::pair<std::uint32_t, bool>> FakeAccountService::team_vault_access(
    const std::string& user, const std::string& vault) const {
    for (auto& record : held_team_vaults(user))
        if (record["id"] == vault)
            return std::pair{record["key_epoch"].get<std::uint32_t>(),
                             record["role"] == "writer" || (record["purpose"] != "inventory" &&
                                                            record["purpose"] != "access")};
    return std::nullopt;
}

}  // namespace klv::test

namespace klv::test {

namespace {

struct AdminState {
    struct Invitation {
        std::string id, org, email, role;
    };
    std::vector<Invitation> invitations;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>>
        teams;                                   // org -> id, name
    std::map<std::string, std::string> context;  // user -> org
};

std::shared_ptr<AdminState>& admin_state() {
    static std::shared_ptr<AdminState> s;
    return s;
}

std::string query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::istringstream in(target.substr(q + 1));
    for (std::string pair; std::getline(in, pair, '&');)
        if (pair.rfind(key + "=", 0) == 0) {
            std::string v = pair.substr(key.size() + 1);
            std::string out;
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '%' && i + 2 < v.size()) {
                    out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += v[i] == '+' ? ' ' : v[i];
                }
            }
            return out;
        }
    return {};
}

}  // namespace

std::string FakeAccountService::invite(const std::string& org, const std::string& email,
                                       const std::string& role) {
    std::lock_guard lock(mutex_);
    if (!admin_state()) admin_state() = std::make_shared<AdminState>();
    const std::string id = uuid_v4();
    admin_state()->invitations.push_back({id, org, email, role});
    return id;
}

void FakeAccountService::enable_org_admin() {
    std::shared_ptr<AdminState> state;
    {
        std::lock_guard lock(mutex_);
        if (!admin_state()) admin_state() = std::make_shared<AdminState>();
        state = admin_state();
        if (!orgs_) orgs_ = std::make_shared<OrgStore>();
    }
    auto guarded = [this](auto body) {
        return [this, body](const RecordedRequest& r) -> ScriptedReply {
            std::lock_guard lock(mutex_);
            auto holder = holder_of(r);
            if (!holder) return unauthorized();
            return body(r, holder->first);
        };
    };
    const std::string org_re = "/v1/orgs/[0-9a-f-]{36}";
    // Who may do what: a member reads, an owner or admin changes.
    auto org_of = [this](const RecordedRequest& r, const std::string& user,
                         bool change) -> std::pair<OrgStore::Org*, std::optional<ScriptedReply>> {
        OrgStore::Org* o = orgs_->find(path_segment(r.path, 2));
        if (!o || !OrgStore::member(*o, user)) return {nullptr, error_reply(403, "forbidden")};
        if (change && !OrgStore::admin(*o, user)) return {nullptr, error_reply(403, "forbidden")};
        return {o, std::nullopt};
    };
    auto body_of = [](const RecordedRequest& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    };
    on("GET", org_re, guarded([org_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, false);
           if (refused) return *refused;
           return json_reply(200, {{"org", {{"id", o->id}, {"name", o->name}}}});
       }));
    on("PATCH", org_re,
       guarded([org_of, body_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto b = body_of(r);
           if (!b.is_object() || !b.contains("name") || !b["name"].is_string() ||
               b["name"].get<std::string>().empty())
               return json_reply(
                   422,
                   {{"error",
                     {{"code", "invalid_name"}, {"message", "Give the organization a name."}}}});
           o->name = b["name"].get<std::string>();
           return json_reply(200, {{"org", {{"id", o->id}, {"name", o->name}}}});
       }));
    on("GET", org_re + "/members",
       guarded([org_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, false);
           if (refused) return *refused;
           nlohmann::json list = nlohmann::json::array();
           for (const auto& m : o->members)
               list.push_back({{"user_id", m.user_id},
                               {"email", m.email},
                               {"role", m.role},
                               {"active", m.active}});
           return json_reply(200, {{"members", list}});
       }));
    on("PATCH", org_re + "/members/[0-9a-f-]{36}",
       guarded([org_of, body_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto who = path_segment(r.path, 4);
           const auto role = body_of(r).value("role", "");
           if (role != "admin" && role != "member") return error_reply(422, "invalid_role");
           for (auto& m : o->members)
               if (m.user_id == who) {
                   if (m.role == "owner")
                       return json_reply(
                           409, {{"error",
                                  {{"code", "owner_role"},
                                   {"message",
                                    "An owner's role is changed by transferring ownership."}}}});
                   m.role = role;
                   return json_reply(200, {{"member", {{"user_id", m.user_id}, {"role", m.role}}}});
               }
           return error_reply(404, "not_found");
       }));
    on("GET", org_re + "/invitations",
       guarded([org_of, state](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           nlohmann::json list = nlohmann::json::array();
           for (const auto& i : state->invitations)
               if (i.org == o->id)
                   list.push_back({{"id", i.id},
                                   {"email", i.email},
                                   {"role", i.role},
                                   {"expires_at", "2027-01-04T00:00:00Z"}});
           return json_reply(200, {{"invitations", list}});
       }));
    on("POST", org_re + "/invitations",
       guarded([org_of, state, body_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto b = body_of(r);
           const std::string email = b.value("email", ""), role = b.value("role", "member");
           for (const auto& i : state->invitations)
               if (i.org == o->id && i.email == email)
                   return json_reply(409, {{"error",
                                            {{"code", "invitation_exists"},
                                             {"message", "That address is invited already."}}}});
           state->invitations.push_back({uuid_v4(), o->id, email, role});
           const auto& i = state->invitations.back();
           return json_reply(
               201, {{"invitation", {{"id", i.id}, {"email", i.email}, {"role", i.role}}}});
       }));
    on("DELETE", org_re + "/invitations/[0-9a-f-]{36}",
       guarded([org_of, state](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto id = path_segment(r.path, 4);
           std::erase_if(state->invitations,
                         [&](const auto& i) { return i.id == id && i.org == o->id; });
           return json_reply(200, nlohmann::json::object());
       }));
    for (const char* verb : {"accept", "decline"}) {
        const std::string v = verb;
        on("POST", "/v1/invitations/[0-9a-f-]{36}/" + v,
           guarded([this, state, v](const RecordedRequest& r, const std::string& user) {
               const auto id = path_segment(r.path, 2);
               auto it = std::find_if(state->invitations.begin(), state->invitations.end(),
                                      [&](const auto& i) { return i.id == id; });
               if (it == state->invitations.end()) return error_reply(404, "not_found");
               if (v == "accept")
                   if (auto* o = orgs_->find(it->org))
                       o->members.push_back({user, it->email, it->role, true});
               state->invitations.erase(it);
               return json_reply(200, nlohmann::json::object());
           }));
    }
    on("GET", org_re + "/teams",
       guarded([org_of, state](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, false);
           if (refused) return *refused;
           nlohmann::json list = nlohmann::json::array();
           for (const auto& [id, name] : state->teams[o->id])
               list.push_back({{"id", id}, {"name", name}});
           return json_reply(200, {{"teams", list}});
       }));
    on("POST", org_re + "/teams",
       guarded([org_of, state, body_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto b = body_of(r);
           state->teams[o->id].emplace_back(uuid_v4(), b.value("name", ""));
           const auto& t = state->teams[o->id].back();
           return json_reply(201, {{"team", {{"id", t.first}, {"name", t.second}}}});
       }));
    on("PATCH", org_re + "/teams/[0-9a-f-]{36}",
       guarded([org_of, state, body_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto id = path_segment(r.path, 4);
           for (auto& t : state->teams[o->id])
               if (t.first == id) {
                   t.second = body_of(r).value("name", t.second);
                   return json_reply(200, {{"team", {{"id", t.first}, {"name", t.second}}}});
               }
           return error_reply(404, "not_found");
       }));
    on("DELETE", org_re + "/teams/[0-9a-f-]{36}",
       guarded([org_of, state](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto id = path_segment(r.path, 4);
           std::erase_if(state->teams[o->id], [&](const auto& t) { return t.first == id; });
           return json_reply(200, nlohmann::json::object());
       }));
    on("GET", org_re + "/audit",
       guarded([org_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, true);
           if (refused) return *refused;
           const auto actor = query_value(r.target, "actor");
           const auto before = query_value(r.target, "before");
           const auto limit_text = query_value(r.target, "limit");
           const std::size_t limit = limit_text.empty() ? 50 : std::stoul(limit_text);
           nlohmann::json events = nlohmann::json::array();
           std::string next;
           for (int i = 60; i >= 1; --i) {
               const std::string cursor = fmt::format("c{:03}", i);
               if (!before.empty() && cursor >= before) continue;
               const std::string who = i % 2 ? "ops@example.com" : "w@example.com";
               if (!actor.empty() && actor != who) continue;
               if (events.size() == limit) {
                   next = fmt::format("c{:03}", i + 1);
                   break;
               }
               events.push_back({{"at", fmt::format("2026-12-{:02}T10:00:00Z", 1 + i % 28)},
                                 {"action", "member.update"},
                                 {"actor", who},
                                 {"target", fmt::format("event {}", i)},
                                 {"detail", "<b>detail</b>"},
                                 {"outcome", "ok"},
                                 {"cursor", cursor}});
           }
           nlohmann::json out = {{"events", events}};
           out["next_before"] = next.empty() ? nlohmann::json(nullptr) : nlohmann::json(next);
           return json_reply(200, out);
       }));
    on("PUT", "/v1/session/context",
       guarded([state, body_of](const RecordedRequest& r, const std::string& user) {
           state->context[user] = body_of(r).value("org_id", "");
           return json_reply(200, {{"org_id", state->context[user]}});
       }));
    on("POST", org_re + "/leave",
       guarded([org_of](const RecordedRequest& r, const std::string& user) {
           auto [o, refused] = org_of(r, user, false);
           if (refused) return *refused;
           const auto* m = OrgStore::member(*o, user);
           if (m->role == "owner") {
               const auto owners = std::count_if(o->members.begin(), o->members.end(),
                                                 [](const auto& x) { return x.role == "owner"; });
               if (owners == 1)
                   return json_reply(
                       409, {{"error",
                              {{"code", "last_owner"},
                               {"message", "An organization keeps at least one owner."}}}});
           }
           std::erase_if(o->members, [&](const auto& x) { return x.user_id == user; });
           return json_reply(200, nlohmann::json::object());
       }));
}

}  // namespace klv::test

namespace klv::test {

std::vector<FakeAccountService::TokenHolder> FakeAccountService::token_holders() const {
    std::lock_guard lock(mutex_);
    std::vector<TokenHolder> out;
    for (const auto& a : accounts_)
        for (const auto& [token, device] : a.device_of_token) {
            std::string name = device;
            if (flow_)
                for (const auto& c : flow_->challenges)
                    if (c.device_id == device && !c.device_name.empty()) name = c.device_name;
            out.push_back({token, a.user_id, a.email, device, name});
        }
    return out;
}

}  // namespace klv::test

#include "account/sign_in.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "account/http/url.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "store/redaction/redaction.hpp"

#ifndef KLV_ACCOUNT_SITE_HOST
#define KLV_ACCOUNT_SITE_HOST "account.kelvantrim.app"
#endif

namespace klv::account {
namespace {

std::atomic<clock::Clock*> g_clock{nullptr};

std::int64_t unix_now() {
    clock::Clock* c = g_clock.load();
    const auto wall = (c ? *c : clock::system()).wall_now();
    return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

vault_crypto::SecretString secret_copy(std::string_view text) {
    return vault_crypto::SecretString(text.data(), text.size());
}

// The request of a sign-in route (no bearer token), with its reply.
Result<http::Reply> post_json(std::string_view path, const nlohmann::json& body,
                              std::string_view unreachable) {
    auto cfg = config();
    if (!cfg) return fail(std::string(kNotConfigured));
    auto c = client();
    if (!c) return std::unexpected(std::move(c.error()));
    http::Request r;
    r.method = "POST";
    r.url = cfg->origin + std::string(path);
    std::string text = body.dump();
    r.body = text;
    vault_crypto::wipe(text.data(), text.size());
    r.headers.emplace_back("Content-Type", "application/json");
    auto reply = exchange(*c, r);
    vault_crypto::wipe(r.body->data(), r.body->size());
    // The token route says it could not be polled rather than contacted.
    if (!reply && reply.error().message() == "failed to contact Kelvantrim account service")
        return fail(std::string(unreachable));
    return reply;
}

}  // namespace

Error challenge_ended() {
    return Error(std::string(kSignInEndedMessage), std::string(kAccountDomain), kSignInEnded);
}
Error account_erasing() {
    return Error(fmt::format("This account is being deleted at your request. Restore it at {} "
                             "to sign in again.",
                             account_page()),
                 std::string(kAccountDomain), kErasurePending);
}
Error session_ended_error() {
    return Error(std::string(kSessionEndedMessage), std::string(kAccountDomain), kSessionEnded);
}

std::optional<std::string_view> account_error_code(const Error& e) {
    const auto& link = e.chain().front();
    if (link.domain != kAccountDomain) return std::nullopt;
    switch (link.code) {
        case kSignInEnded:
            return "sign_in_ended";
        case kErasurePending:
            return "erasure_pending";
        case kSessionEnded:
            return "session_ended";
    }
    return std::nullopt;
}

std::string account_page() {
    return std::string(KLV_ACCOUNT_SITE_HOST) + "/account";
}

Challenges& CHALLENGES() {
    static Challenges value;
    return value;
}

std::unique_lock<std::mutex> challenges_lock() {
    return std::unique_lock(CHALLENGES().mutex);
}

Result<SignInStart> sign_in_start(std::string_view device_id, std::string_view device_name) {
    nlohmann::json body = {{"device_id", std::string(device_id)},
                           {"device_name", std::string(device_name)}};
    auto reply =
        post_json("/v1/auth/device/start", body, "failed to contact Kelvantrim account service");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(service_error(reply->status, reply->body));
    auto start = records::read<StartResponse>(std::string_view(reply->body));
    vault_crypto::wipe(reply->body.data(), reply->body.size());
    if (!start) return fail("invalid sign-in response");
    struct Wipe {
        StartResponse& s;
        ~Wipe() { vault_crypto::wipe(s.device_code.data(), s.device_code.size()); }
    } wipe{*start};
    if (start->device_code.size() < 32 || start->user_code.size() < 8 || start->expires_in == 0 ||
        start->interval == 0)
        return fail("account service returned an invalid sign-in challenge");
    auto complete = url::parse(start->verification_uri_complete);
    if (!complete) return fail("account service returned an invalid verification URL");
    if (complete->scheme != "https")
        return fail("account service returned an insecure verification URL");

    SignInStart out{uuid_v4(),
                    start->user_code,
                    start->verification_uri,
                    start->verification_uri_complete,
                    start->expires_in,
                    start->interval};
    const std::int64_t now = unix_now();
    const std::int64_t lifetime =
        start->expires_in > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? kFallbackExpiry
            : static_cast<std::int64_t>(start->expires_in);
    const std::int64_t expires_at = lifetime > std::numeric_limits<std::int64_t>::max() - now
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : now + lifetime;
    {
        auto lock = challenges_lock();
        CHALLENGES().table[out.challenge_id] =
            PendingChallenge{secret_copy(start->device_code), std::nullopt, expires_at};
    }
    return out;
}

Result<std::optional<vault_crypto::SecretString>> sign_in_poll(std::string_view challenge_id) {
    if (!config()) return fail(std::string(kNotConfigured));
    vault_crypto::SecretString device_code;
    std::optional<vault_crypto::SecretString> token;
    {
        auto lock = challenges_lock();
        auto& table = CHALLENGES().table;
        const std::int64_t now = unix_now();
        std::erase_if(table, [now](const auto& entry) { return entry.second.expires_at <= now; });
        auto it = table.find(std::string(challenge_id));
        if (it == table.end()) return std::unexpected(challenge_ended());
        device_code = it->second.device_code;
        token = it->second.access_token;
    }
    if (token) return token;

    nlohmann::json body = {{"device_code", std::string(device_code.data(), device_code.size())}};
    auto reply =
        post_json("/v1/auth/device/token", body, "failed to poll Kelvantrim account service");
    vault_crypto::wipe(body["device_code"].get_ref<std::string&>().data(),
                       body["device_code"].get_ref<std::string&>().size());
    if (!reply) return std::unexpected(std::move(reply.error()));
    struct Wipe {
        std::string& s;
        ~Wipe() { vault_crypto::wipe(s.data(), s.size()); }
    } wipe{reply->body};
    if (reply->status == 428) return std::optional<vault_crypto::SecretString>{};
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(poll_error(reply->status, reply->body));
    auto answer = records::read<TokenResponse>(std::string_view(reply->body));
    if (!answer) return fail("invalid sign-in token response");
    struct WipeToken {
        std::optional<std::string>& t;
        ~WipeToken() {
            if (t) vault_crypto::wipe(t->data(), t->size());
        }
    } wipe_token{answer->access_token};
    if (answer->state != "authorized") return std::optional<vault_crypto::SecretString>{};
    if (!answer->access_token || answer->access_token->size() < 32)
        return fail("account service omitted the access token");
    // The token is a secret from the moment it is read.
    redaction::register_secret(*answer->access_token);
    auto copy = secret_copy(*answer->access_token);
    {
        auto lock = challenges_lock();
        auto it = CHALLENGES().table.find(std::string(challenge_id));
        if (it != CHALLENGES().table.end()) it->second.access_token = copy;
    }
    return std::optional<vault_crypto::SecretString>(std::move(copy));
}

void finish_challenge(std::string_view challenge_id) {
    auto lock = challenges_lock();
    CHALLENGES().table.erase(std::string(challenge_id));
}

void sign_out_remote(std::string_view token) {
    auto cfg = config();
    if (!cfg) return;
    auto c = client();
    if (!c) return;
    http::Request r;
    r.method = "POST";
    r.url = cfg->origin + "/v1/auth/logout";
    r.body = std::string();  // an empty body, sent with its length
    r.bearer = std::string(token);
    (void)exchange(*c, r);
    vault_crypto::wipe(r.bearer->data(), r.bearer->size());
}

Error poll_error(std::uint16_t status, std::string_view body) {
    auto [code, message] = connect_error_parts(status, body);
    if (status == 400 || status == 410) return challenge_ended();
    if (status == 409 && code == "account_erasure_pending") return account_erasing();
    return service_error(status, body);
}

void testing::set_clock(clock::Clock* clock) {
    g_clock.store(clock);
}

void testing::clear_challenges() {
    auto lock = challenges_lock();
    CHALLENGES().table.clear();
}

}  // namespace klv::account

namespace klv::commands::license::reactions {
namespace {

Staged<Published, std::function<void(bool)>>& published() {
    static Staged<Published, std::function<void(bool)>> value;
    return value;
}
Staged<Ending, std::function<void()>>& ending() {
    static Staged<Ending, std::function<void()>> value;
    return value;
}
Staged<SignedIn, std::function<void()>>& signed_in() {
    static Staged<SignedIn, std::function<void()>> value;
    return value;
}
void warn(std::string_view event, std::string_view name, std::string_view what) {
    startup_report::warn(fmt::format("account {}: {} failed: {}", event, name, what));
}

}  // namespace

void add(Published stage, std::string name, std::function<void(bool)> step) {
    published().add(stage, std::move(name), std::move(step));
}
void add(Ending stage, std::string name, std::function<void()> step) {
    ending().add(stage, std::move(name), std::move(step));
}
void add(SignedIn stage, std::string name, std::function<void()> step) {
    signed_in().add(stage, std::move(name), std::move(step));
}
void run_published(bool changed) {
    published().run_each([](std::string_view n, std::string_view w) { warn("publication", n, w); },
                         changed);
}
void run_ending() {
    ending().run_each([](std::string_view n, std::string_view w) { warn("sign-out", n, w); });
}
void run_signed_in() {
    signed_in().run_each([](std::string_view n, std::string_view w) { warn("sign-in", n, w); });
}
void clear() {
    published().clear();
    ending().clear();
    signed_in().clear();
}

}  // namespace klv::commands::license::reactions

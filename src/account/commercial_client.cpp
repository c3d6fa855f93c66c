#include "account/commercial_client.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <mutex>

#include "base/app_info.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "policy/managed_preset/managed_preset.hpp"
#include "store/keyring/keyring.hpp"
#include "store/meta.hpp"
#include "sync/client/sync_client.hpp"

#ifndef KLV_ACCOUNT_ORIGIN
#define KLV_ACCOUNT_ORIGIN "https://account.kelvantrim.app"
#endif
#ifndef KLV_ACCOUNT_KEY_PEM
#define KLV_ACCOUNT_KEY_PEM ""
#endif

namespace klv::account {

namespace {

std::mutex g_built_in_mutex;
std::optional<std::string> g_origin_override;
std::optional<std::string> g_key_override;

std::string built_in_origin() {
    std::lock_guard lock(g_built_in_mutex);
    return g_origin_override.value_or(KLV_ACCOUNT_ORIGIN);
}

std::string built_in_key() {
    std::lock_guard lock(g_built_in_mutex);
    return g_key_override.value_or(KLV_ACCOUNT_KEY_PEM);
}

std::string keyring_message(const Error& e) {
    return "The OS keyring is unavailable, so the Kelvantrim sign-in token cannot be read (" +
           e.display() + "). Unlock or start your keyring service and try again.";
}

}  // namespace

std::optional<std::string> control_plane_origin() {
    const auto& preset = managed_preset::current();
    if (preset.control_plane_url) return http::validated_origin(*preset.control_plane_url);
    return http::validated_origin(built_in_origin());
}

std::optional<std::array<unsigned char, 32>> parse_verifying_key(std::string_view pem) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = pem.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    pem = pem.substr(first, pem.find_last_not_of(kSpace) - first + 1);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return std::nullopt;
    std::optional<std::array<unsigned char, 32>> out;
    if (EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
        std::array<unsigned char, 32> raw{};
        std::size_t len = raw.size();
        if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) == 1 && len == raw.size()) out = raw;
    }
    EVP_PKEY_free(key);
    return out;
}

namespace {
// OpenSSL's PEM decoding costs far more than a signature check, and every policy check reads
// the configuration; the key is a pure function of its text, so the last answer is kept.
std::optional<std::array<unsigned char, 32>> verifying_key_of(const std::string& pem) {
    static std::mutex mutex;
    static std::optional<std::pair<std::string, std::optional<std::array<unsigned char, 32>>>> last;
    std::lock_guard lock(mutex);
    if (!last || last->first != pem) last.emplace(pem, parse_verifying_key(pem));
    return last->second;
}
}  // namespace

std::optional<ServiceConfig> config() {
    auto origin = control_plane_origin();
    if (!origin) return std::nullopt;
    auto key = verifying_key_of(built_in_key());
    if (!key) return std::nullopt;
    return ServiceConfig{std::move(*origin), *key};
}

Result<http::Client> client() {
    http::Options o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(12);
    o.user_agent = fmt::format("Kelvantrim/{}", app_info::kVersion);
    o.default_headers = sync_capabilities::default_headers();
    if (auto origin = control_plane_origin()) o.origin = *origin;
    auto made = http::Client::make(std::move(o));
    if (!made)
        return std::unexpected(made.error().context("failed to initialize commercial HTTP client"));
    return std::move(*made);
}

Result<std::string> access_token() {
    auto token = vault::platform::get_secret(kTokenReference);
    if (!token) return fail(keyring_message(token.error()));
    if (!*token) return fail(std::string(kSignInFirst));
    return std::move(**token);
}

AccessTokenState access_token_state() {
    auto token = vault::platform::get_secret(kTokenReference);
    if (!token) return {AccessTokenState::Kind::Unavailable, token.error().display()};
    if (!*token) return {AccessTokenState::Kind::Missing, {}};
    return {AccessTokenState::Kind::Present, {}};
}

Result<std::optional<std::string>> connect_access_token() {
    if (access_token_state().kind == AccessTokenState::Kind::Missing) return std::nullopt;
    auto token = access_token();
    if (!token) return std::unexpected(std::move(token.error()));
    return std::optional<std::string>(std::move(*token));
}

AccountSession account_session() {
    if (!config()) return AccountSession::NotConfigured;
    return access_token_state().kind == AccessTokenState::Kind::Present ? AccountSession::SignedIn
                                                                        : AccountSession::SignedOut;
}

Result<http::Reply> exchange(const http::Client& client, const http::Request& request) {
    http::LimitedBody body(http::kReplyLimit);
    auto sent = client.send(request, body);
    return http::response_text(sent, body);
}

Result<http::Reply> authorized_request(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body) {
    auto cfg = config();
    if (!cfg) return fail(std::string(kNotConfigured));
    auto token = access_token();
    if (!token) return std::unexpected(std::move(token.error()));
    auto c = client();
    if (!c) return std::unexpected(std::move(c.error()));
    http::Request r;
    r.method = std::string(method);
    r.url = cfg->origin + std::string(path);
    r.bearer = std::move(*token);
    if (body) {
        r.body = body->dump();
        r.headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = exchange(*c, r);
    std::fill(r.bearer->begin(), r.bearer->end(), '\0');
    return reply;
}

Error service_error(std::uint16_t status, std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_object()) {
        auto e = value.find("error");
        if (e != value.end() && e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string() &&
                !utf8::is_blank(m->get_ref<const std::string&>()))
                return Error(m->get<std::string>());
        }
    }
    return Error(fmt::format("commercial service returned HTTP {}", status));
}

std::pair<std::optional<std::string>, std::string> connect_error_parts(std::uint16_t status,
                                                                       std::string_view body) {
    std::optional<std::string> code;
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_discarded()) {
        const auto ptr = nlohmann::json::json_pointer("/error/code");
        if (value.contains(ptr) && value.at(ptr).is_string())
            code = value.at(ptr).get<std::string>();
    }
    return {std::move(code), service_error(status, body).message()};
}

Result<std::string> device_id(sqlite::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO commercial_state (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO NOTHING");
    if (!st) return std::unexpected(std::move(st.error()));
    KLV_TRY(st->bind(1, std::string(kDeviceIdKey)));
    KLV_TRY(st->bind(2, uuid_v4()));
    KLV_TRY(st->bind(3, time::store_now()));
    KLV_TRY(st->run());
    auto stored = database::commercial_value_get(c, kDeviceIdKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return fail("the device identifier could not be stored");
    return std::move(**stored);
}

std::optional<std::string> stored_device_id(sqlite::Connection& c) {
    auto stored = database::commercial_value_get(c, kDeviceIdKey);
    if (!stored || !*stored) return std::nullopt;
    return std::move(**stored);
}

namespace testing {
void set_built_in(std::optional<std::string> origin, std::optional<std::string> key_pem) {
    std::lock_guard lock(g_built_in_mutex);
    g_origin_override = std::move(origin);
    g_key_override = std::move(key_pem);
}
}  // namespace testing

}  // namespace klv::account

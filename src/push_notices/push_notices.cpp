#include "push_notices/push_notices.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/document.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "runbooks/execution/account_call.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/client/sync_client.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/payload.hpp"

namespace klv::push_notices {

namespace {

using nlohmann::json;
using vault_crypto::payload::PayloadContext;

// The first `count` characters of the text.
std::string cut(std::string_view text, std::size_t count) {
    const std::string valid = utf8::to_lossy(text);
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < valid.size(); ++n)
        utf8::next_scalar(valid, i);
    return valid.substr(0, i);
}

PayloadContext context(const std::string& ref_id, const std::string& user_id) {
    return PayloadContext{std::string(kSealKind), ref_id, user_id, user_id};
}

std::expected<bool, std::string> positive_devices_of(const json& reply) {
    if (!reply.is_object() || !reply.contains("devices")) return false;
    const json& d = reply["devices"];
    if (d.is_number_unsigned()) return d.get<std::uint64_t>() > 0;
    if (d.is_number_integer()) return d.get<std::int64_t>() > 0;
    return false;  // 2.0, 2e0 and anything not an integer count as none
}

DomainError push_error(std::string_view message) {
    return DomainError::validation("push", message);
}

constexpr std::string_view kNewerKind = "this notification is for a newer version of Kelvantrim";
constexpr std::string_view kNothingToOpen = "this alert carries nothing to open";
constexpr std::string_view kDoesNotOpen = "this alert could not be opened on this device";

bool is_token(std::string_view token) {
    if (token.size() < 32 || token.size() > 4096) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == ':';
    });
}

std::string text_member(const json& object, std::string_view key) {
    const std::string k(key);
    if (object.is_object() && object.contains(k) && object[k].is_string()) return object[k];
    return "";
}

std::expected<OpenedNotice, DomainError> open_notice(AppState& state, const std::string& id) {
    KLV_TRY(require_unlocked(state));
    const auto canonical = uuid::canonical(id);
    if (!canonical)
        return std::unexpected(DomainError::validation("notice_id", "invalid notice id"));
    // The path carries the canonical form: braces and a URN's colons have no place in a target.
    const json reply =
        KLV_TRY(commands::approvals::call_as("GET", "push", "/v1/push/notices/" + *canonical, {}));
    const json notice = reply.is_object() && reply.contains("notice") ? reply["notice"] : json();
    if (!notice.is_object() || !notice.contains("kind") || !notice["kind"].is_string())
        return std::unexpected(push_error(kNewerKind));
    const std::string kind = notice["kind"];
    const std::string ref_id = text_member(notice, "ref_id");
    const std::string created_at = text_member(notice, "created_at");
    if (kind == "runbook_approval")
        return ApprovalNotice{text_member(notice, "org_id"), ref_id, created_at};
    if (kind != "alert") return std::unexpected(push_error(kNewerKind));
    if (!notice.contains("sealed_payload") || !notice["sealed_payload"].is_string())
        return std::unexpected(push_error(kNothingToOpen));
    auto sealed = sync_client::decode(notice["sealed_payload"].get<std::string>());
    if (!sealed) return std::unexpected(push_error(kNothingToOpen));
    auto key = account_key(state);
    if (!key) return std::unexpected(push_error(key.error().message()));
    auto opened = vault_crypto::payload::open_payload(key->pair, key->pair.public_key,
                                                      context(ref_id, key->user_id), *sealed);
    if (!opened) return std::unexpected(push_error(kDoesNotOpen));
    auto alerts = records::read<SealedAlerts>(
        std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
    if (!alerts) return std::unexpected(push_error(alerts.error().message()));
    return AlertNotice{std::move(*alerts), created_at};
}

}  // namespace

bool is_token_text(std::string_view token) {
    return is_token(token);
}
std::expected<OpenedNotice, DomainError> open(AppState& state, const std::string& id) {
    return open_notice(state, id);
}

Result<AccountKey> account_key(AppState& state) {
    std::optional<account::SyncAccount> account;
    std::optional<sync_store::Binding> binding;
    {
        auto db = state.db.lock();
        account = account::sync_account(*db);
        auto sync = KLV_TRY(sync_store::state(*db));
        binding = sync.binding();
    }
    if (!account || account->user_id.empty()) return std::unexpected(Error(std::string(kSignIn)));
    if (!binding || binding->user_id != account->user_id)
        return std::unexpected(Error(std::string(kTurnOnSync)));
    auto pair = sync_engine::load_account(sync_secrets::OsSecrets(), binding->public_key);
    if (!pair) return std::unexpected(Error(pair.error().text()));
    return AccountKey{account->user_id, std::move(*pair)};
}

SealedAlerts sealed_alerts(std::string_view source,
                           std::span<const operations::alerts::OperatorAlert> alerts) {
    redaction::wait_for_preload();
    SealedAlerts out;
    out.server_name = cut(redaction::redact_now(source), 120);
    for (std::size_t i = 0; i < alerts.size() && i < 10; ++i) {
        const auto& a = alerts[i];
        out.alerts.push_back(AlertLine{cut(a.metric, 64), a.value, a.threshold,
                                       cut(redaction::redact_now(a.message), 200),
                                       cut(a.fired_at, 64)});
    }
    out.total = alerts.size();
    return out;
}

Result<bool> forward_alerts(AppState& state, std::string_view source,
                            std::span<const operations::alerts::OperatorAlert> alerts) {
    auto key = KLV_TRY(account_key(state));
    const std::string ref_id = uuid_v4();
    const std::string plaintext = records::write(sealed_alerts(source, alerts));
    auto sealed = vault_crypto::payload::seal_payload(
        key.pair, key.pair.public_key, context(ref_id, key.user_id),
        vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                               plaintext.size()));
    if (!sealed) return std::unexpected(Error("the alert could not be sealed"));
    auto reply = commands::approvals::call_as(
        "POST", "push", "/v1/push/alerts",
        json{{"ref_id", ref_id}, {"sealed_payload", sync_client::encode(*sealed)}});
    if (!reply) return std::unexpected(Error(reply.error().message()));
    return *positive_devices_of(*reply);
}

}  // namespace klv::push_notices

namespace klv::commands::push_notices {

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "push_device_register",
        [](AppState& state, Arg<"token", std::string> token) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            if (!klv::push_notices::is_token_text(*token))
                return std::unexpected(
                    DomainError::validation("token", "not a push registration token"));
            KLV_TRY(approvals::call_as("PUT", "push", "/v1/push/device",
                                       nlohmann::json{{"token", *token}}));
            return {};
        });
    table.add_blocking("push_notice_open", [](AppState& state, Arg<"notice_id", std::string> id) {
        return klv::push_notices::open(state, *id);
    });
}

}  // namespace klv::commands::push_notices

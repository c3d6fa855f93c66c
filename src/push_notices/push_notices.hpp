#pragma once
// Phone notices: alerts forwarded to the account's phones as one notice sealed to the account's
// own key pair (the one encrypted sync keeps on this device), so that the account service relays
// only ciphertext; and a notice opened again by its id. No operation here is audited.
//
// Module klv_push_notices (src/push_notices/): phone notices: `push_notices::account_key`
// (the database lock only for the account and the sync state, then the key from the keyring,
// checked against the binding), `SealedAlerts` and `AlertLine` (the plaintext, capped and masked:
// `sealed_alerts`), `forward_alerts` (sealed to the account's own key with context "push-alert",
// POST /v1/push/alerts through `call_as`; true only for a positive JSON integer `devices`),
// `OpenedNotice` (tagged by `kind`: `AlertNotice`, `ApprovalNotice`), `is_token_text`, `open` (the
// path carries `uuid::canonical` of the id); `commands::push_notices::register_commands`:
// `push_device_register`, `push_notice_open` (blocking, not audited).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "store/domain_error/domain_error.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::push_notices {

struct AlertLine {
    std::string metric;
    double value = 0;
    double threshold = 0;
    std::string message;
    std::string fired_at;
    bool operator==(const AlertLine&) const = default;
};

struct SealedAlerts {
    std::string server_name;
    std::vector<AlertLine> alerts;
    std::uint64_t total = 0;
    bool operator==(const SealedAlerts&) const = default;
};

struct AlertNotice {
    SealedAlerts alerts;
    std::string created_at;
    bool operator==(const AlertNotice&) const = default;
};
struct ApprovalNotice {
    std::string org_id;
    std::string approval_id;
    std::string created_at;
    bool operator==(const ApprovalNotice&) const = default;
};
using OpenedNotice = std::variant<AlertNotice, ApprovalNotice>;

inline constexpr std::string_view kSignIn = "Sign in to Kelvantrim to use phone notifications.";
inline constexpr std::string_view kTurnOnSync =
    "Turn on encrypted sync on this device to use phone notifications.";
inline constexpr std::string_view kSealKind = "push-alert";

struct AccountKey {
    std::string user_id;
    vault_crypto::keys::AccountKeyPair pair;
};

// The signed-in account's id and key pair. The database lock is held only while the account and
// the sync state are read; the key comes from the keyring after.
Result<AccountKey> account_key(AppState& state);

// The plaintext of a notice: the masked source cut to 120 characters, the first ten alerts (metric
// and time cut to 64, the masked message to 200) and the number of alerts.
SealedAlerts sealed_alerts(std::string_view source,
                           std::span<const operations::alerts::OperatorAlert> alerts);

// Seals the batch and posts it; true when the service says a phone received it.
Result<bool> forward_alerts(AppState& state, std::string_view source,
                            std::span<const operations::alerts::OperatorAlert> alerts);

// A registration token: 32 to 4096 bytes of letters, digits, "-", "_" and ":".
bool is_token_text(std::string_view token);
// The notice of that id (any usual UUID spelling), opened: an alert notice unsealed with the
// account key, an approval notice as its reference. Refusals are validation errors.
std::expected<OpenedNotice, DomainError> open(AppState& state, const std::string& id);

}  // namespace klv::push_notices

namespace klv::commands::push_notices {
// push_device_register and push_notice_open.
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::push_notices

template <>
struct klv::records::Schema<klv::push_notices::AlertLine> {
    using R = klv::push_notices::AlertLine;
    static constexpr std::string_view name = "AlertLine";
    static constexpr auto fields = std::tuple{
        field("metric", &R::metric, kRequired), field("value", &R::value, kRequired | kFloat),
        field("threshold", &R::threshold, kRequired | kFloat),
        field("message", &R::message, kRequired), field("fired_at", &R::fired_at, kRequired)};
};
template <>
struct klv::records::Schema<klv::push_notices::SealedAlerts> {
    using R = klv::push_notices::SealedAlerts;
    static constexpr std::string_view name = "SealedAlerts";
    static constexpr auto fields =
        std::tuple{field("server_name", &R::server_name, kRequired),
                   field("alerts", &R::alerts, kRequired), field("total", &R::total, kRequired)};
};
template <>
struct klv::records::Schema<klv::push_notices::AlertNotice> {
    using R = klv::push_notices::AlertNotice;
    static constexpr std::string_view name = "AlertNotice";
    static constexpr auto fields = std::tuple{field("alerts", &R::alerts, kRequired),
                                              field("created_at", &R::created_at, kRequired)};
};
template <>
struct klv::records::Schema<klv::push_notices::ApprovalNotice> {
    using R = klv::push_notices::ApprovalNotice;
    static constexpr std::string_view name = "ApprovalNotice";
    static constexpr auto fields = std::tuple{field("org_id", &R::org_id, kRequired),
                                              field("approval_id", &R::approval_id, kRequired),
                                              field("created_at", &R::created_at, kRequired)};
};
template <>
struct klv::records::Union<klv::push_notices::OpenedNotice> {
    static constexpr std::string_view name = "OpenedNotice";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {std::string_view("alert"),
                                         std::string_view("runbook_approval")};
};

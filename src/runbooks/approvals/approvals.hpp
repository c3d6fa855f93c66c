#pragma once
// Runbook approvals through the account service, the requester's side: the exact plan of a
// requested run and whether policy wants it approved, the organisation and user every approval
// call names, this device's account key, other people's keys through their pins, and sending a
// request sealed to the chosen approver.
//
// Module klv_approval_commands (src/runbooks/approvals/): runbook approvals through the account
// service, the requester's side (`approvals.hpp`): `commands::approvals::build_plan` (the plan of
// the page's description of a run and whether policy requires its approval), `shared_runbook_ref`,
// `context` (the organisation and signed-in user), `account_key` (this device's account key pair,
// held only inside the command), `trusted_key` (another person's key through
// `team_store::trust_key`), `query_component`, and the command `runbook_approval_request` (the plan
// sealed to the chosen approver, the cache row naming that approver);
// `approval_commands::register_commands`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/document.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "runbooks/substitution.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "team/store/pins.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::commands::approvals {

// The field every approval refusal is reported under.
inline constexpr std::string_view kField = "runbook_approval";
inline constexpr std::string_view kNoOrganization =
    "Runbook approvals need an organization account on this device.";
inline constexpr std::string_view kSyncNeeded =
    "Turn on encrypted sync on this device to send or open runbook approvals.";
inline constexpr std::string_view kNoPublicKey = "this person has not turned on encrypted sync";
inline constexpr std::string_view kKeyChangedCode = "account_key_changed";
inline constexpr std::size_t kMaxTargets = 50;

struct BuiltPlan {
    runbook_approval::ApprovalPlan plan;
    bool required = false;
};

// The plan of the page's description of a run, and whether policy requires its approval. Takes
// the database lock itself after the checks of the arguments; the caller must not hold it.
std::expected<BuiltPlan, DomainError> build_plan(
    AppState& state, std::string_view runbook_id, const std::vector<std::string>& server_ids,
    const klv::runbooks::Values& variables,
    const std::optional<runbook_approval::ApprovalPurpose>& purpose,
    const std::optional<std::string>& runbook_version_id);

// The organisation's reference of a runbook it shares with the user; none for a runbook of this
// device or of another organisation.
std::expected<std::optional<std::string>, DomainError> shared_runbook_ref(
    AppState& state, std::string_view org_id, std::string_view runbook_id);

struct Context {
    account::Organization organization;
    std::string user_id;
};

std::expected<Context, DomainError> context(AppState& state);

// This device's account key pair for the signed-in user; held only by the command that asked.
std::expected<vault_crypto::keys::AccountKeyPair, DomainError> account_key(
    AppState& state, std::string_view user_id);

// The pinned key of another person, pinning it on first sight. The caller holds the lock.
std::expected<team_store::PinnedKey, DomainError> trusted_key(
    sqlite::Connection& c, std::string_view user_id, const std::optional<std::string>& public_key);

// Percent-encodes a query component (RFC 3986 unreserved characters pass unchanged).
std::string query_component(std::string_view value);

struct RequestArgs {
    std::string runbook_id;
    std::vector<std::string> server_ids;
    std::optional<klv::runbooks::Values> variables;
    std::string approver_user_id;
    std::optional<runbook_approval::ApprovalPurpose> purpose;
    std::optional<std::string> runbook_version_id;
};

// Sends the plan sealed to the approver; the service's approval object (null when it sent
// none). Audited once the lock check has passed.
std::expected<nlohmann::json, DomainError> runbook_approval_request(AppState& state,
                                                                    const RequestArgs& args);

// Two ids name one person or approval: compared in canonical form when both read as UUIDs,
// byte for byte otherwise.
bool same_id(std::string_view a, std::string_view b);

struct OpenedApproval {
    nlohmann::json approval;
    runbook_approval::ApprovalPlan plan;
};

// The request names the runbook of its plan (letter case aside) when it names one at all.
std::expected<void, DomainError> check_runbook_ref(const nlohmann::json& approval,
                                                   std::string_view runbook_id);

// The approver's side: the request with the plan sealed to this user, opened and proved to be
// the plan of its hash.
std::expected<OpenedApproval, DomainError> runbook_approval_open(AppState& state,
                                                                 std::string_view approval_id);

// The decision body: the plain decision and hash, and the decision sealed to the requester's
// pinned key. The caller holds the database lock.
std::expected<nlohmann::json, DomainError> decision_body(
    sqlite::Connection& c, const vault_crypto::keys::AccountKeyPair& pair,
    std::string_view own_user_id, const nlohmann::json& approval, std::string_view approval_id,
    bool approve, std::string_view plan_hash);

// Approves or denies; audited once the lock check has passed. Writes nothing to the cache.
std::expected<nlohmann::json, DomainError> runbook_approval_decide(AppState& state,
                                                                   std::string_view approval_id,
                                                                   bool approve,
                                                                   std::string_view plan_hash);

// Fetches the organisation's approvals, verifies the decisions of this user's own requests and
// caches them; the list as the service sent it, but for an "approved" of this user's own that
// this device cannot prove, which reads "unverified" as the gate will treat it.
std::expected<nlohmann::json, DomainError> refresh(AppState& state,
                                                   const account::Organization& org,
                                                   std::string_view user_id);

std::expected<nlohmann::json, DomainError> runbook_approvals_list(AppState& state);

struct ApprovalStatus {
    bool required = false;
    std::string plan_hash;
    runbook_approval::ApprovalPlan plan;
    nlohmann::json approval;  // null when none
    std::optional<std::string> runbook_ref;
};

nlohmann::ordered_json to_json(const ApprovalStatus& status);

struct PlanArgs {
    std::string runbook_id;
    std::vector<std::string> server_ids;
    std::optional<klv::runbooks::Values> variables;
    std::optional<runbook_approval::ApprovalPurpose> purpose;
    std::optional<std::string> runbook_version_id;
};

std::expected<ApprovalStatus, DomainError> runbook_approval_status(AppState& state,
                                                                   const PlanArgs& args);

}  // namespace klv::commands::approvals

namespace klv::approval_commands {

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::approval_commands

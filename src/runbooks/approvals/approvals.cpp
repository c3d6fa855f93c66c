#include "runbooks/approvals/approvals.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/base64.hpp"
#include "base/try.hpp"
#include "policy/effective.hpp"
#include "runbooks/cron/cron.hpp"
#include "runbooks/execution/account_call.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/team_shared.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/payload.hpp"

namespace klv::commands::approvals {

namespace {

using runbook_approval::ApprovalPlan;
using runbook_approval::ApprovalPurpose;

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation(std::string(kField), message));
}

int approval_level(policy::RunbookApproval level) {
    switch (level) {
        case policy::RunbookApproval::off:
            return runbook_approval::kLevelOff;
        case policy::RunbookApproval::production:
            return runbook_approval::kLevelProduction;
        case policy::RunbookApproval::all:
            return runbook_approval::kLevelAll;
    }
    return runbook_approval::kLevelAll;
}

}  // namespace

std::expected<BuiltPlan, DomainError> build_plan(
    AppState& state, std::string_view runbook_id, const std::vector<std::string>& server_ids,
    const klv::runbooks::Values& variables, const std::optional<ApprovalPurpose>& purpose,
    const std::optional<std::string>& runbook_version_id) {
    const bool scheduled = purpose && purpose->kind == ApprovalPurpose::Kind::schedule;
    // Only a schedule may pin a version; an interactive run uses what is saved now.
    if (runbook_version_id && !scheduled)
        return std::unexpected(DomainError::validation(
            "runbook_version_id", "an interactive run uses the runbook as it is now"));
    if (server_ids.empty() || server_ids.size() > kMaxTargets)
        return std::unexpected(
            DomainError::validation("server_ids", "choose 1 to 50 target servers"));

    auto db = state.db.lock();
    const auto policy = policy::current(*db);
    KLV_TRY(policy.require("execution.runbooks"));
    auto preview = KLV_TRY(klv::runbooks::preview_pinned(
        *db, runbook_id, runbook_version_id, std::optional<klv::runbooks::Values>(variables)));
    if (!preview.valid)
        return std::unexpected(DomainError::validation(
            "variables", fmt::format("set every runbook variable: {}",
                                     fmt::join(preview.unresolved_variables, ", "))));
    std::vector<models::Server> servers;
    servers.reserve(server_ids.size());
    for (const auto& id : server_ids) {
        auto server = database::get_server(*db, id);
        if (!server) return std::unexpected(DomainError::internal(server.error()));
        servers.push_back(std::move(*server));
    }
    KLV_TRY(klv::runbooks::require_target_hosts(preview, servers));
    ApprovalPurpose used;
    if (scheduled) {
        if (auto parsed = runbook_schedules::parse_cron(purpose->cron); !parsed)
            return std::unexpected(DomainError::validation("cron", parsed.error()));
        used = ApprovalPurpose::schedule(purpose->cron, purpose->allow_unattended_confirmations,
                                         purpose->allow_production);
    }
    BuiltPlan out{ApprovalPlan::for_purpose(runbook_id, preview, servers, used), false};
    const int level = approval_level(policy.runbook_approval());
    out.required = level == runbook_approval::kLevelOff          ? false
                   : level == runbook_approval::kLevelProduction ? out.plan.targets_production()
                                                                 : true;
    return out;
}

std::expected<std::optional<std::string>, DomainError> shared_runbook_ref(
    AppState& state, std::string_view org_id, std::string_view runbook_id) {
    auto db = state.db.lock();
    if (database::get_runbook(*db, runbook_id)) return std::optional<std::string>{};
    auto shared = team_shared::shared_runbook(*db, runbook_id);
    if (!shared) return std::unexpected(DomainError::internal(shared.error()));
    if (!*shared || (*shared)->org_id != org_id) return std::optional<std::string>{};
    return std::optional<std::string>{(*shared)->runbook.id};
}

std::expected<Context, DomainError> context(AppState& state) {
    // Signed out, the stored document may still name an organisation: say what is missing.
    if (account::account_session() != account::AccountSession::SignedIn)
        return std::unexpected(DomainError::account_required(""));
    auto db = state.db.lock();
    auto organization = account::enforced_organization(*db);
    if (!organization) return refuse(kNoOrganization);
    auto account = account::sync_account(*db);
    if (!account) return std::unexpected(DomainError::account_required(""));
    return Context{std::move(*organization), std::move(account->user_id)};
}

std::expected<vault_crypto::keys::AccountKeyPair, DomainError> account_key(
    AppState& state, std::string_view user_id) {
    std::optional<sync_store::Binding> binding;
    {
        auto db = state.db.lock();
        auto sync = sync_store::state(*db);
        if (!sync) return std::unexpected(DomainError::internal(sync.error()));
        binding = sync->binding();
    }
    if (!binding || binding->user_id != user_id) return refuse(kSyncNeeded);
    const sync_secrets::OsSecrets secrets;
    auto pair = sync_engine::load_account(secrets, binding->public_key);
    if (!pair) return refuse(pair.error().text());
    return std::move(*pair);
}

std::expected<team_store::PinnedKey, DomainError> trusted_key(
    sqlite::Connection& c, std::string_view user_id, const std::optional<std::string>& public_key) {
    if (!public_key) return refuse(kNoPublicKey);
    auto key = team_store::trust_key(c, user_id, *public_key);
    if (key) return *key;
    if (key.error().kind() == team_store::PinError::Kind::Changed)
        return std::unexpected(DomainError::sync(
            "validation.invalid_value", key.error().display(), false,
            {{"code", std::string(kKeyChangedCode)}, {"field", std::string(kField)}}));
    return refuse(key.error().display());
}

std::string query_component(std::string_view value) {
    std::string out;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(ch);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<nlohmann::json, DomainError> send_request(AppState& state, const RequestArgs& args) {
    const auto built = KLV_TRY(build_plan(state, args.runbook_id, args.server_ids,
                                          args.variables.value_or(klv::runbooks::Values{}),
                                          args.purpose, args.runbook_version_id));
    const auto ctx = KLV_TRY(context(state));
    // Compared byte for byte, as the gate compares who decided.
    if (args.approver_user_id == ctx.user_id)
        return refuse("someone else must approve your runbook");
    const std::optional<std::string> team_id =
        ctx.organization.team ? std::optional<std::string>(ctx.organization.team->id)
                              : std::nullopt;
    const auto runbook_ref =
        KLV_TRY(shared_runbook_ref(state, ctx.organization.id, args.runbook_id));

    std::vector<std::string> query;
    if (team_id) query.push_back("team=" + query_component(*team_id));
    if (runbook_ref) query.push_back("runbook=" + query_component(*runbook_ref));
    const std::string base =
        "/v1/orgs/" + query_component(ctx.organization.id) + "/runbook-approvals";
    std::string approvers_path = base + "/approvers";
    if (!query.empty()) approvers_path += fmt::format("?{}", fmt::join(query, "&"));
    const auto listed = KLV_TRY(call_as("GET", kField, approvers_path, std::nullopt));

    const nlohmann::json* entry = nullptr;
    if (listed.is_object() && listed.contains("approvers") && listed["approvers"].is_array()) {
        for (const auto& candidate : listed["approvers"]) {
            if (string_member(candidate, "user_id") == args.approver_user_id) {
                entry = &candidate;
                break;
            }
        }
    }
    if (!entry) return refuse("that person cannot approve runbooks for you");

    team_store::PinnedKey approver_key{};
    {
        auto db = state.db.lock();
        approver_key =
            KLV_TRY(trusted_key(*db, args.approver_user_id, string_member(*entry, "public_key")));
    }
    const auto pair = KLV_TRY(account_key(state, ctx.user_id));

    const std::string bytes = built.plan.to_bytes();
    const std::string hash = built.plan.hash();
    const vault_crypto::payload::PayloadContext payload_context{"runbook-approval", hash,
                                                                args.approver_user_id, ctx.user_id};
    auto sealed = vault_crypto::payload::seal_payload(
        pair, vault_crypto::KeyView(approver_key), payload_context,
        vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!sealed) return refuse("the plan is too large to send for approval");

    nlohmann::json body = nlohmann::json::object();
    body["plan_hash"] = hash;
    body["runbook_name"] = built.plan.runbook_name;
    body["runbook_ref"] = runbook_ref ? nlohmann::json(*runbook_ref) : nlohmann::json(nullptr);
    body["sealed_payloads"] = {
        {args.approver_user_id, base64::encode(sealed->data(), sealed->size(), true)}};
    body["team_id"] = team_id ? nlohmann::json(*team_id) : nlohmann::json(nullptr);
    const auto reply = KLV_TRY(call_as("POST", kField, base, body));

    nlohmann::json approval = nullptr;
    if (reply.is_object() && reply.contains("approval")) approval = reply["approval"];
    if (auto row = cached(approval, false)) {
        // The person chosen here is the only one whose decision this device will accept.
        row->approver_user_id = args.approver_user_id;
        auto db = state.db.lock();
        if (auto stored = runbook_approval::remember(*db, *row); !stored)
            return std::unexpected(DomainError::internal(stored.error()));
    }
    return approval;
}

}  // namespace

std::expected<nlohmann::json, DomainError> runbook_approval_request(AppState& state,
                                                                    const RequestArgs& args) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookApprovalRequest)
                     .with_target(args.runbook_id);
    return audit_log::observe(std::move(event), send_request(state, args));
}

}  // namespace klv::commands::approvals

namespace klv::approval_commands {

namespace {

using dispatch::Arg;

std::expected<std::optional<runbook_approval::ApprovalPurpose>, DomainError> purpose_of(
    const std::optional<nlohmann::json>& value) {
    if (!value || value->is_null()) return std::nullopt;
    auto read = runbook_approval::read_purpose(*value);
    if (!read) return std::unexpected(DomainError::validation("purpose", read.error().message()));
    return *read;
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("runbook_approval_request",
                       [](AppState& state, Arg<"runbook_id", std::string> runbook_id,
                          Arg<"server_ids", std::vector<std::string>> server_ids,
                          Arg<"variables", std::optional<klv::runbooks::Values>> variables,
                          Arg<"approver_user_id", std::string> approver_user_id,
                          Arg<"purpose", std::optional<nlohmann::json>> purpose,
                          Arg<"runbook_version_id", std::optional<std::string>> runbook_version_id)
                           -> std::expected<nlohmann::json, DomainError> {
                           commands::approvals::RequestArgs args{*runbook_id,  *server_ids,
                                                                 *variables,   *approver_user_id,
                                                                 std::nullopt, *runbook_version_id};
                           args.purpose = KLV_TRY(purpose_of(*purpose));
                           return commands::approvals::runbook_approval_request(state, args);
                       });
    table.add_blocking(
        "runbook_approval_open",
        [](AppState& state, Arg<"approval_id", std::string> approval_id)
            -> std::expected<nlohmann::ordered_json, DomainError> {
            auto opened = KLV_TRY(commands::approvals::runbook_approval_open(state, *approval_id));
            nlohmann::ordered_json j;
            j["approval"] = nlohmann::ordered_json::parse(opened.approval.dump());
            j["plan"] = nlohmann::ordered_json::parse(opened.plan.to_bytes());
            return j;
        });
    table.add_blocking("runbook_approval_decide",
                       [](AppState& state, Arg<"approval_id", std::string> approval_id,
                          Arg<"approve", bool> approve, Arg<"plan_hash", std::string> plan_hash) {
                           return commands::approvals::runbook_approval_decide(
                               state, *approval_id, *approve, *plan_hash);
                       });
    // The page splits the list into others' requests and its own, so it is told whose it is.
    table.add_blocking(
        "runbook_approvals_list",
        [](AppState& state) -> std::expected<nlohmann::ordered_json, DomainError> {
            KLV_TRY(require_unlocked(state));
            const auto ctx = KLV_TRY(commands::approvals::context(state));
            auto list = KLV_TRY(commands::approvals::refresh(state, ctx.organization, ctx.user_id));
            nlohmann::ordered_json j;
            j["approvals"] = nlohmann::ordered_json::parse(list.dump());
            j["user_id"] = ctx.user_id;
            return j;
        });
    table.add_blocking(
        "runbook_approval_status",
        [](AppState& state, Arg<"runbook_id", std::string> runbook_id,
           Arg<"server_ids", std::vector<std::string>> server_ids,
           Arg<"variables", std::optional<klv::runbooks::Values>> variables,
           Arg<"purpose", std::optional<nlohmann::json>> purpose,
           Arg<"runbook_version_id", std::optional<std::string>> runbook_version_id)
            -> std::expected<nlohmann::ordered_json, DomainError> {
            commands::approvals::PlanArgs args{*runbook_id, *server_ids, *variables, std::nullopt,
                                               *runbook_version_id};
            args.purpose = KLV_TRY(purpose_of(*purpose));
            return to_json(KLV_TRY(commands::approvals::runbook_approval_status(state, args)));
        });
}

}  // namespace klv::approval_commands

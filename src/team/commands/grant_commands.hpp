#pragma once
// The grant commands of the Organization screen: saving a grant, which writes its vault items,
// registers it with the account service and provisions it at once where it can.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "team/access/grants.hpp"
#include "team/access/pass.hpp"
#include "team/commands/access.hpp"
#include "team/server_access/grants.hpp"

namespace klv::commands::access {

struct GrantSaveResult {
    server_access::GrantView grant;
    std::optional<team_access::WorkOutcome> work;
    bool operator==(const GrantSaveResult&) const = default;
};

// What a carried-out revocation does to an account a grant created.
enum class RevokeChoice { lock, delete_ };

struct RevokeResult {
    nlohmann::json response;  // the service's reply as it came
    std::vector<team_access::WorkOutcome> work;
    bool operator==(const RevokeResult&) const = default;
};

inline constexpr std::string_view kGrantMalformed = "the grant came back malformed";

// A new grant (never an update): one access.grant_save entry, the work outcome when the member's
// key is announced and the grant does not wait for a request. A work pass that fails after the
// grant was registered adds a failed entry to the successful one.
std::expected<GrantSaveResult, DomainError> access_grant_save(
    AppState& state, const team_access::GrantInput& input, const team_access::ScriptRunner& runner);

// The admin work pass (all pending work, or one grant), then one team sync pass that uploads what
// it wrote; a failing sync loses the outcomes.
std::expected<std::vector<team_access::WorkOutcome>, DomainError> work_and_sync(
    AppState& state, const TeamContext& ctx, const team_access::ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships,
    const std::optional<std::string>& grant_id);
// The pending work of every administered organisation, or of the one grant, now.
std::expected<std::vector<team_access::WorkOutcome>, DomainError> access_work_run(
    AppState& state, const std::optional<std::string>& grant_id,
    const team_access::ScriptRunner& runner);

// Sends the revocation request, then the work-and-sync step over every membership.
std::expected<RevokeResult, DomainError> revoke_then_work(
    AppState& state, const TeamContext& ctx, const team_access::ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships, std::string_view method,
    const std::string& path, const std::optional<nlohmann::json>& body);
std::expected<RevokeResult, DomainError> access_grant_revoke(
    AppState& state, std::string_view org_id, std::string_view grant_id, std::uint64_t version,
    RevokeChoice mode, bool archive_home, const team_access::ScriptRunner& runner);
std::expected<RevokeResult, DomainError> access_revoke_all(AppState& state, std::string_view org_id,
                                                           const team_access::ScriptRunner& runner);
std::expected<RevokeResult, DomainError> access_member_remove(
    AppState& state, std::string_view org_id, std::string_view user_id, RevokeChoice mode,
    const team_access::ScriptRunner& runner);

void register_grant_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::access

template <>
struct klv::records::Schema<klv::commands::access::GrantSaveResult> {
    using R = klv::commands::access::GrantSaveResult;
    static constexpr std::string_view name = "GrantSaveResult";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("grant", &R::grant, kRequired), field("work", &R::work)};
};

template <>
struct klv::records::Enum<klv::commands::access::RevokeChoice> {
    using E = klv::commands::access::RevokeChoice;
    static constexpr std::string_view name = "RevokeChoice";
    static constexpr std::array values = {std::pair{E::lock, std::string_view("lock")},
                                          std::pair{E::delete_, std::string_view("delete")}};
};

template <>
struct klv::records::Schema<klv::commands::access::RevokeResult> {
    using R = klv::commands::access::RevokeResult;
    static constexpr std::string_view name = "RevokeResult";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("response", &R::response, kRequired), field("work", &R::work, kRequired)};
};

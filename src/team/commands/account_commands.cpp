#include "team/commands/account_commands.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/try.hpp"
#include "policy/effective.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "team/access/runner.hpp"
#include "team/commands/access.hpp"
#include "team/commands/inventory_commands.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/report.hpp"
#include "team/server_access/script.hpp"
#include "team/server_access/server_access.hpp"
#include "team/store/team_store.hpp"
#include "team/sync/items.hpp"

namespace klv::server_access {

namespace {

// An unsigned 32-bit decimal with at most one leading '+'; none for anything else.
std::optional<std::uint32_t> read_uid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<ServerAccount> accounts_of(
    const std::vector<std::map<std::string, std::string>>& rows) {
    std::vector<ServerAccount> out;
    for (const auto& row : rows) {
        if (out.size() == kMaxAccounts) break;
        const auto name = row.find("account");
        if (name == row.end() || !validate_username(name->second)) continue;
        const auto uid_text = row.find("uid");
        if (uid_text == row.end()) continue;
        const auto uid = read_uid(uid_text->second);
        if (!uid) continue;
        // System accounts and nobody are never a grant's account.
        if (name->second != "root" && (*uid < 1000 || *uid == 65534)) continue;
        out.push_back({name->second, *uid});
    }
    return out;
}

}  // namespace klv::server_access

namespace klv::commands::access {

std::expected<std::vector<server_access::ServerAccount>, DomainError> access_server_accounts(
    AppState& state, std::string_view server_id, const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    auto server = [&]() -> std::expected<models::Server, DomainError> {
        auto db = state.db.lock();
        auto managed = team_store::managed_by(*db, server_id);
        if (!managed) return std::unexpected(DomainError::internal(managed.error()));
        if (*managed)
            return std::unexpected(
                DomainError::validation(std::string(kField), std::string(kOwnServersOnly)));
        auto loaded = database::get_server(*db, server_id);
        if (!loaded) return std::unexpected(DomainError::internal(loaded.error()));
        KLV_TRY(policy::require_server_access(*db, *loaded, {"protocols.ssh"}));
        return std::move(*loaded);
    }();
    if (!server) return std::unexpected(std::move(server.error()));
    if (!server->route.empty())
        return std::unexpected(
            DomainError::validation(std::string(kField), std::string(kJumpHost)));
    auto output = runner.run(*server, server_access::wrap({"accounts"}, false));
    if (!output) return std::unexpected(DomainError::remote(output.error().display()));
    auto outcome = server_access::classify(*output);
    if (const auto* failed = std::get_if<server_access::ScriptError>(&outcome))
        // The detail is the server's own text; only the code reaches the page.
        return std::unexpected(DomainError::sync(
            "remote.operation_failed", fmt::format("Listing accounts failed ({}).", failed->code),
            true, {{"code", failed->code}}));
    return server_access::accounts_of(std::get<server_access::ScriptReport>(outcome).records);
}

std::expected<std::map<std::string, std::string>, DomainError> access_grant_accounts(
    AppState& state, std::string_view org_id) {
    KLV_TRY(require_unlocked(state));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    auto db = state.db.lock();
    const auto vault = KLV_TRY(inventory_vault(*db, org));
    std::map<std::string, std::string> out;
    if (!vault) return out;
    auto items = team_sync::live_items(*db, *vault, team_items::TeamItemKind::AccessGrant);
    if (!items) return std::unexpected(DomainError::internal(items.error()));
    for (const auto& [id, item] : *items)
        if (const auto* grant = item.get<team_items::AccessGrantData>())
            out[grant->grant_id] = grant->linux_username;
    return out;
}

void register_account_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "access_server_accounts", [](AppState& state, Arg<"server_id", std::string> server_id) {
            return access_server_accounts(state, *server_id, team_access::SshRunner{});
        });
    table.add("access_grant_accounts", [](AppState& state, Arg<"org_id", std::string> org_id) {
        return access_grant_accounts(state, *org_id);
    });
}

}  // namespace klv::commands::access

#pragma once
// The Linux accounts grants use: those on one of the user's own servers, listed over SSH by the
// access script so that an existing account can be chosen; and the user name each grant of an
// organisation uses, as this device's copy of the inventory vault records it. Neither changes
// anything nor checks a role.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "team/access/pass.hpp"

namespace klv::server_access {

struct ServerAccount {
    std::string name;
    std::uint32_t uid = 0;
    bool operator==(const ServerAccount&) const = default;
};

inline constexpr std::size_t kMaxAccounts = 500;

// The accounts of the script's report a grant may use: a valid user name with a decimal uid (one
// leading '+' allowed) that is root's or at least 1000 and not 65534; the first 500 in order.
std::vector<ServerAccount> accounts_of(const std::vector<std::map<std::string, std::string>>& rows);

}  // namespace klv::server_access

namespace klv::commands::access {

inline constexpr std::string_view kOwnServersOnly = "Use one of your own servers.";

std::expected<std::vector<server_access::ServerAccount>, DomainError> access_server_accounts(
    AppState& state, std::string_view server_id, const team_access::ScriptRunner& runner);
// Grant id to Linux user name, from this device's inventory vault of the organisation ({} when it
// holds none); a later item of the same grant wins.
std::expected<std::map<std::string, std::string>, DomainError> access_grant_accounts(
    AppState& state, std::string_view org_id);

void register_account_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::access

template <>
struct klv::records::Schema<klv::server_access::ServerAccount> {
    using R = klv::server_access::ServerAccount;
    static constexpr std::string_view name = "ServerAccount";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired), field("uid", &R::uid, kRequired)};
};

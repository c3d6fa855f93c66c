#pragma once
// The member's granted servers as ordinary local server rows: one row per live grant item of the
// member's access vaults (its id the grant id, marked with org_grant_id and org_id so that edits
// are refused and personal sync leaves it out), the organisation's shared host keys trusted for
// it, and the rows whose grant ended deleted with their tunnels reported. The caller holds the
// database lock for the whole run.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_access {

struct MaterializeResult {
    std::vector<std::string> removed;  // local server ids
    std::vector<std::string> tunnels;  // the caller stops them
    std::uint64_t managed = 0;
    // A granted row was written (new or changed): the caller's change flag.
    bool wrote = false;
    bool operator==(const MaterializeResult&) const = default;
};

// Called once for every granted server: its host, port and the organisation's host keys.
using HostKeyTrust = std::function<void(std::string_view host, std::uint16_t port,
                                        const std::vector<std::string>& host_keys)>;

inline constexpr std::string_view kDefaultOrgGroup = "Organization";

Result<MaterializeResult> materialize(sqlite::Connection& c, std::string_view member_id,
                                      const std::map<std::string, std::string>& org_names,
                                      const HostKeyTrust& trust_host_keys);

// This device's stored ssh_options_json of a row: none for no row or a null column.
Result<std::optional<std::string>> shared_ssh_options(sqlite::Connection& c,
                                                      std::string_view server_id);

// Trusts the shared keys for the address when the store holds nothing for it and the user did
// not remove it; failures are start-up log warnings, never errors.
void trust_shared_host_keys(std::string_view host, std::uint16_t port,
                            const std::vector<std::string>& host_keys);

}  // namespace klv::team_access

#pragma once
// Organisation access levels on shared runbooks and snippets, and the pure rule that turns the
// signed resource-access claim and this device's role in the shared vault into a set of them.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "team/server_access/server_access.hpp"

namespace klv::resource_access {

// In the order of sets and lists.
enum class Access { view, use, edit, approve, manage };

// The level of a name, exact and case-sensitive; none for any other text.
std::optional<Access> parse(std::string_view name);

using AccessSet = std::set<Access>;

std::string_view name_of(Access level);
// The names of the levels of a set, in level order.
std::vector<std::string> names(const AccessSet& levels);
// The set a grant of one level adds.
AccessSet implied(Access level);

// The user's levels on an organisation's shared vault, or on one runbook in it. An entry for the
// organisation in the claim decides alone; without one the role decides: a "writer" has every
// level, anyone else view and use.
AccessSet effective(const std::optional<ResourceAccessClaim>& claim, std::string_view org_id,
                    const std::optional<std::string>& resource_id, std::string_view role);

}  // namespace klv::resource_access

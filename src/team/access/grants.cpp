#include "team/access/grants.hpp"

#include <algorithm>

#include "base/uuid.hpp"

namespace klv::team_access {

using server_access::AccountMode;
using server_access::LinuxLevel;

std::optional<std::string> validate_grant_input(const GrantInput& input) {
    for (const auto& [key, value] :
         {std::pair{"org_id", &input.org_id}, std::pair{"user_id", &input.user_id},
          std::pair{"server_ref", &input.server_ref}})
        if (!uuid::canonical(*value)) return std::string(key) + " must be a UUID";
    if (auto name = server_access::validate_username(input.linux_username); !name)
        return name.error().message();
    const bool is_root = input.linux_username == "root";
    const bool fits = input.account_mode == AccountMode::root
                          ? input.linux_level == LinuxLevel::root && is_root
                          : input.linux_level != LinuxLevel::root && !is_root;
    if (!fits) return std::string(kAccountMismatch);
    if (input.jit && input.account_mode == AccountMode::created)
        return std::string(kJitNeedsExisting);
    const auto& catalog = server_access::CATALOG();
    for (std::size_t i = 0; i < input.capabilities.size(); ++i) {
        const auto& name = input.capabilities[i];
        if (!catalog.has_capability(name) ||
            std::find(input.capabilities.begin(), input.capabilities.begin() + i, name) !=
                input.capabilities.begin() + i)
            return std::string(kCapabilitiesInvalid);
    }
    return std::nullopt;
}

bool needs_verified_key(const GrantInput& input) {
    return !(input.linux_level == LinuxLevel::user && input.account_mode == AccountMode::created);
}

}  // namespace klv::team_access

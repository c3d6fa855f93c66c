#include "team/sync/permissions.hpp"

#include "account/document.hpp"
#include "team/store/vaults.hpp"

namespace klv::resource_access {

Result<AccessSet> permissions(sqlite::Connection& c, std::string_view org_id,
                              const std::optional<std::string>& resource_id) {
    auto shared = team_store::vault_for(c, org_id, "shared", std::nullopt);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (!*shared) return AccessSet{};
    const auto claim = account::verified_resource_access(c);
    return effective(claim, org_id, resource_id, (*shared)->role);
}

std::expected<void, DomainError> require(sqlite::Connection& c, std::string_view org_id,
                                         const std::optional<std::string>& resource_id,
                                         Access needed) {
    auto held = permissions(c, org_id, resource_id);
    if (!held) return std::unexpected(DomainError::internal(held.error()));
    if (held->contains(needed)) return {};
    const bool edit = needed == Access::edit;
    const std::string message = std::string("Your organization does not let you ") +
                                (edit ? "change it" : "run or copy it") +
                                ". Ask an organization admin, or whoever manages it, for access.";
    return std::unexpected(DomainError::policy(edit ? "resource.edit" : "resource.use", message));
}

Result<bool> may_write(sqlite::Connection& c, std::string_view vault_id,
                       const std::optional<std::string>& resource_id) {
    auto v = team_store::vault(c, vault_id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return false;
    if ((*v)->role == "writer") return true;
    if ((*v)->purpose != "shared") return false;
    auto held = permissions(c, (*v)->org_id, resource_id);
    if (!held) return std::unexpected(std::move(held.error()));
    return held->contains(Access::edit);
}

}  // namespace klv::resource_access

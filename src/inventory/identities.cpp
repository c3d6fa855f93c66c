#include "inventory/identities.hpp"

#include <algorithm>

#include "base/try.hpp"

namespace klv::identities {

Status set_links(database::Connection& c, std::string_view server_id,
                 const ServerLinksInput& links) {
    if (links.identity_id) {
        auto q = KLV_TRY(database::Query::prepare(
            c, "SELECT EXISTS(SELECT 1 FROM identities WHERE id = ?1) AS found"));
        KLV_TRY(q.bind(1, *links.identity_id));
        auto row = KLV_TRY(q.step());
        auto found = KLV_TRY(row ? q.row().integer("found") : Result<std::int64_t>(0));
        if (found == 0) return fail("the identity no longer exists");
    }
    std::vector<std::string> names;
    for (const auto& name : links.overrides)
        if (std::find(kOverridableFields.begin(), kOverridableFields.end(), name) !=
            kOverridableFields.end())
            names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::optional<std::string> overrides;
    if (!names.empty()) overrides = records::write(names);

    auto q = KLV_TRY(database::Query::prepare(
        c, "UPDATE servers SET identity_id = ?2, overrides_json = ?3 WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    KLV_TRY(q.bind(2, links.identity_id));
    KLV_TRY(q.bind(3, overrides));
    auto changed = KLV_TRY(q.run());
    (void)changed;
    return {};
}

}  // namespace klv::identities

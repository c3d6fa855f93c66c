#include "inventory/identities.hpp"

#include <algorithm>

#include "store/rows/try.hpp"

namespace klv::identities {

Status set_links(database::Connection& c, std::string_view server_id,
                 const ServerLinksInput& links) {
    if (links.identity_id) {
        ROWS_TRY(q, database::Query::prepare(
                        c, "SELECT EXISTS(SELECT 1 FROM identities WHERE id = ?1) AS found"));
        ROWS_CHECK(q.bind(1, *links.identity_id));
        ROWS_TRY(row, q.step());
        ROWS_TRY(found, row ? q.row().integer("found") : Result<std::int64_t>(0));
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

    ROWS_TRY(q, database::Query::prepare(
                    c, "UPDATE servers SET identity_id = ?2, overrides_json = ?3 WHERE id = ?1"));
    ROWS_CHECK(q.bind(1, server_id));
    ROWS_CHECK(q.bind(2, links.identity_id));
    ROWS_CHECK(q.bind(3, overrides));
    ROWS_TRY(changed, q.run());
    (void)changed;
    return {};
}

}  // namespace klv::identities

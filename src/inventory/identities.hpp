#pragma once
// A server's link to a reusable identity and the fields it keeps as its own, as a save sends
// them and as they are stored in the servers columns identity_id and overrides_json.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/rows/query.hpp"

namespace klv::identities {

// The fields a server may keep as its own instead of taking them from an identity or its group.
inline constexpr std::array<std::string_view, 5> kOverridableFields = {
    "environment", "identity", "port", "ssh_options", "username"};

struct ServerLinksInput {
    std::optional<std::string> identity_id;
    std::vector<std::string> overrides;

    bool operator==(const ServerLinksInput&) const = default;
};

// Sets the server's identity (NULL without one) and its override list (the known names, sorted,
// as a JSON array; NULL when none remain). A linked identity must exist.
Status set_links(database::Connection& c, std::string_view server_id,
                 const ServerLinksInput& links);

}  // namespace klv::identities

template <>
struct klv::records::Schema<klv::identities::ServerLinksInput> {
    using R = klv::identities::ServerLinksInput;
    static constexpr std::string_view name = "ServerLinksInput";
    static constexpr auto fields =
        std::tuple{field("identity_id", &R::identity_id), field("overrides", &R::overrides)};
};

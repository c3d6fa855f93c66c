#pragma once
// This device's own member SSH key for each organisation's server access. The caller holds the
// connection's lock.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

struct OrgMemberKey {
    std::string org_id;
    std::string key_item_id;
    std::string key_path;
    std::string public_key;
    std::string fingerprint;
    std::optional<std::string> published_fingerprint;  // none until published
    bool operator==(const OrgMemberKey&) const = default;
};

Result<std::optional<OrgMemberKey>> member_key(sqlite::Connection& c, std::string_view org_id);
// Inserts the organisation's key, or replaces every column of its row but the first creation time.
Status save_member_key(sqlite::Connection& c, const OrgMemberKey& key);

}  // namespace klv::team_store

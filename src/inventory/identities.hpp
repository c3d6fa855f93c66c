#pragma once
// Reusable identities (one login that many servers share) and a server's link to one: the rows
// of the identities table, and the servers columns identity_id and overrides_json, which say
// which identity a server uses and which fields it keeps as its own instead of taking them from
// the identity or its folder. An identity's password lives only in the OS keyring, under
// "identity::" + its id.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/database.hpp"

namespace klv::identities {

// The fields a server may keep as its own instead of taking them from an identity or its group,
// in byte order (the order they are written in).
inline constexpr std::array<std::string_view, 5> kOverridableFields = {
    "environment", "identity", "port", "ssh_options", "username"};

bool is_overridable(std::string_view name);

// The keyring reference of an identity's password.
std::string secret_ref(std::string_view identity_id);

struct Identity {
    std::string id;
    std::string name;
    std::string username;
    std::string auth_type;  // "password" or "key"
    std::optional<std::string> private_key_path;
    std::string created_at;
    std::string updated_at;
    std::int64_t server_count = 0;

    bool operator==(const Identity&) const = default;
};

// The editable form of an identity. `secret` is the password typed in the editor; it is never
// stored in the row.
struct IdentityInput {
    std::optional<std::string> id;
    std::string name;
    std::string username;
    std::string auth_type;
    std::optional<std::string> private_key_path;
    std::optional<std::string> secret;

    bool operator==(const IdentityInput&) const = default;

    // The texts the row stores (name, user name, key path) joined with "\n": a password found in
    // them was pasted into the wrong field.
    static std::string persistent_text(const IdentityInput& input);
};

// A server's identity link as stored: both parts may be absent (no identity, no own fields).
struct ServerLinks {
    std::optional<std::string> identity_id;
    std::vector<std::string> overrides;  // names of kOverridableFields, sorted, no repeats

    bool operator==(const ServerLinks&) const = default;
};

// The links as a save sends them; unknown override names are dropped on the way in.
struct ServerLinksInput {
    std::optional<std::string> identity_id;
    std::vector<std::string> overrides;

    bool operator==(const ServerLinksInput&) const = default;

    ServerLinks links() const;
};

// The known names of `names`, sorted by byte order, without repeats.
std::vector<std::string> known_overrides(const std::vector<std::string>& names);

// The first failing rule as (field, message), or nothing.
std::optional<std::pair<std::string, std::string>> validate(const IdentityInput& input);

// The identity with its server count, or nothing when no row has the id.
Result<std::optional<Identity>> get(database::Connection& c, std::string_view id);
// Every identity, by name without regard to case, then id.
Result<std::vector<Identity>> list(database::Connection& c);
// Inserts the row or updates its fields (not the secret); the updated_at text it wrote.
Result<std::string> upsert(database::Connection& c, std::string_view id,
                           const IdentityInput& input);
// Unlinks the identity from servers and folder defaults, then deletes its row. The ids of the
// servers that used it, in name order.
Result<std::vector<std::string>> delete_rows(database::Connection& c, std::string_view id);

// The server's links; a missing server, unreadable JSON and unknown names read as empty.
Result<ServerLinks> links(database::Connection& c, std::string_view server_id);
// The links of every server that has an identity or an own-field list.
Result<std::map<std::string, ServerLinks>> all_links(database::Connection& c);

// Sets the server's identity (NULL without one) and its override list (the known names, sorted,
// as a JSON array; NULL when none remain). A linked identity must exist.
Status set_links(database::Connection& c, std::string_view server_id, const ServerLinks& links);
Status set_links(database::Connection& c, std::string_view server_id,
                 const ServerLinksInput& links);

// "identity::" + id of every identity; the caller holds the database lock.
Result<std::vector<std::string>> secret_refs(database::Connection& c);

}  // namespace klv::identities

template <>
struct klv::records::Schema<klv::identities::ServerLinksInput> {
    using R = klv::identities::ServerLinksInput;
    static constexpr std::string_view name = "ServerLinksInput";
    static constexpr auto fields =
        std::tuple{field("identity_id", &R::identity_id), field("overrides", &R::overrides)};
};

template <>
struct klv::records::Schema<klv::identities::ServerLinks> {
    using R = klv::identities::ServerLinks;
    static constexpr std::string_view name = "ServerLinks";
    static constexpr auto fields =
        std::tuple{field("identity_id", &R::identity_id), field("overrides", &R::overrides)};
};

template <>
struct klv::records::Schema<klv::identities::Identity> {
    using R = klv::identities::Identity;
    static constexpr std::string_view name = "Identity";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("name", &R::name, kRequired),
                                              field("username", &R::username, kRequired),
                                              field("auth_type", &R::auth_type, kRequired),
                                              field("private_key_path", &R::private_key_path),
                                              field("created_at", &R::created_at),
                                              field("updated_at", &R::updated_at),
                                              field("server_count", &R::server_count)};
};

template <>
struct klv::records::Schema<klv::identities::IdentityInput> {
    using R = klv::identities::IdentityInput;
    static constexpr std::string_view name = "IdentityInput";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("name", &R::name, kRequired),
                                              field("username", &R::username, kRequired),
                                              field("auth_type", &R::auth_type, kRequired),
                                              field("private_key_path", &R::private_key_path),
                                              field("secret", &R::secret, kNeverWritten)};
};

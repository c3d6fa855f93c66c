#pragma once
// Folder defaults. A server's folder is its group_name, a "/"-separated path; any folder can give
// defaults for five server fields (login name, port, identity, environment, SSH options). A
// server takes the defaults of every folder on its path for each field it does not keep as its
// own (its override list); the deepest folder wins, field by field. Nothing here checks policy,
// locks the database or writes audit events: the callers do, on their own connection or
// transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "inventory/identities.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "models/ssh_options.hpp"
#include "store/database.hpp"

namespace klv::group_defaults {

struct GroupDefaults {
    std::string group_name;
    std::optional<std::string> username;
    std::optional<std::uint16_t> port;
    std::optional<std::string> identity_id;
    std::optional<std::string> environment;
    std::optional<models::SshOptions> ssh_options;
    std::string updated_at;  // empty when the JSON input had none

    bool operator==(const GroupDefaults&) const = default;

    // The record in normal form: path normalised, names trimmed (empty ones absent), an empty
    // identity id absent, the options' startup command trimmed and their external password
    // removed (a password reference always belongs to a single server).
    GroupDefaults normalized() &&;
    // Whether the record gives a value for the field of this override name.
    bool defines(std::string_view override_name) const;
};

// The path split at "/", each piece trimmed of white space, empty pieces dropped, joined by "/".
std::string normalize_path(std::string_view path);
// "a group is required" for an empty path, "the group name must be a single line" for one with a
// control character.
std::optional<std::string> validate_path(std::string_view path);
// Whether `path` equals `folder` or lies below it (exact, case-sensitive).
bool is_within(std::string_view path, std::string_view folder);
// The first failing rule as (field, message), or nothing.
std::optional<std::pair<std::string, std::string>> validate(const GroupDefaults& record);

// One row of group_defaults (a query positioned on it) as a record; corrupt options read as
// absent.
Result<GroupDefaults> row_to_defaults(const sqlite::Row& row);
// Every record, by path without regard to case.
Result<std::vector<GroupDefaults>> list(database::Connection& c);
// Upserts the folder's row; a record that defines nothing deletes it instead. Neither
// normalises nor validates.
Status save(database::Connection& c, const GroupDefaults& record);
// Deletes the row of exactly this path.
Status remove(database::Connection& c, std::string_view path);
// The effective defaults of a path (deepest folder wins, field by field), or nothing when no
// folder on it has a row. An absent or blank path gives nothing without touching the database.
Result<std::optional<GroupDefaults>> for_group(database::Connection& c,
                                               const std::optional<std::string>& path);

// Fills the server's fields from the defaults where the override list allows; the identity id
// the server then uses.
std::optional<std::string> apply(models::ServerInput& input, const identities::ServerLinks& links,
                                 const std::optional<GroupDefaults>& defaults);
// The fields the server must keep as its own so that its current values survive the defaults,
// sorted by byte order.
std::vector<std::string> implied_overrides(const models::ServerInput& input,
                                           const std::optional<std::string>& identity_id,
                                           const GroupDefaults& defaults);
// Whether this login is exactly what the identity gives.
bool matches_identity(std::string_view username, std::string_view auth_type,
                      const std::optional<std::string>& private_key_path,
                      const identities::Identity& identity);

// Writes records again under their normal-form paths: those not yet in normal form first, so
// that where two rows meet on one path the one already in normal form wins. A record whose path
// is blank names no folder and is left out. Rows under the old paths are not deleted.
Status save_normalized(database::Connection& c, std::vector<GroupDefaults> records);

// --- Moving folders ---------------------------------------------------------------------------

// `path` moved from folder `from` to `to` (a/b/c under a -> x is x/b/c, a itself is x), or
// nothing when it does not lie within `from`. All three paths are in normal form.
std::optional<std::string> renamed_path(std::string_view path, std::string_view from,
                                        std::string_view to);

// A server that has a folder and that no organisation manages: its id and normal-form path.
struct FiledServer {
    std::string id;
    std::string path;
    bool operator==(const FiledServer&) const = default;
};
// Every filed server, by id.
Result<std::vector<FiledServer>> filed_servers(database::Connection& c);
// The ids of the filed servers whose path lies within `path` (normalised here), by id; none
// for a blank path.
Result<std::vector<std::string>> servers_in_group(database::Connection& c, std::string_view path);
// The first new path of the rename `from` -> `to` that already belongs to folder defaults that
// are not themselves moved, or nothing.
Result<std::optional<std::string>> rename_collision(database::Connection& c, std::string_view from,
                                                    std::string_view to);
// Moves the filed servers and the folder defaults within `from` to `to` on the caller's
// transaction; the ids of the moved servers. Where two defaults rows meet on one new path the
// one already in normal form wins.
Result<std::vector<std::string>> rename(database::Connection& c, std::string_view from,
                                        std::string_view to);

// --- Servers' own values -------------------------------------------------------------------

// For each server (organisation-managed and missing ones skipped): adds to its override list
// the fields whose stored values differ from its folder's effective defaults, so that they stay
// as they are. Writes only a list that grows; never touches the identity link. Takes no lock.
Status keep_own_values(database::Connection& c, const std::vector<std::string>& server_ids);

// The identity link a pulled server's item states.
struct PulledIdentity {
    enum class Kind { not_stated, none, local } kind = Kind::not_stated;
    std::string id;  // for `local`
};
// After sync stored a pulled server: settles its identity link by what the item stated and
// keeps its values that differ from its folder's defaults. Always writes the links of a
// server that exists; a missing server is no error.
Status note_pulled_server(database::Connection& c, std::string_view server_id,
                          const PulledIdentity& pulled);

// The upgrade step that brings stored folder paths to normal form: defaults rows renamed
// (a row whose normal form is already taken keeps its path), then every server in a nested
// folder keeps the values that differ from what now reaches it through its parent folders.
Status migrate_paths(database::Connection& c);

}  // namespace klv::group_defaults

template <>
struct klv::records::Schema<klv::group_defaults::GroupDefaults> {
    using R = klv::group_defaults::GroupDefaults;
    static constexpr std::string_view name = "GroupDefaults";
    static constexpr auto fields = std::tuple{field("group_name", &R::group_name, kRequired),
                                              field("username", &R::username),
                                              field("port", &R::port),
                                              field("identity_id", &R::identity_id),
                                              field("environment", &R::environment),
                                              field("ssh_options", &R::ssh_options),
                                              field("updated_at", &R::updated_at)};
};

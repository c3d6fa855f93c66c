#include "inventory/identities.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/try.hpp"
#include "models/ssh_options.hpp"
#include "models/text_rules.hpp"
#include "store/rows/servers.hpp"

namespace klv::identities {

namespace {

constexpr std::string_view kMissingIdentity = "the identity no longer exists";

// The columns of an identity with its server count, as every reader selects them.
constexpr std::string_view kSelect =
    "SELECT i.id, i.name, i.username, i.auth_type, i.private_key_path, i.created_at, "
    "i.updated_at, (SELECT COUNT(*) FROM servers s WHERE s.identity_id = i.id) AS server_count "
    "FROM identities i";

Result<Identity> read_identity(const sqlite::Row& row) {
    Identity out;
    out.id = KLV_TRY(row.text("id"));
    out.name = KLV_TRY(row.text("name"));
    out.username = KLV_TRY(row.text("username"));
    out.auth_type = KLV_TRY(row.text("auth_type"));
    out.private_key_path = KLV_TRY(row.optional_text("private_key_path"));
    // An empty path is how some writers said "no key file".
    if (out.private_key_path && out.private_key_path->empty()) out.private_key_path.reset();
    out.created_at = KLV_TRY(row.text("created_at"));
    out.updated_at = KLV_TRY(row.text("updated_at"));
    out.server_count = KLV_TRY(row.integer("server_count"));
    return out;
}

// The override names of a stored overrides_json; anything unreadable reads as none.
std::vector<std::string> read_overrides(const std::optional<std::string>& json) {
    if (!json) return {};
    auto doc = nlohmann::json::parse(*json, nullptr, false);
    if (!doc.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : doc)
        if (item.is_string()) names.push_back(item.get<std::string>());
    return known_overrides(names);
}

Result<std::vector<std::string>> strings(database::Connection& c, std::string_view sql,
                                         std::optional<std::string_view> param = {}) {
    auto q = KLV_TRY(c.prepare(sql));
    if (param) KLV_TRY(q.bind(1, *param));
    std::vector<std::string> out;
    while (KLV_TRY(q.step()))
        out.push_back(KLV_TRY(q.row().text_at(0, "value")));
    return out;
}

}  // namespace

bool is_overridable(std::string_view name) {
    return std::find(kOverridableFields.begin(), kOverridableFields.end(), name) !=
           kOverridableFields.end();
}

std::string secret_ref(std::string_view identity_id) {
    return "identity::" + std::string(identity_id);
}

std::vector<std::string> known_overrides(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (is_overridable(name)) out.push_back(name);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ServerLinks ServerLinksInput::links() const {
    return ServerLinks{.identity_id = identity_id, .overrides = known_overrides(overrides)};
}

std::string IdentityInput::persistent_text(const IdentityInput& input) {
    return input.name + "\n" + input.username + "\n" + input.private_key_path.value_or("");
}

std::optional<std::pair<std::string, std::string>> validate(const IdentityInput& input) {
    auto problem = [](std::string_view field, std::string message) {
        return std::optional(std::pair{std::string(field), std::move(message)});
    };
    if (models::text::trim(input.name).empty())
        return problem("name", "an identity name is required");
    if (models::text::char_count(input.name) > 100 || models::text::has_control(input.name))
        return problem("name", "the identity name must be a single line of at most 100 characters");
    if (input.username.empty()) return problem("username", "a user name is required");
    if (auto st = database::validate_connection_target("localhost", input.username); !st)
        return problem("username", st.error().message());
    if (input.auth_type != "password" && input.auth_type != "key")
        return problem("auth_type", "the authentication type must be password or key");
    if (input.private_key_path && !input.private_key_path->empty())
        if (auto e = models::validate_option_path("key file", *input.private_key_path))
            return problem("private_key_path", *e);
    if (input.secret && !input.secret->empty() &&
        IdentityInput::persistent_text(input).find(*input.secret) != std::string::npos)
        return problem("secret", "a password must not be copied into identity metadata");
    return std::nullopt;
}

Result<std::optional<Identity>> get(database::Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare(std::string(kSelect) + " WHERE i.id = ?1"));
    KLV_TRY(q.bind(1, id));
    if (!KLV_TRY(q.step())) return std::optional<Identity>();
    return std::optional(KLV_TRY(read_identity(q.row())));
}

Result<std::vector<Identity>> list(database::Connection& c) {
    auto q = KLV_TRY(c.prepare(std::string(kSelect) + " ORDER BY i.name COLLATE NOCASE, i.id"));
    std::vector<Identity> out;
    while (KLV_TRY(q.step()))
        out.push_back(KLV_TRY(read_identity(q.row())));
    return out;
}

Result<std::string> upsert(database::Connection& c, std::string_view id,
                           const IdentityInput& input) {
    std::string now = time::store_now();
    std::optional<std::string> key_path = input.private_key_path;
    if (key_path && key_path->empty()) key_path.reset();
    auto q = KLV_TRY(c.prepare(R"sql(
INSERT INTO identities (id, name, username, auth_type, private_key_path, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)
ON CONFLICT(id) DO UPDATE SET name = excluded.name, username = excluded.username,
    auth_type = excluded.auth_type, private_key_path = excluded.private_key_path,
    updated_at = excluded.updated_at)sql"));
    KLV_TRY(q.bind(1, id));
    KLV_TRY(q.bind(2, input.name));
    KLV_TRY(q.bind(3, input.username));
    KLV_TRY(q.bind(4, input.auth_type));
    KLV_TRY(q.bind(5, key_path));
    KLV_TRY(q.bind(6, now));
    KLV_TRY(q.run());
    return now;
}

Result<std::vector<std::string>> delete_rows(database::Connection& c, std::string_view id) {
    auto servers = KLV_TRY(strings(
        c, "SELECT id FROM servers WHERE identity_id = ?1 ORDER BY name COLLATE NOCASE, id", id));
    KLV_TRY(
        database::execute(c, "UPDATE servers SET identity_id = NULL WHERE identity_id = ?1", {id}));
    KLV_TRY(database::execute(
        c, "UPDATE group_defaults SET identity_id = NULL WHERE identity_id = ?1", {id}));
    KLV_TRY(database::execute(c, "DELETE FROM identities WHERE id = ?1", {id}));
    return servers;
}

Result<ServerLinks> links(database::Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(c.prepare("SELECT identity_id, overrides_json FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return ServerLinks{};
    auto row = q.row();
    ServerLinks out;
    out.identity_id = KLV_TRY(row.optional_text_at(0, "identity_id"));
    out.overrides = read_overrides(KLV_TRY(row.optional_text_at(1, "overrides_json")));
    return out;
}

Result<std::map<std::string, ServerLinks>> all_links(database::Connection& c) {
    auto q =
        KLV_TRY(c.prepare("SELECT id, identity_id, overrides_json FROM servers "
                          "WHERE identity_id IS NOT NULL OR overrides_json IS NOT NULL"));
    std::map<std::string, ServerLinks> out;
    while (KLV_TRY(q.step())) {
        auto row = q.row();
        ServerLinks links;
        links.identity_id = KLV_TRY(row.optional_text_at(1, "identity_id"));
        links.overrides = read_overrides(KLV_TRY(row.optional_text_at(2, "overrides_json")));
        // A list that reads as empty is no own-field list.
        if (!links.identity_id && links.overrides.empty()) continue;
        out.emplace(KLV_TRY(row.text_at(0, "id")), std::move(links));
    }
    return out;
}

Status set_links(database::Connection& c, std::string_view server_id, const ServerLinks& links) {
    if (links.identity_id) {
        auto q =
            KLV_TRY(c.prepare("SELECT EXISTS(SELECT 1 FROM identities WHERE id = ?1) AS found"));
        KLV_TRY(q.bind(1, *links.identity_id));
        auto row = KLV_TRY(q.step());
        auto found = KLV_TRY(row ? q.row().integer("found") : Result<std::int64_t>(0));
        if (found == 0) return fail(std::string(kMissingIdentity));
    }
    auto names = known_overrides(links.overrides);
    std::optional<std::string> overrides;
    if (!names.empty()) overrides = records::write(names);

    auto q = KLV_TRY(
        c.prepare("UPDATE servers SET identity_id = ?2, overrides_json = ?3 WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    KLV_TRY(q.bind(2, links.identity_id));
    KLV_TRY(q.bind(3, overrides));
    KLV_TRY(q.run());
    return {};
}

Status set_links(database::Connection& c, std::string_view server_id,
                 const ServerLinksInput& links) {
    return set_links(c, server_id, links.links());
}

Result<std::vector<std::string>> secret_refs(database::Connection& c) {
    auto ids = KLV_TRY(strings(c, "SELECT id FROM identities"));
    for (auto& id : ids)
        id = secret_ref(id);
    return ids;
}

}  // namespace klv::identities

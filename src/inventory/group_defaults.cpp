#include "inventory/group_defaults.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/try.hpp"
#include "models/text_rules.hpp"
#include "store/rows/servers.hpp"
#include "store/upgrade_steps.hpp"

namespace klv::group_defaults {

namespace {

// A trimmed name, or nothing when only white space was left.
std::optional<std::string> trimmed_or_absent(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view t = models::text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Every prefix that ends just before a "/", shortest first, then the whole path.
std::vector<std::string> prefix_chain(const std::string& path) {
    std::vector<std::string> chain;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        chain.push_back(path.substr(0, slash));
    chain.push_back(path);
    return chain;
}

// A deeper folder's row over what the shallower ones gave: each field it defines wins, the
// options as one whole record.
void merge_into(GroupDefaults& into, GroupDefaults deeper) {
    into.group_name = std::move(deeper.group_name);
    into.updated_at = std::move(deeper.updated_at);
    if (deeper.username) into.username = std::move(deeper.username);
    if (deeper.port) into.port = deeper.port;
    if (deeper.identity_id) into.identity_id = std::move(deeper.identity_id);
    if (deeper.environment) into.environment = std::move(deeper.environment);
    if (deeper.ssh_options) into.ssh_options = std::move(deeper.ssh_options);
}

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

GroupDefaults GroupDefaults::normalized() && {
    GroupDefaults out = std::move(*this);
    out.group_name = normalize_path(out.group_name);
    out.username = trimmed_or_absent(std::move(out.username));
    out.environment = trimmed_or_absent(std::move(out.environment));
    if (out.identity_id && out.identity_id->empty()) out.identity_id.reset();
    if (out.ssh_options) {
        out.ssh_options->startup_command =
            trimmed_or_absent(std::move(out.ssh_options->startup_command));
        out.ssh_options->external_password.reset();
    }
    return out;
}

bool GroupDefaults::defines(std::string_view override_name) const {
    if (override_name == "username") return username.has_value();
    if (override_name == "port") return port.has_value();
    if (override_name == "identity") return identity_id.has_value();
    if (override_name == "environment") return environment.has_value();
    if (override_name == "ssh_options") return ssh_options.has_value();
    return false;
}

std::string normalize_path(std::string_view path) {
    // The start-up migration of stored folder paths writes the same normal form.
    return database::upgrades::normalize_group_path(path);
}

std::optional<std::string> validate_path(std::string_view path) {
    if (path.empty()) return "a group is required";
    if (models::text::has_control(path)) return "the group name must be a single line";
    return std::nullopt;
}

bool is_within(std::string_view path, std::string_view folder) {
    if (folder.empty()) return path.empty();
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::optional<std::pair<std::string, std::string>> validate(const GroupDefaults& record) {
    if (auto e = validate_path(record.group_name)) return std::pair{"group_name", std::move(*e)};
    if (record.username)
        if (auto st = database::validate_connection_target("localhost", *record.username); !st)
            return std::pair{"username", st.error().message()};
    if (record.port && *record.port == 0)
        return std::pair{"port", std::string("SSH port must be between 1 and 65535")};
    if (record.ssh_options)
        if (auto e = record.ssh_options->validate()) return std::pair{"ssh_options", std::move(*e)};
    return std::nullopt;
}

Result<GroupDefaults> row_to_defaults(const sqlite::Row& row) {
    GroupDefaults out;
    out.group_name = KLV_TRY(row.text("group_name"));
    out.username = KLV_TRY(row.optional_text("username"));
    out.port = KLV_TRY(row.optional_port("port"));
    out.identity_id = KLV_TRY(row.optional_text("identity_id"));
    out.environment = KLV_TRY(row.optional_text("environment"));
    // Options that no longer read (damaged text, a value of another type) are simply absent: a
    // folder's other defaults stay usable.
    const int options = KLV_TRY(row.index("ssh_options_json"));
    if (auto json = row.optional_view_at(options, "ssh_options_json"); json && *json)
        if (auto parsed = records::read<models::SshOptions>(**json))
            out.ssh_options = std::move(*parsed);
    out.updated_at = KLV_TRY(row.text("updated_at"));
    return out;
}

Result<std::vector<GroupDefaults>> list(database::Connection& c) {
    // Paths that differ only in case sit side by side; the exact text breaks the tie so that the
    // order is the same every time.
    auto q = KLV_TRY(
        c.prepare("SELECT * FROM group_defaults ORDER BY group_name COLLATE NOCASE, group_name"));
    std::vector<GroupDefaults> out;
    while (KLV_TRY(q.step()))
        out.push_back(KLV_TRY(row_to_defaults(q.row())));
    return out;
}

Status save(database::Connection& c, const GroupDefaults& record) {
    const bool defines_any = record.username || record.port || record.identity_id ||
                             record.environment || record.ssh_options;
    if (!defines_any) return remove(c, record.group_name);
    std::optional<std::string> options;
    if (record.ssh_options) options = records::write(*record.ssh_options);
    auto q = KLV_TRY(c.prepare(
        "INSERT INTO group_defaults (group_name, username, port, identity_id, environment, "
        "ssh_options_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(group_name) DO UPDATE SET username = excluded.username, "
        "port = excluded.port, identity_id = excluded.identity_id, "
        "environment = excluded.environment, ssh_options_json = excluded.ssh_options_json, "
        "updated_at = excluded.updated_at"));
    KLV_TRY(q.bind(1, record.group_name));
    KLV_TRY(q.bind(2, record.username));
    KLV_TRY(q.bind(3, record.port));
    KLV_TRY(q.bind(4, record.identity_id));
    KLV_TRY(q.bind(5, record.environment));
    KLV_TRY(q.bind(6, options));
    KLV_TRY(q.bind(7, time::store_now()));
    KLV_TRY(q.run());
    return {};
}

Status remove(database::Connection& c, std::string_view path) {
    auto q = KLV_TRY(c.prepare("DELETE FROM group_defaults WHERE group_name = ?1"));
    KLV_TRY(q.bind(1, path));
    KLV_TRY(q.run());
    return {};
}

Result<std::optional<GroupDefaults>> for_group(database::Connection& c,
                                               const std::optional<std::string>& path) {
    const std::string normal = path ? normalize_path(*path) : std::string();
    std::optional<GroupDefaults> result;
    if (normal.empty()) return result;
    for (const std::string& prefix : prefix_chain(normal)) {
        auto q = KLV_TRY(c.prepare("SELECT * FROM group_defaults WHERE group_name = ?1"));
        KLV_TRY(q.bind(1, prefix));
        if (!KLV_TRY(q.step())) continue;
        GroupDefaults row = KLV_TRY(row_to_defaults(q.row()));
        if (result)
            merge_into(*result, std::move(row));
        else
            result = std::move(row);
    }
    return result;
}

std::optional<std::string> apply(models::ServerInput& input, const identities::ServerLinks& links,
                                 const std::optional<GroupDefaults>& defaults) {
    if (!defaults) return links.identity_id;
    const auto fills = [&](std::string_view name) {
        return defaults->defines(name) && !has(links.overrides, name);
    };
    if (fills("username")) input.username = *defaults->username;
    if (fills("port")) input.port = *defaults->port;
    if (fills("environment")) input.environment = *defaults->environment;
    if (fills("ssh_options")) {
        // The password reference belongs to this server alone: it survives the folder's options.
        std::optional<models::ExternalSecret> own;
        const bool had_options = input.ssh_options.has_value();
        if (had_options) own = std::move(input.ssh_options->external_password);
        input.ssh_options = *defaults->ssh_options;
        if (had_options) input.ssh_options->external_password = std::move(own);
    }
    if (fills("identity")) return defaults->identity_id;
    return links.identity_id;
}

std::vector<std::string> implied_overrides(const models::ServerInput& input,
                                           const std::optional<std::string>& identity_id,
                                           const GroupDefaults& defaults) {
    std::vector<std::string> out;
    const bool same_identity =
        identity_id && defaults.identity_id && *identity_id == *defaults.identity_id;
    if (defaults.identity_id && !same_identity) out.emplace_back("identity");
    if (!same_identity && defaults.username && input.username != *defaults.username)
        out.emplace_back("username");
    if (defaults.port && input.port != *defaults.port) out.emplace_back("port");
    if (defaults.environment && input.environment != *defaults.environment)
        out.emplace_back("environment");
    if (input.ssh_options && defaults.ssh_options) {
        models::SshOptions own = *input.ssh_options;
        own.external_password.reset();
        if (own != *defaults.ssh_options) out.emplace_back("ssh_options");
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool matches_identity(std::string_view username, std::string_view auth_type,
                      const std::optional<std::string>& private_key_path,
                      const identities::Identity& identity) {
    if (username != identity.username || auth_type != identity.auth_type) return false;
    if (identity.auth_type != "key") return true;
    if (!private_key_path || private_key_path->empty()) return !identity.private_key_path;
    return identity.private_key_path == private_key_path;
}

Status save_normalized(database::Connection& c, std::vector<GroupDefaults> records) {
    std::stable_partition(records.begin(), records.end(), [](const GroupDefaults& r) {
        return normalize_path(r.group_name) != r.group_name;
    });
    for (GroupDefaults& record : records) {
        record.group_name = normalize_path(record.group_name);
        // A blank path names no folder; a row under the empty path would never apply.
        if (record.group_name.empty()) continue;
        KLV_TRY(save(c, record));
    }
    return {};
}

}  // namespace klv::group_defaults

namespace klv::group_defaults {

namespace {

// The options of a stored server; text that does not read as options counts as none.
std::optional<models::SshOptions> stored_options(const std::optional<std::string_view>& json) {
    if (!json) return std::nullopt;
    auto parsed = records::read<models::SshOptions>(*json);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The fields folder defaults can give, as stored for one server.
struct StoredValues {
    models::ServerInput input;
    std::string auth_type;
};

Result<std::optional<StoredValues>> read_values(database::Connection& c, std::string_view id,
                                                bool skip_managed) {
    auto q = KLV_TRY(c.prepare(
        skip_managed
            ? "SELECT username, port, auth_type, private_key_path, group_name, environment, "
              "ssh_options_json FROM servers WHERE id = ?1 AND org_grant_id IS NULL"
            : "SELECT username, port, auth_type, private_key_path, group_name, environment, "
              "ssh_options_json FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    if (!KLV_TRY(q.step())) return std::optional<StoredValues>();
    const auto row = q.row();
    StoredValues v;
    v.input.id = std::string(id);
    v.input.username = KLV_TRY(row.text("username"));
    v.input.port = KLV_TRY(row.port("port"));
    v.auth_type = KLV_TRY(row.text("auth_type"));
    v.input.auth_type = v.auth_type;
    v.input.private_key_path = KLV_TRY(row.optional_text("private_key_path"));
    v.input.group_name = KLV_TRY(row.optional_text("group_name"));
    v.input.environment = KLV_TRY(row.text("environment"));
    const int options = KLV_TRY(row.index("ssh_options_json"));
    v.input.ssh_options =
        stored_options(KLV_TRY(row.optional_view_at(options, "ssh_options_json")));
    return std::optional<StoredValues>(std::move(v));
}

// The override list joined with more names: known names only, sorted, without repeats.
std::vector<std::string> joined(std::vector<std::string> names,
                                const std::vector<std::string>& more) {
    names.insert(names.end(), more.begin(), more.end());
    return identities::known_overrides(names);
}

}  // namespace

std::optional<std::string> renamed_path(std::string_view path, std::string_view from,
                                        std::string_view to) {
    if (from.empty() || !is_within(path, from)) return std::nullopt;
    return std::string(to) + std::string(path.substr(from.size()));
}

Result<std::vector<FiledServer>> filed_servers(database::Connection& c) {
    auto q =
        KLV_TRY(c.prepare("SELECT id, group_name FROM servers WHERE group_name IS NOT NULL AND "
                          "org_grant_id IS NULL ORDER BY id"));
    std::vector<FiledServer> out;
    while (KLV_TRY(q.step())) {
        const auto row = q.row();
        out.push_back(
            {KLV_TRY(row.text_at(0, "id")), normalize_path(KLV_TRY(row.view_at(1, "group_name")))});
    }
    return out;
}

Result<std::vector<std::string>> servers_in_group(database::Connection& c, std::string_view path) {
    const std::string folder = normalize_path(path);
    std::vector<std::string> ids;
    if (folder.empty()) return ids;
    for (auto& server : KLV_TRY(filed_servers(c)))
        if (is_within(server.path, folder)) ids.push_back(std::move(server.id));
    return ids;
}

Result<std::optional<std::string>> rename_collision(database::Connection& c, std::string_view from,
                                                    std::string_view to) {
    std::vector<std::string> names;
    for (const auto& row : KLV_TRY(list(c)))
        names.push_back(normalize_path(row.group_name));
    for (const auto& name : names) {
        auto moved = renamed_path(name, from, to);
        if (!moved || is_within(*moved, from)) continue;
        if (std::find(names.begin(), names.end(), *moved) != names.end()) return moved;
    }
    return std::optional<std::string>();
}

Result<std::vector<std::string>> rename(database::Connection& c, std::string_view from,
                                        std::string_view to) {
    const std::string now = time::store_now();
    std::vector<std::string> moved;
    for (const auto& server : KLV_TRY(filed_servers(c))) {
        auto path = renamed_path(server.path, from, to);
        if (!path) continue;
        auto q =
            KLV_TRY(c.prepare("UPDATE servers SET group_name = ?2, updated_at = ?3 WHERE id = ?1"));
        KLV_TRY(q.bind(1, server.id));
        KLV_TRY(q.bind(2, *path));
        KLV_TRY(q.bind(3, now));
        KLV_TRY(q.run());
        moved.push_back(server.id);
    }
    std::vector<GroupDefaults> taken;
    for (auto& row : KLV_TRY(list(c)))
        if (is_within(normalize_path(row.group_name), from)) taken.push_back(std::move(row));
    // Rows already in normal form last, so that they win where two rows meet on one path.
    std::stable_partition(taken.begin(), taken.end(), [](const GroupDefaults& r) {
        return normalize_path(r.group_name) != r.group_name;
    });
    for (const auto& row : taken)
        KLV_TRY(remove(c, row.group_name));
    for (auto& row : taken) {
        row.group_name = *renamed_path(normalize_path(row.group_name), from, to);
        KLV_TRY(save(c, row));
    }
    return moved;
}

Status keep_own_values(database::Connection& c, const std::vector<std::string>& server_ids) {
    for (const auto& id : server_ids) {
        auto values = KLV_TRY(read_values(c, id, true));
        if (!values) continue;
        auto defaults = KLV_TRY(for_group(c, values->input.group_name));
        if (!defaults) continue;
        auto links = KLV_TRY(identities::links(c, id));
        auto implied = implied_overrides(values->input, links.identity_id, *defaults);
        const bool listed = std::all_of(implied.begin(), implied.end(), [&](const auto& name) {
            return has(links.overrides, name);
        });
        if (listed) continue;
        const nlohmann::json list = joined(links.overrides, implied);
        auto q = KLV_TRY(c.prepare("UPDATE servers SET overrides_json = ?2 WHERE id = ?1"));
        KLV_TRY(q.bind(1, id));
        KLV_TRY(q.bind(2, list.dump()));
        KLV_TRY(q.run());
    }
    return {};
}

Status note_pulled_server(database::Connection& c, std::string_view server_id,
                          const PulledIdentity& pulled) {
    auto values = KLV_TRY(read_values(c, server_id, false));
    if (!values) return {};
    auto links = KLV_TRY(identities::links(c, server_id));
    auto existing = [&](const std::string& id) -> Result<std::optional<identities::Identity>> {
        return identities::get(c, id);
    };
    std::optional<std::string> settled;
    switch (pulled.kind) {
        case PulledIdentity::Kind::none:
            break;
        case PulledIdentity::Kind::local:
            if (KLV_TRY(existing(pulled.id))) settled = pulled.id;
            break;
        case PulledIdentity::Kind::not_stated:
            if (links.identity_id)
                if (auto identity = KLV_TRY(existing(*links.identity_id)))
                    if (matches_identity(values->input.username, values->auth_type,
                                         values->input.private_key_path, *identity))
                        settled = links.identity_id;
            break;
    }
    links.identity_id = settled;
    if (auto defaults = KLV_TRY(for_group(c, values->input.group_name)))
        links.overrides =
            joined(links.overrides, implied_overrides(values->input, settled, *defaults));
    return identities::set_links(c, server_id, links);
}

Status migrate_paths(database::Connection& c) {
    KLV_TRY(database::upgrades::normalize_stored_group_paths(c));
    std::vector<std::string> nested;
    for (auto& server : KLV_TRY(filed_servers(c)))
        if (server.path.find('/') != std::string::npos) nested.push_back(std::move(server.id));
    return keep_own_values(c, nested);
}

}  // namespace klv::group_defaults

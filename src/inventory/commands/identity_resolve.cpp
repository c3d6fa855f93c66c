#include "inventory/commands/identity_resolve.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "base/try.hpp"
#include "inventory/commands/server_edit.hpp"
#include "inventory/commands/server_save.hpp"
#include "inventory/group_defaults.hpp"
#include "models/server.hpp"
#include "store/keyring/keyring.hpp"
#include "store/rows/servers.hpp"
#include "sync/store/worker.hpp"
#include "tunnels/proxy_passwords.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::identities {

namespace {

constexpr std::string_view kIdentityGone =
    "the identity this server uses no longer exists; choose another";
constexpr std::string_view kPasswordMissing =
    "the identity's password is not stored in the OS keyring; set it again on the identity";

bool overridden(const rows::ServerLinks& links, std::string_view name) {
    return std::find(links.overrides.begin(), links.overrides.end(), name) != links.overrides.end();
}

// The identity the stored server uses now: its own link, or its folder's when it keeps none of
// its own. A server that cannot be read used none.
Result<std::optional<std::string>> stored_identity(database::Connection& c,
                                                   std::string_view server_id) {
    auto links = KLV_TRY(rows::links(c, server_id));
    if (links.identity_id) return links.identity_id;
    if (overridden(links, "identity")) return std::optional<std::string>();
    auto q = KLV_TRY(c.prepare("SELECT group_name FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return std::optional<std::string>();
    auto group = KLV_TRY(q.row().optional_text_at(0, "group_name"));
    auto defaults = KLV_TRY(group_defaults::for_group(c, group));
    if (!defaults) return std::optional<std::string>();
    return defaults->identity_id;
}

struct Completed {
    std::optional<rows::Identity> identity;
    std::optional<std::string> previous_identity;
};

}  // namespace

std::expected<rows::ServerLinks, DomainError> resolve(SharedDatabase& db,
                                                      const sync_secrets::OsSecrets& secrets,
                                                      models::ServerInput& input,
                                                      const rows::ServerLinks& links,
                                                      bool reload_secret, SecretCache* cache) {
    rows::ServerLinks own{.identity_id = links.identity_id,
                          .overrides = rows::known_overrides(links.overrides)};
    auto completed = [&]() -> std::expected<Completed, DomainError> {
        auto c = db.lock();
        auto defaults = group_defaults::for_group(*c, input.group_name);
        if (!defaults) return std::unexpected(DomainError::internal(defaults.error()));
        auto identity_id = group_defaults::apply(input, own, *defaults);
        Completed out;
        if (!identity_id) return out;
        auto identity = rows::get(*c, *identity_id);
        if (!identity) return std::unexpected(DomainError::internal(identity.error()));
        if (!*identity) return std::unexpected(DomainError::validation("identity", kIdentityGone));
        out.identity = std::move(**identity);
        if (input.id && !reload_secret) {
            auto previous = stored_identity(*c, *input.id);
            if (!previous) return std::unexpected(DomainError::internal(previous.error()));
            out.previous_identity = std::move(*previous);
        }
        return out;
    }();
    if (!completed) return std::unexpected(completed.error());
    if (!completed->identity) return own;

    const rows::Identity& identity = *completed->identity;
    if (!overridden(own, "username")) input.username = identity.username;
    input.auth_type = identity.auth_type;
    input.private_key_path = identity.private_key_path;

    // A server keeps a copy of its identity's password in its own entry; the copy is refreshed
    // when asked, and always when the server takes an identity it did not use before.
    bool read = reload_secret || completed->previous_identity != identity.id;
    if (identity.auth_type != "password" || !read) return own;
    if (cache)
        if (auto hit = cache->find(identity.id); hit != cache->end()) {
            input.secret = hit->second;
            return own;
        }
    auto secret = secrets.get(rows::secret_ref(identity.id));
    if (!secret) return std::unexpected(DomainError::internal(secret.error()));
    if (!*secret || (*secret)->empty())
        return std::unexpected(DomainError::validation("identity", kPasswordMissing));
    if (cache) cache->emplace(identity.id, **secret);
    input.secret = std::move(**secret);
    return own;
}

models::ServerInput input_from(const models::Server& server) {
    models::ServerInput in;
    in.id = server.id;
    in.name = server.name;
    in.host = server.host;
    in.port = server.port;
    in.ftp_port = server.ftp_port;
    in.rdp_port = server.rdp_port;
    in.vnc_port = server.vnc_port;
    in.anydesk_id = server.anydesk_id;
    in.username = server.username;
    in.protocols = server.protocols;
    in.auth_type = server.auth_type;
    in.private_key_path = server.private_key_path;
    in.tags = server.tags;
    in.group_name = server.group_name;
    in.environment = server.environment;
    in.notes = server.notes;
    in.ssh_options = server.ssh_options;
    in.console_options = server.console_options;
    in.appearance = server.appearance;
    in.monitoring_links = server.monitoring_links;
    return in;
}

std::string server_name(SharedDatabase& db, std::string_view server_id) {
    auto c = db.lock();
    auto q = c->prepare("SELECT name FROM servers WHERE id = ?1");
    if (!q || !q->bind(1, server_id)) return std::string(server_id);
    auto found = q->step();
    if (!found || !*found) return std::string(server_id);
    auto name = q->row().text_at(0, "name");
    return name ? *name : std::string(server_id);
}

std::expected<std::string, DomainError> folder_path(std::string_view field, std::string_view raw) {
    std::string path = group_defaults::normalize_path(raw);
    if (auto problem = group_defaults::validate_path(path))
        return std::unexpected(DomainError::validation(std::string(field), *problem));
    if (auto st = reject_known_secret(std::string(field), path); !st)
        return std::unexpected(st.error());
    return path;
}

std::expected<void, DomainError> require_rewritable(database::Connection& c,
                                                    const std::vector<std::string>& server_ids) {
    for (const auto& id : server_ids) {
        std::optional<std::string> environment;
        // The environment the server would have; one that cannot be read is checked without.
        [&]() -> Status {
            auto server = KLV_TRY(database::read_server_row(c, id));
            if (!server) return {};
            auto input = input_from(*server);
            auto links = KLV_TRY(rows::links(c, id));
            auto defaults = KLV_TRY(group_defaults::for_group(c, input.group_name));
            group_defaults::apply(input, links, defaults);
            environment = input.environment;
            return {};
        }();
        if (auto st = servers::require_server_edit(c, id, environment); !st) return st;
    }
    return {};
}

std::string RewriteReport::summary(std::size_t updated, std::size_t failed) {
    std::string out = fmt::format("{} servers updated", updated);
    if (failed > 0) out += fmt::format(", {} not updated", failed);
    return out;
}

RewriteReport rewrite_servers(SharedDatabase& db, sync_worker::Worker* worker,
                              const std::vector<std::string>& server_ids) {
    RewriteReport report;
    sync_secrets::OsSecrets secrets;
    SecretCache cache;
    // Every server's own entry read in one request, so that the keyring is asked once for all of
    // them; a server whose copy already holds its password is then not written at all. When the
    // keyring cannot answer for all at once, each save reads its own entry and reports its own
    // failure.
    std::vector<std::string> own_refs;
    own_refs.reserve(server_ids.size());
    for (const auto& id : server_ids)
        own_refs.push_back(models::server_secret_ref(id));
    auto own_entries = vault::platform::get_secrets(own_refs);
    const auto wipe_entries = [&] {
        if (!own_entries) return;
        for (auto& value : *own_entries)
            if (value) vault_crypto::wipe(value->data(), value->size());
    };
    for (std::size_t index = 0; index < server_ids.size(); ++index) {
        const std::string& id = server_ids[index];
        std::optional<models::SshProxy> previous_proxy;
        auto saved = [&]() -> std::expected<void, DomainError> {
            models::ServerInput input;
            rows::ServerLinks links;
            {
                auto c = db.lock();
                auto server = database::load_profile(*c, id);
                if (!server) return std::unexpected(DomainError::internal(server.error()));
                if (!*server)
                    return std::unexpected(
                        DomainError::validation("id", "the server no longer exists"));
                input = input_from(**server);
                auto stored = rows::links(*c, id);
                if (!stored) return std::unexpected(DomainError::internal(stored.error()));
                links = std::move(*stored);
                previous_proxy = proxy_tunnel::stored_proxy(*c, id);
            }
            auto resolved = resolve(db, secrets, input, links, true, &cache);
            if (!resolved) return std::unexpected(resolved.error());
            {
                auto c = db.lock();
                if (auto st = servers::require_server_edit(*c, id, input.environment); !st)
                    return st;
            }
            if (auto st = servers::check_ssh_options(input.ssh_options); !st) return st;
            if (auto st = database::validate_server_input(input); !st)
                return std::unexpected(DomainError::validation("server", st.error().message()));
            auto written = servers::save_profile_linked(
                db, input, *resolved, own_entries ? &(*own_entries)[index] : nullptr);
            if (input.secret) vault_crypto::wipe(input.secret->data(), input.secret->size());
            if (!written) return std::unexpected(written.error());
            return {};
        }();
        if (!saved) {
            report.failed.push_back(
                {.server_id = id, .name = server_name(db, id), .message = saved.error().message()});
            continue;
        }
        report.updated.push_back(id);
        sync_worker::nudge(worker);
        proxy_tunnel::forget_if_unused(db, previous_proxy);
    }
    wipe_entries();
    return report;
}

std::optional<models::SshProxy> group_proxy(SharedDatabase& db, std::string_view folder) {
    auto c = db.lock();
    auto defaults = group_defaults::for_group(*c, std::string(folder));
    if (!defaults || !*defaults || !(*defaults)->ssh_options) return std::nullopt;
    return (*defaults)->ssh_options->proxy;
}

}  // namespace klv::commands::identities

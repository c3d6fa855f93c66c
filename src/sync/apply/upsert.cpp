#include "sync/apply/upsert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/identities.hpp"
#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "runbooks/reader.hpp"
#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/export.hpp"
#include "sync/local/key_files.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_local {
namespace {

namespace fs = std::filesystem;
using namespace sync_items;

constexpr std::size_t kMaxHops = 8;

std::unexpected<Error> invalid(std::string_view context, std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(std::string(context)));
}

template <class T>
std::optional<T> parse_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = records::read<T>(std::string_view(*text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The two option columns of the row, each absent when NULL, unreadable or without a row.
Result<std::pair<std::optional<models::SshOptions>, std::optional<models::ConsoleOptions>>>
local_options(sqlite::Connection& c, std::string_view id) {
    auto q = KLV_TRY(
        c.prepare("SELECT ssh_options_json, console_options_json FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    if (!KLV_TRY(q.step()))
        return std::pair{std::optional<models::SshOptions>{},
                         std::optional<models::ConsoleOptions>{}};
    const auto row = q.row();
    auto ssh = KLV_TRY(row.optional_text("ssh_options_json"));
    auto console = KLV_TRY(row.optional_text("console_options_json"));
    return std::pair{parse_column<models::SshOptions>(ssh),
                     parse_column<models::ConsoleOptions>(console)};
}

bool holds_secret(const std::optional<std::string>& text) {
    return text && redaction::contains_known_secret(*text);
}

Result<ApplyOutcome> server(ApplyContext& ctx, const std::optional<std::string>& local,
                            const ServerData& incoming, SideEffects& effects) {
    auto& c = ctx.c;
    std::optional<std::string> key_path;
    if (incoming.key) {
        key_path = KLV_TRY(resolve_key(c, *incoming.key));
        if (!key_path) return Waiting{};
    }
    const std::string id = local ? *local : uuid_v4();
    ServerData r = incoming;
    if (local) {
        auto [ssh, console] = KLV_TRY(local_options(c, id));
        keep_unknown_to_writer(r, ssh, console);
    }
    models::ServerInput in;
    in.id = id;
    in.name = r.name;
    in.host = r.host;
    in.port = r.port;
    in.ftp_port = r.ftp_port;
    in.rdp_port = r.rdp_port;
    in.vnc_port = r.vnc_port;
    in.anydesk_id = r.anydesk_id;
    in.username = r.username;
    in.protocols = r.protocols;
    in.auth_type = r.auth_type;
    in.private_key_path = key_path;
    in.tags = r.tags;
    in.group_name = r.group_name;
    in.environment = r.environment;
    in.notes = r.notes;
    in.ssh_options = r.ssh_options;
    in.console_options = r.console_options;
    in.appearance = r.appearance;
    in.monitoring_links = r.monitoring_links;

    constexpr std::string_view kInvalid = "the synced server is invalid";
    if (auto st = database::validate_server_input(in); !st)
        return std::unexpected(std::move(st.error()).context(std::string(kInvalid)));
    if (in.ssh_options) {
        const auto& o = *in.ssh_options;
        if (auto message = o.validate()) return invalid(kInvalid, *message);
        if (holds_secret(o.startup_command))
            return invalid(kInvalid, "the startup command contains a stored credential");
        for (const auto& v : o.env_vars)
            if (redaction::contains_known_secret(v.value))
                return invalid(kInvalid, "an environment variable contains a stored credential");
        if (o.proxy &&
            (redaction::contains_known_secret(o.proxy->host) || holds_secret(o.proxy->username)))
            return invalid(kInvalid, "the proxy settings contain a stored credential");
    }
    effects.forget_proxy_of(c, id);
    KLV_TRY(database::upsert_server(c, in));

    group_defaults::PulledIdentity pulled;
    if (r.identity) {
        if (!r.identity->item) {
            pulled.kind = group_defaults::PulledIdentity::Kind::none;
        } else if (auto linked = KLV_TRY(live_local(c, *r.identity->item))) {
            pulled.kind = group_defaults::PulledIdentity::Kind::local;
            pulled.id = *linked;
        }
    }
    KLV_TRY(group_defaults::note_pulled_server(c, id, pulled));
    return Applied{{}, id, KLV_TRY(updated_at(c, UpdatedRow::Server, id)), false};
}

Result<ApplyOutcome> identity(ApplyContext& ctx, const std::optional<std::string>& local,
                              const IdentityData& r, SideEffects& effects) {
    auto& c = ctx.c;
    std::optional<std::string> key_path;
    if (r.key) {
        key_path = KLV_TRY(resolve_key(c, *r.key));
        if (!key_path) return Waiting{};
    }
    constexpr std::string_view kInvalid = "the synced identity is invalid";
    identities::IdentityInput in;
    in.name = r.name;
    in.username = r.username;
    in.auth_type = r.auth_type;
    in.private_key_path = key_path;
    if (auto refusal = identities::validate(in)) return invalid(kInvalid, refusal->second);
    const bool password_auth = r.auth_type == "password";
    if (password_auth) {
        if (!r.password) return fail("the synced identity has no password");
        if (r.password->empty()) return fail("the synced password is empty");
        if (identities::IdentityInput::persistent_text(in).find(*r.password) != std::string::npos)
            return fail(std::string(kInvalid));
    }
    const std::string id = local ? *local : uuid_v4();
    in.id = id;
    auto stamp = KLV_TRY(identities::upsert(c, id, in));
    const std::string entry = "identity::" + id;
    if (password_auth) {
        redaction::register_secret(*r.password);
        effects.store_secret(entry, *r.password);
    } else {
        effects.delete_secret(entry);
    }
    return Applied{{}, id, std::move(stamp), false};
}

Result<ApplyOutcome> credential(ApplyContext& ctx, const CredentialData& r, SideEffects& effects) {
    auto& c = ctx.c;
    if (r.password.empty()) return fail("the synced password is empty");
    auto server_id = KLV_TRY(live_local(c, r.server));
    if (!server_id) return Waiting{};
    auto q = KLV_TRY(c.prepare("SELECT auth_type FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, *server_id));
    if (!KLV_TRY(q.step())) return fail("the credential's server has no row here");
    const std::string auth_type = KLV_TRY(q.row().text("auth_type"));
    const std::string entry = models::server_secret_ref(*server_id);
    redaction::register_secret(r.password);
    effects.store_secret(entry, r.password);
    KLV_TRY(release_borrowed(c, *server_id, effects));
    KLV_TRY(database::record_credential(c, *server_id, entry, auth_type));
    return Applied{{}, *server_id, KLV_TRY(database::credential_version(c, *server_id)), false};
}

Result<ApplyOutcome> ssh_key(ApplyContext& ctx, std::string_view item_id,
                             const std::optional<std::string>& local, const SshKeyData& r,
                             SideEffects& effects) {
    auto& c = ctx.c;
    if (r.private_key.size() > sync_keys::kMaxPrivateKey)
        return fail("the synced SSH key is too large");
    redaction::register_secret(r.private_key);
    std::optional<SshKeyData> previous;
    if (local) {
        const fs::path at(*local);
        if (!sync_keys::is_managed(ctx.keys_dir, at)) {
            auto incoming = sync_keys::fingerprint(r.private_key, r.public_key);
            if (key_file_fingerprint(at) == incoming)
                return Applied{{}, *local, std::move(incoming), false};
        } else if (auto text = sync_keys::read_key_file(at)) {
            previous =
                SshKeyData{utf8::to_lossy(at.filename().string()),
                           std::string(text->data(), text->size()), sync_keys::read_public_key(at)};
            vault_crypto::wipe(text->data(), text->size());
        }
    }
    auto written =
        sync_keys::write_key_file(ctx.keys_dir, item_id, r.label, r.private_key, r.public_key);
    if (!written) {
        if (previous)
            vault_crypto::wipe(previous->private_key.data(), previous->private_key.size());
        return std::unexpected(DeviceError::wrap(std::move(written.error())));
    }
    effects.undo_record({std::string(item_id), *written, std::move(previous)});
    const std::string path = utf8::to_lossy(written->string());
    if (local && *local != path) {
        for (const char* table : {"servers", "jump_hosts", "identities"})
            KLV_TRY(database::execute(
                c,
                fmt::format("UPDATE {} SET private_key_path = ?1 WHERE private_key_path = ?2",
                            table),
                {path, *local}));
    }
    return Applied{{}, path, std::nullopt, false};
}

Result<ApplyOutcome> jump(ApplyContext& ctx, const JumpHostData& r) {
    auto& c = ctx.c;
    auto server_id = KLV_TRY(live_local(c, r.server));
    if (!server_id) return Waiting{};
    auto key_path = KLV_TRY(resolve_key(c, r.key));
    if (!key_path) return Waiting{};
    KLV_TRY(jump_host::save(c, {*server_id, r.host, r.port, r.username, *key_path}));
    return Applied{{}, *server_id, KLV_TRY(updated_at(c, UpdatedRow::JumpHost, *server_id)), false};
}

Result<ApplyOutcome> route(ApplyContext& ctx, const RouteData& r) {
    auto& c = ctx.c;
    const std::set<std::string> distinct(r.hops.begin(), r.hops.end());
    if (r.hops.empty() || r.hops.size() > kMaxHops || distinct.size() != r.hops.size() ||
        distinct.contains(r.server))
        return fail("the synced route is invalid");
    auto server_id = KLV_TRY(live_local(c, r.server));
    if (!server_id) return Waiting{};
    std::vector<std::string> hops;
    for (const auto& hop : r.hops) {
        auto local = KLV_TRY(live_local(c, hop));
        if (!local) return Waiting{};
        hops.push_back(std::move(*local));
    }
    KLV_TRY(route::store(c, *server_id, hops, false));
    return Applied{{}, *server_id, KLV_TRY(route_updated_at(c, *server_id)), false};
}

Result<ApplyOutcome> snippet(ApplyContext& ctx, const std::optional<std::string>& local,
                             const SnippetData& r) {
    models::CommandSnippetInput in;
    in.id = local;
    in.label = r.label;
    in.command = r.command;
    in.tags = r.tags;
    auto saved = KLV_TRY(database::save_command_snippet(ctx.c, in));
    return Applied{{}, saved.id, saved.updated_at, false};
}

Result<ApplyOutcome> runbook(ApplyContext& ctx, const std::optional<std::string>& local,
                             const RunbookData& r) {
    if (auto parsed = runbook_runner::parse(r.content_yaml); !parsed)
        return std::unexpected(std::move(parsed.error()).context("the synced runbook is invalid"));
    auto id = KLV_TRY(database::save_runbook_from(ctx.c, r.name, r.description, r.content_yaml,
                                                  local, runbook_versions::VersionSource::sync));
    return Applied{{}, id, KLV_TRY(updated_at(ctx.c, UpdatedRow::Runbook, id)), false};
}

}  // namespace

Result<std::optional<std::string>> live_local(sqlite::Connection& c, std::string_view item_id) {
    auto m = KLV_TRY(sync_store::mapping(c, item_id));
    if (!m || m->deleted) return std::nullopt;
    // A held version that already stands for a row (an identity or credential waiting for the
    // keyring to take its password, or a newer version waiting for what it names) still has
    // that row here: items that name it link to it instead of losing the link.
    if (m->pending && !m->local_id) return std::nullopt;
    return m->local_id;
}

Result<std::optional<std::string>> resolve_key(sqlite::Connection& c, const KeyRef& ref) {
    if (ref.form == KeyRef::Form::Path) return std::optional<std::string>(ref.value);
    return live_local(c, ref.value);
}

void keep_unknown_to_writer(ServerData& incoming,
                            const std::optional<models::SshOptions>& local_ssh,
                            const std::optional<models::ConsoleOptions>& local_console) {
    const auto rev = incoming.options_rev;
    if (rev >= kServerOptionsRev) return;
    if (incoming.ssh_options && local_ssh) {
        auto& in = *incoming.ssh_options;
        const auto& l = *local_ssh;
        if (rev == 0) {
            in.env_vars = l.env_vars;
            in.proxy = l.proxy;
            in.compression = l.compression;
            in.mosh = l.mosh;
        }
        if (rev <= 1) in.vpn_profile = l.vpn_profile;
        if (rev <= 2) in.pkcs11_provider = l.pkcs11_provider;
        if (rev <= 3) in.external_password = l.external_password;
    }
    if (incoming.console_options && local_console) {
        auto& in = *incoming.console_options;
        if (rev == 0) in.encoding = local_console->encoding;
        if (rev <= 4) in.highlight = local_console->highlight;
    }
}

Status release_borrowed(sqlite::Connection& c, std::string_view server_id, SideEffects& effects) {
    if (auto entry = KLV_TRY(borrowed_entry(c, server_id)))
        effects.defer(Deferred::Kind::KeyringEntry, std::move(*entry));
    return {};
}

Result<ApplyOutcome> upsert_local(ApplyContext& ctx, std::string_view item_id,
                                  const std::optional<std::string>& local_id,
                                  const ItemPlaintext& item, SideEffects& effects) {
    if (!item.data) return fail("a tombstone has no row to write");
    return std::visit(
        [&](const auto& r) -> Result<ApplyOutcome> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ServerData>)
                return server(ctx, local_id, r, effects);
            else if constexpr (std::is_same_v<R, IdentityData>)
                return identity(ctx, local_id, r, effects);
            else if constexpr (std::is_same_v<R, CredentialData>)
                return credential(ctx, r, effects);
            else if constexpr (std::is_same_v<R, SshKeyData>)
                return ssh_key(ctx, item_id, local_id, r, effects);
            else if constexpr (std::is_same_v<R, JumpHostData>)
                return jump(ctx, r);
            else if constexpr (std::is_same_v<R, RouteData>)
                return route(ctx, r);
            else if constexpr (std::is_same_v<R, SnippetData>)
                return snippet(ctx, local_id, r);
            else
                return runbook(ctx, local_id, r);
        },
        *item.data);
}

}  // namespace klv::sync_local

// Saving, reading, deleting servers and their notes.
#include "inventory/commands/server_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/commands/bulk_edit.hpp"
#include "inventory/commands/identity_resolve.hpp"
#include "inventory/commands/server_edit.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "inventory/commands/server_save.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/host_identity/target.hpp"
#include "models/server.hpp"
#include "models/text_rules.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"
#include "sync/engine/signals.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/store/worker.hpp"
#include "tunnels/proxy_passwords.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::servers {
namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::size_t kBastionNamesShown = 5;

bool given(const std::optional<std::string>& id) {
    return id && !id->empty();
}

// Spaces anywhere go (IDs are often copied in groups of three digits); aliases are lower case.
std::optional<std::string> normalized_anydesk_id(const std::string& raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t start = i;
        const char32_t c = models::text::decode_one(raw, i);
        if (models::text::is_whitespace(c)) continue;
        for (std::size_t k = start; k < i; ++k) {
            char b = raw[k];
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            out += b;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Steps 2 to 11 of a save; the event learns the id once there is one.
SaveOutcome save_steps(SharedDatabase& db, models::ServerInput& input,
                       const klv::identities::ServerLinks& links,
                       std::optional<models::SshProxy>& previous_proxy) {
    if (!given(input.id)) input.id.reset();
    if (input.id) {
        auto c = db.lock();
        KLV_TRY(refuse_managed(*c, *input.id));
        previous_proxy = proxy_tunnel::stored_proxy(*c, *input.id);
    }
    if (input.group_name) {
        std::string path = group_defaults::normalize_path(*input.group_name);
        input.group_name = path.empty() ? std::nullopt : std::optional(std::move(path));
    }
    const auto resolved =
        KLV_TRY(identities::resolve(db, sync_secrets::OsSecrets(), input, links, false));
    {
        auto c = db.lock();
        KLV_TRY(require_server_edit(*c, input.id, input.environment));
    }
    KLV_TRY(check_ssh_options(input.ssh_options));
    if (input.anydesk_id) input.anydesk_id = normalized_anydesk_id(*input.anydesk_id);
    if (auto valid = database::validate_server_input(input); !valid)
        return std::unexpected(DomainError::validation("server", valid.error().message()));
    if (auto problem = host_identity::validate_target(input.host, input.port))
        return std::unexpected(DomainError::validation("host", *problem));
    if (!input.id) input.id = uuid_v4();
    return save_profile_linked(db, input, resolved);
}

Result<std::vector<std::string>> bastion_users(database::Connection& c,
                                               std::string_view server_id) {
    auto q = KLV_TRY(
        c.prepare("SELECT DISTINCT s.id, s.name FROM server_route_hops r JOIN servers s ON s.id = "
                  "r.server_id WHERE r.hop_server_id = ?1 ORDER BY s.name COLLATE NOCASE"));
    KLV_TRY(q.bind(1, server_id));
    std::vector<std::string> names;
    while (KLV_TRY(q.step()))
        names.push_back(KLV_TRY(q.row().text_at(1, "name")));
    return names;
}

std::string bastion_message(const std::vector<std::string>& names) {
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < kBastionNamesShown; ++i) {
        if (i > 0) shown += ", ";
        shown += names[i];
    }
    if (names.size() > kBastionNamesShown) shown += ", \u2026";
    return fmt::format(
        "This server is a bastion on the route of {}. Remove it from their routes in the server "
        "editor before deleting it.",
        shown);
}

template <class T>
std::expected<T, DomainError> internal_of(Result<T> result) {
    if (!result) return std::unexpected(DomainError::internal(result.error()));
    return std::move(*result);
}

// The health caches keep only servers that still exist; a failed read leaves them alone.
void prune_health(SharedDatabase& db, const ServerRuntime& runtime) {
    if (!runtime.keep_health_of) return;
    auto c = db.lock();
    if (auto ids = database::server_ids(*c)) runtime.keep_health_of(*ids);
}

}  // namespace

std::string audit_target(const models::ServerInput& input) {
    std::string target =
        fmt::format("{} ({})", input.name,
                    models::address_text(input.username, input.host, input.port, input.ftp_port,
                                         models::ftp_only(input.protocols)));
    if (input.secret && !input.secret->empty()) {
        const std::string& secret = *input.secret;
        for (auto at = target.find(secret); at != std::string::npos;
             at = target.find(secret, at + kMask.size())) {
            target.replace(at, secret.size(), kMask);
        }
    }
    return target;
}

std::pair<audit_log::AuditEvent, SaveOutcome> save_server(
    SharedDatabase& db, sync_worker::Worker* worker, models::ServerInput input,
    const std::optional<klv::identities::ServerLinksInput>& links) {
    const bool typed_password = input.secret && !input.secret->empty();
    audit_log::AuditEvent event(typed_password ? audit_log::AuditAction::kCredentialSave
                                               : audit_log::AuditAction::kServerSave);
    event.target = audit_target(input);
    if (input.ssh_options && input.ssh_options->legacy_algorithms)
        event.detail = "legacy SSH algorithms allowed";

    std::optional<models::SshProxy> previous_proxy;
    const klv::identities::ServerLinks requested =
        links ? links->links() : klv::identities::ServerLinks{};
    SaveOutcome saved = save_steps(db, input, requested, previous_proxy);
    if (saved) sync_worker::nudge(worker);
    // The input's copy of a password (typed, or the identity's) is not needed any more.
    if (input.secret) vault_crypto::wipe(input.secret->data(), input.secret->size());
    if (input.id) event.server_id = *input.id;
    if (saved) {
        proxy_tunnel::forget_if_unused(db, previous_proxy);
    }
    return {std::move(event), std::move(saved)};
}

std::expected<std::vector<models::Server>, DomainError> list_servers(AppState& state) {
    const auto runtime = server_runtime();
    // A reading connection: the list answers from the last commit while a background pass holds
    // the writer.
    auto servers = KLV_TRY(internal_of(database::list_servers(*state.db.read())));
    if (runtime.keep_health_of) {
        std::unordered_set<std::string> ids;
        ids.reserve(servers.size());
        for (const auto& server : servers)
            ids.insert(server.id);
        runtime.keep_health_of(ids);
    }
    return servers;
}

std::expected<void, DomainError> remove_server(AppState& state, sync_worker::Worker* worker,
                                               std::string_view server_id) {
    SharedDatabase& db = state.db;
    const std::string id(server_id);
    const std::string own = models::server_secret_ref(id);
    const auto runtime = server_runtime();

    std::optional<models::SshProxy> proxy;
    std::optional<std::string> borrowed;
    {
        auto c = db.lock();
        KLV_TRY(require_server_edit(*c, id, std::nullopt));
    }
    {
        auto c = db.lock();
        auto users = KLV_TRY(internal_of(bastion_users(*c, id)));
        if (!users.empty())
            return std::unexpected(DomainError::validation("server", bastion_message(users)));
    }
    {
        auto c = db.lock();
        proxy = proxy_tunnel::stored_proxy(*c, id);
    }
    {
        auto c = db.lock();
        borrowed = KLV_TRY(internal_of(sync_local::borrowed_entry(*c, id)));
    }
    // Copies that still borrow the password get their own before the rows go; whether the own
    // entry can then go is known here, but it is deleted only once the rows are.
    const auto waiting = KLV_TRY(internal_of(sync_local::hand_over_password(db, id)));
    bool forget_own = false;
    if (waiting.empty()) {
        auto stored = KLV_TRY(internal_of(vault::platform::get_secret(own)));
        forget_own = stored.has_value();
        if (stored) vault_crypto::wipe(stored->data(), stored->size());
    }
    std::vector<std::string> tunnels;
    {
        auto c = db.lock();
        tunnels = KLV_TRY(internal_of(database::tunnel_ids_for_server(*c, id)));
    }
    if (runtime.stop_tunnels && !tunnels.empty()) runtime.stop_tunnels(tunnels);
    {
        auto c = db.lock();
        auto deleted = [&]() -> Status {
            auto tx = KLV_TRY(sqlite::Transaction::begin(*c));
            KLV_TRY(database::delete_server_rows(*c, id));
            return tx.commit();
        }();
        if (!deleted) {
            // The rows stay, their processes are gone.
            if (runtime.record_stopped && !tunnels.empty()) runtime.record_stopped(*c, tunnels);
            return std::unexpected(DomainError::internal(deleted.error()));
        }
    }
    if (forget_own) forget_own_password(id, own);
    if (borrowed) release(db, *borrowed);
    proxy_tunnel::forget_if_unused(db, proxy);
    if (runtime.forget_health) runtime.forget_health(id);
    if (runtime.end_transfer_master) runtime.end_transfer_master(id);
    if (runtime.forget_file_route) runtime.forget_file_route(id);
    // Entries of servers deleted by other paths (sync) go as well.
    prune_health(db, runtime);
    sync_worker::nudge(worker);
    return {};
}

std::expected<std::string, DomainError> save_notes(AppState& state, sync_worker::Worker* worker,
                                                   const std::string& server_id,
                                                   const std::string& notes) {
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kServerSave)
                     .with_server(server_id)
                     .with_detail("notes");
    auto saved = [&]() -> std::expected<std::string, DomainError> {
        {
            auto c = state.db.lock();
            KLV_TRY(require_server_edit(*c, server_id, std::nullopt));
        }
        if (notes.size() > kNotesLimit)
            return std::unexpected(DomainError::validation("notes", "notes are limited to 64 KiB"));
        KLV_TRY(reject_known_secret("notes", notes));
        auto c = state.db.lock();
        std::string updated_at = time::store_now();
        const bool blank = utf8::is_blank(notes);
        // Stored as typed, surrounding spaces included; notes of nothing but spaces are none.
        auto changed = KLV_TRY(internal_of(
            blank ? database::execute(
                        *c, "UPDATE servers SET notes = NULL, updated_at = ?2 WHERE id = ?1",
                        {server_id, updated_at})
                  : database::execute(
                        *c, "UPDATE servers SET notes = ?2, updated_at = ?3 WHERE id = ?1",
                        {server_id, notes, updated_at})));
        if (changed == 0) return std::unexpected(DomainError::internal("server not found"));
        return updated_at;
    }();
    auto result = audit_log::observe(std::move(event), std::move(saved));
    if (result) {
        {
            auto c = state.db.lock();
            (void)sync_worker::mark_change(*c, sync_worker::ItemKind::Server, server_id);
        }
        sync_worker::nudge(worker);
    }
    return result;
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "server_save",
        [](AppState& state, dispatch::AppHandle app,
           dispatch::Arg<"input", models::ServerInput> input,
           dispatch::Arg<"links", std::optional<klv::identities::ServerLinksInput>> links)
            -> SaveOutcome {
            KLV_TRY(require_unlocked(state));
            auto [event, result] = save_server(state.db, sync_worker::registered(*app.states),
                                               std::move(*input), *links);
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add("servers_list", [](AppState& state) { return list_servers(state); });
    table.add(
        "server_get",
        [](AppState& state,
           dispatch::Arg<"id", std::string> id) -> std::expected<models::Server, DomainError> {
            return connect_server::load_server(state, *id);
        });
    table.add_blocking("server_delete",
                       [](AppState& state, dispatch::AppHandle app,
                          dispatch::Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = audit_log::AuditEvent(audit_log::AuditAction::kServerDelete)
                                            .with_server(*id)
                                            .with_detail("profile and stored credential");
                           return audit_log::observe(
                               std::move(event),
                               remove_server(state, sync_worker::registered(*app.states), *id));
                       });
    table.add_blocking(
        "server_notes_save",
        [](AppState& state, dispatch::AppHandle app,
           dispatch::Arg<"server_id", std::string> server_id,
           dispatch::Arg<"notes", std::string> notes) -> std::expected<std::string, DomainError> {
            KLV_TRY(require_unlocked(state));
            return save_notes(state, sync_worker::registered(*app.states), *server_id, *notes);
        });
    bulk_edit::register_commands(table);
}

}  // namespace klv::commands::servers

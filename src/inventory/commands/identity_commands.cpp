// The identity commands: the overview the identities screen and the server editor read, and the
// save and delete of an identity, which re-save every server that uses it.

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/identity_resolve.hpp"
#include "inventory/group_defaults.hpp"
#include "store/keyring/os_secrets.hpp"
#include "sync/engine/signals.hpp"
#include "sync/store/identity_gate.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::identities {
namespace {

struct Sharing {
    bool sync_enabled = false;
    bool shared = false;
    std::vector<std::string> waiting_for;
    std::optional<std::string> checked_at;
};

struct SaveResult {
    rows::Identity identity;
    RewriteReport rewrite;
};

}  // namespace
}  // namespace klv::commands::identities

template <>
struct klv::records::Schema<klv::commands::identities::Sharing> {
    using R = klv::commands::identities::Sharing;
    static constexpr std::string_view name = "IdentitySharing";
    static constexpr auto fields =
        std::tuple{field("sync_enabled", &R::sync_enabled), field("shared", &R::shared),
                   field("waiting_for", &R::waiting_for), field("checked_at", &R::checked_at)};
};

template <>
struct klv::records::Schema<klv::commands::identities::SaveResult> {
    using R = klv::commands::identities::SaveResult;
    static constexpr std::string_view name = "IdentitySaveResult";
    static constexpr auto fields =
        std::tuple{field("identity", &R::identity), field("rewrite", &R::rewrite)};
};

namespace klv::commands::identities {
namespace {

using Json = std::expected<nlohmann::json, DomainError>;

Json overview(SharedDatabase& db) {
    auto c = db.lock();
    auto identities = rows::list(*c);
    if (!identities) return std::unexpected(DomainError::internal(identities.error()));
    auto defaults = group_defaults::list(*c);
    if (!defaults) return std::unexpected(DomainError::internal(defaults.error()));
    auto links = rows::all_links(*c);
    if (!links) return std::unexpected(DomainError::internal(links.error()));
    auto gate = sync_capabilities::load(*c);
    Sharing sharing{.sync_enabled = sync_engine::enabled(*c),
                    .shared = gate.shared,
                    .waiting_for = gate.waiting_for,
                    .checked_at = gate.checked_at};
    return nlohmann::json{{"identities", records::to_value(*identities)},
                          {"group_defaults", records::to_value(*defaults)},
                          {"server_links", records::to_value(*links)},
                          {"sharing", records::to_value(sharing)}};
}

Result<std::vector<std::string>> linked_servers(database::Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT id FROM servers WHERE identity_id = ?1 ORDER BY name COLLATE NOCASE, id"));
    KLV_TRY(q.bind(1, id));
    std::vector<std::string> ids;
    while (KLV_TRY(q.step()))
        ids.push_back(KLV_TRY(q.row().text_at(0, "id")));
    return ids;
}

std::expected<SaveResult, DomainError> save(SharedDatabase& db, sync_worker::Worker* worker,
                                            rows::IdentityInput input,
                                            audit_log::AuditEvent& event) {
    event.target = input.name;
    if (auto problem = rows::validate(input))
        return std::unexpected(DomainError::validation(problem->first, problem->second));
    if (auto st = reject_known_secret("identity", rows::IdentityInput::persistent_text(input)); !st)
        return std::unexpected(st.error());
    const std::string id = input.id && !input.id->empty() ? *input.id : uuid_v4();

    bool created = false;
    {
        auto c = db.lock();
        auto written = [&]() -> Status {
            auto tx = KLV_TRY(sqlite::Transaction::begin(*c));
            created = !KLV_TRY(rows::get(*c, id)).has_value();
            KLV_TRY(rows::upsert(*c, id, input));
            return tx.commit();
        }();
        if (!written) return std::unexpected(DomainError::internal(written.error()));
    }

    // The keyring after the commit: a row without its password is repaired by saving again,
    // while a password without its row would be a secret nobody can see or delete.
    const sync_secrets::OsSecrets secrets;
    const std::string ref = rows::secret_ref(id);
    Status stored;
    if (input.auth_type == "key")
        stored = secrets.remove(ref);
    else if (input.secret && !input.secret->empty())
        stored = secrets.set(ref, *input.secret);
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));

    std::vector<std::string> servers;
    {
        auto c = db.lock();
        auto linked = linked_servers(*c, id);
        if (!linked) return std::unexpected(DomainError::internal(linked.error()));
        servers = std::move(*linked);
    }
    SaveResult result;
    result.rewrite = rewrite_servers(db, worker, servers);
    {
        auto c = db.lock();
        (void)sync_worker::mark_change(*c, sync_worker::ItemKind::Identity, id);
        sync_worker::nudge(worker);
        auto saved = rows::get(*c, id);
        if (!saved || !*saved)
            return std::unexpected(DomainError::internal(
                saved ? Error("the saved identity could not be read back") : saved.error()));
        result.identity = std::move(**saved);
    }
    event.detail = std::string(created ? "created" : "updated") + "; " + result.rewrite.summary();
    return result;
}

std::expected<RewriteReport, DomainError> remove(SharedDatabase& db, sync_worker::Worker* worker,
                                                 const std::string& id,
                                                 audit_log::AuditEvent& event) {
    std::vector<std::string> servers;
    {
        auto c = db.lock();
        auto found = rows::get(*c, id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        if (!*found)
            return std::unexpected(DomainError::validation("id", "the identity no longer exists"));
        event.target = (*found)->name;
        auto deleted = [&]() -> Result<std::vector<std::string>> {
            auto tx = KLV_TRY(sqlite::Transaction::begin(*c));
            auto ids = KLV_TRY(rows::delete_rows(*c, id));
            KLV_TRY(tx.commit());
            return ids;
        }();
        if (!deleted) return std::unexpected(DomainError::internal(deleted.error()));
        servers = std::move(*deleted);
    }
    if (auto st = sync_secrets::OsSecrets().remove(rows::secret_ref(id)); !st)
        return std::unexpected(DomainError::internal(st.error()));
    auto report = rewrite_servers(db, worker, servers);
    {
        auto c = db.lock();
        (void)sync_worker::mark_change(*c, sync_worker::ItemKind::Identity, id);
    }
    sync_worker::nudge(worker);
    event.detail = report.summary();
    return report;
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    table.add("identities_overview", [](AppState& state) -> Json {
        if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
        return overview(state.db);
    });
    table.add_blocking("identity_save",
                       [](AppState& state, dispatch::AppHandle app,
                          dispatch::Arg<"input", rows::IdentityInput> input)
                           -> std::expected<SaveResult, DomainError> {
                           if (auto ok = require_unlocked(state); !ok)
                               return std::unexpected(ok.error());
                           audit_log::AuditEvent event(audit_log::AuditAction::kIdentitySave);
                           auto result = save(state.db, sync_worker::registered(*app.states),
                                              std::move(*input), event);
                           return audit_log::observe(std::move(event), std::move(result));
                       });
    table.add_blocking(
        "identity_delete",
        [](AppState& state, dispatch::AppHandle app,
           dispatch::Arg<"id", std::string> id) -> std::expected<RewriteReport, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            audit_log::AuditEvent event(audit_log::AuditAction::kIdentityDelete);
            event.target = *id;
            auto result = remove(state.db, sync_worker::registered(*app.states), *id, event);
            return audit_log::observe(std::move(event), std::move(result));
        });
}

}  // namespace klv::commands::identities

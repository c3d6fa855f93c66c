#include "runbooks/commands/library.hpp"

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/runbook.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/scheduler/invalidation.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/team_shared.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/domain_error/known_secret.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "sync/engine/signals.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::runbooks {
namespace {

using dispatch::Arg;
using runbook_versions::RunbookVersion;

std::expected<void, DomainError> reject_secrets(std::string_view name, std::string_view description,
                                                std::string_view yaml) {
    KLV_TRY(reject_known_secret("runbook.name", name));
    KLV_TRY(reject_known_secret("runbook.description", description));
    KLV_TRY(reject_known_secret("runbook.content_yaml", yaml));
    return {};
}

std::expected<models::RunbookSpec, DomainError> require_parses(std::string_view yaml) {
    auto spec = runbook_runner::parse(yaml);
    if (!spec)
        return std::unexpected(DomainError::validation("content_yaml", spec.error().display()));
    return std::move(*spec);
}

// What every save and restore does after the row and its version are written; the command
// nudges the sync worker once it succeeded.
void after_change(sqlite::Connection& c, const std::string& id,
                  std::chrono::system_clock::time_point now) {
    (void)runbook_scheduler::disable_changed_schedules(c, id, now);
    (void)sync_worker::mark_change(c, sync_store::ItemKind::Runbook, id);
}

std::expected<std::vector<RunbookVersion>, DomainError> versions_of(sqlite::Connection& c,
                                                                    std::string_view runbook_id) {
    auto q = c.prepare("SELECT * FROM runbook_versions WHERE runbook_id = ?1 ORDER BY number DESC");
    if (!q) return std::unexpected(DomainError::internal(q.error()));
    if (auto st = q->bind(1, runbook_id); !st)
        return std::unexpected(DomainError::internal(st.error()));
    std::vector<RunbookVersion> out;
    while (true) {
        auto more = q->step();
        if (!more) return std::unexpected(DomainError::internal(more.error()));
        if (!*more) break;
        auto v = runbook_versions::row_to_version(q->row());
        if (!v) return std::unexpected(DomainError::internal(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

std::expected<models::RunbookSpec, DomainError> spec_of(AppState& state, const std::string& id) {
    std::string yaml;
    {
        auto db = state.db.lock();
        auto runbook = team_shared::runbook_for_run(*db, id);
        if (!runbook) return std::unexpected(DomainError::internal(runbook.error()));
        yaml = std::move(runbook->content_yaml);
    }
    auto spec = runbook_runner::parse(yaml);
    if (!spec) return std::unexpected(DomainError::internal(spec.error()));
    return klv::runbooks::with_placeholders_declared(std::move(*spec));
}

}  // namespace

std::expected<void, DomainError> refuse_shared_id(sqlite::Connection& c,
                                                  const std::optional<std::string>& runbook_id) {
    if (!runbook_id) return {};
    auto shared = team_shared::shared_runbook(c, *runbook_id);
    if (!shared) return std::unexpected(DomainError::internal(shared.error()));
    if (*shared) return std::unexpected(DomainError::validation("runbook", kSharedRunbookMessage));
    return {};
}

std::expected<std::string, DomainError> runbook_save(AppState& state, const SaveInput& input,
                                                     std::chrono::system_clock::time_point now) {
    KLV_TRY(reject_secrets(input.name, input.description, input.content_yaml));
    // The document is read once; its plan hash is worked out from what was read, before the
    // lock, and handed to the version.
    auto spec = KLV_TRY(require_parses(input.content_yaml));
    std::string plan_hash = runbook_versions::plan_hash_of(input.content_yaml, std::move(spec));
    auto db = state.db.lock();
    KLV_TRY(refuse_shared_id(*db, input.id));
    // Seeding rewrites a built-in runbook at every start, so an edit in place would be lost.
    if (input.id) {
        auto existing = database::get_runbook(*db, *input.id);
        if (existing && existing->builtin)
            return std::unexpected(DomainError::validation("runbook", kBuiltinRunbookMessage));
    }
    auto saved = database::save_runbook_from(*db, input.name, input.description, input.content_yaml,
                                             input.id, runbook_versions::VersionSource::save,
                                             std::nullopt, std::move(plan_hash));
    if (!saved) return std::unexpected(DomainError::internal(saved.error()));
    after_change(*db, *saved, now);
    return std::move(*saved);
}

std::expected<std::string, DomainError> runbook_version_restore(
    AppState& state, const std::string& runbook_id, const std::string& version_id,
    std::chrono::system_clock::time_point now) {
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kRunbookSave).with_target(runbook_id);
    std::optional<std::uint32_t> attempted;
    auto result = [&]() -> std::expected<std::string, DomainError> {
        auto db = state.db.lock();
        KLV_TRY(refuse_shared_id(*db, runbook_id));
        auto runbook = database::get_runbook(*db, runbook_id);
        if (!runbook) return std::unexpected(DomainError::internal(runbook.error()));
        if (runbook->builtin)
            return std::unexpected(DomainError::validation("runbook", kBuiltinRunbookMessage));
        auto version = runbook_versions::get(*db, version_id);
        if (!version) return std::unexpected(DomainError::internal(version.error()));
        if (!*version || (*version)->runbook_id != runbook_id)
            return std::unexpected(
                DomainError::validation("version_id", "that version does not exist"));
        const RunbookVersion& v = **version;
        KLV_TRY(reject_secrets(v.name, v.description, v.content_yaml));
        auto spec = KLV_TRY(require_parses(v.content_yaml));
        attempted = v.number;
        auto saved = database::save_runbook_from(
            *db, v.name, v.description, v.content_yaml, runbook_id,
            runbook_versions::VersionSource::restore, v.number,
            runbook_versions::plan_hash_of(v.content_yaml, std::move(spec)));
        if (!saved) return std::unexpected(DomainError::internal(saved.error()));
        after_change(*db, runbook_id, now);
        return runbook_id;
    }();
    event.detail =
        attempted ? fmt::format("restored version {}", *attempted) : std::string("restore");
    return audit_log::observe(std::move(event), std::move(result));
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add(
        "runbook_save",
        [&clock](AppState& state, dispatch::AppHandle app, Arg<"id", std::optional<std::string>> id,
                 Arg<"name", std::string> name, Arg<"description", std::string> description,
                 Arg<"content_yaml", std::string> content_yaml)
            -> std::expected<std::string, DomainError> {
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookSave)
                             .with_target(*name)
                             .with_detail(*id ? "updated" : "created");
            SaveInput input{*id, *name, *description, *content_yaml};
            auto saved = runbook_save(state, input, clock.wall_now());
            if (saved) sync_worker::nudge(*app.states);
            return audit_log::observe(std::move(event), std::move(saved));
        });
    table.add("runbook_get",
              [](AppState& state,
                 Arg<"id", std::string> id) -> std::expected<models::Runbook, DomainError> {
                  auto db = state.db.read();
                  auto runbook = database::get_runbook(*db, *id);
                  if (!runbook) return std::unexpected(DomainError::internal(runbook.error()));
                  return std::move(*runbook);
              });
    table.add("runbooks_shared_list",
              [](AppState& state)
                  -> std::expected<std::vector<team_shared::SharedRunbookEntry>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  auto db = state.db.read();
                  auto shared = team_shared::shared_runbooks(*db);
                  if (!shared) return std::unexpected(DomainError::internal(shared.error()));
                  std::vector<team_shared::SharedRunbookEntry> entries;
                  for (const auto& s : *shared)
                      entries.push_back(team_shared::entry_of(s));
                  return entries;
              });
    table.add("runbook_spec",
              [](AppState& state,
                 Arg<"id", std::string> id) -> std::expected<models::RunbookSpec, DomainError> {
                  return spec_of(state, *id);
              });
    table.add(
        "runbook_version_restore",
        [&clock](
            AppState& state, dispatch::AppHandle app, Arg<"runbook_id", std::string> runbook_id,
            Arg<"version_id", std::string> version_id) -> std::expected<std::string, DomainError> {
            auto restored =
                runbook_version_restore(state, *runbook_id, *version_id, clock.wall_now());
            if (restored) sync_worker::nudge(*app.states);
            return restored;
        });
    table.add("runbook_versions_list",
              [](AppState& state, Arg<"runbook_id", std::string> runbook_id)
                  -> std::expected<std::vector<RunbookVersion>, DomainError> {
                  auto db = state.db.read();
                  return versions_of(*db, *runbook_id);
              });
}

}  // namespace klv::commands::runbooks

#include "operations/health/commands/check_commands.hpp"

#include <utility>

#include "ai/risk.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/page_events.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/wake.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::commands::health {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;
using health_checks::CommandSpec;

// "http", "tcp", "dns", or the command kind with what the read-only check says.
std::string kind_detail(const health_checks::CheckSpec& spec) {
    const auto* command = std::get_if<CommandSpec>(&spec);
    if (!command) return std::string(health_checks::kind_of(spec));
    if (!ai_control::approval::is_destructive(command->command))
        return "command \u00b7 passes the read-only check";
    return command->changes_nothing ? "command \u00b7 confirmed as changing nothing"
                                    : "command \u00b7 fails the read-only check";
}

std::expected<health_checks::HealthCheck, DomainError> save(
    AppState& state, const health_checks::HealthCheckInput& input) {
    auto refused = [](std::string_view message) {
        return std::unexpected(DomainError::validation("health_check", message));
    };
    redaction::wait_for_preload();
    auto db = state.db.lock();
    const auto now = time::Clock::now();
    auto valid = health_checks::validate(*db, input);
    if (!valid) return refused(valid.error());
    auto saved = health_checks::insert(
        *db, {input.server_id, std::move(valid->first), std::move(valid->second)}, now);
    if (!saved) return refused(saved.error().display());
    return std::move(*saved);
}

}  // namespace

std::expected<health_checks::CheckResult, DomainError> run_check_now(AppState& state,
                                                                     dispatch::AppHandle app,
                                                                     std::string_view id) {
    KLV_TRY(require_unlocked(state));
    auto check = [&]() -> std::expected<health_checks::HealthCheck, DomainError> {
        auto db = state.db.lock();
        auto found = health_checks::get(*db, id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        if (!*found)
            return std::unexpected(DomainError::validation("id", "the check does not exist"));
        return std::move(**found);
    }();
    if (!check) return std::unexpected(std::move(check.error()));
    const auto* command = std::get_if<CommandSpec>(&check->spec);
    std::optional<AuditEvent> event;
    if (command)
        event = AuditEvent(AuditAction::kRemoteRun)
                    .with_server(check->server_id)
                    .with_command(command->command)
                    .with_detail("health check");
    auto body = [&]() -> std::expected<health_checks::CheckResult, DomainError> {
        if (command) {
            static const std::vector<std::string> keys = {"protocols.ssh",
                                                          "execution.remote_commands"};
            KLV_TRY(connect_server::connect_server(state, check->server_id, keys,
                                                   connect_server::GrantCapability::commands));
        }
        const auto cancel = child_cancel::make_flag();
        auto registration = child_cancel::register_flag(cancel);
        auto result = health_checks::execute(state.db, *check, false, cancel);
        if (!result) return std::unexpected(DomainError::remote("the check was stopped"));
        redaction::wait_for_preload();
        std::vector<operations::alerts::OperatorAlert> alerts;
        bool desktop = false;
        {
            auto db = state.db.lock();
            auto recorded = health_checks::record(*db, *check, *result, time::Clock::now());
            if (!recorded) return std::unexpected(DomainError::internal(recorded.error()));
            alerts = std::move(*recorded);
            if (auto settings = database::load_settings(*db))
                desktop = settings->desktop_notifications_enabled;
        }
        if (!alerts.empty()) {
            (void)dispatch::page_events::emit("operator-alerts-changed");
            fired_alerts::hand_off(app, {fired_alerts::Source::health_check, check->server_name,
                                         std::move(alerts), desktop});
        }
        return std::move(*result);
    };
    auto result = body();
    if (event) audit_log::writer::emit(audit_log::with_result(std::move(*event), result));
    return result;
}

void register_check_commands(dispatch::CommandTable& table) {
    table.add("health_check_save",
              [](AppState& state, dispatch::AppHandle app,
                 Arg<"input", health_checks::HealthCheckInput> input)
                  -> std::expected<health_checks::HealthCheck, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  auto event = AuditEvent(AuditAction::kHealthCheckSave)
                                   .with_server(input->server_id)
                                   .with_detail(kind_detail(input->spec));
                  auto saved = audit_log::observe(std::move(event), save(state, *input));
                  if (saved) health_monitor::wake(*app.states);
                  return saved;
              });
    table.add(
        "health_check_delete",
        [](AppState& state, Arg<"id", std::string> id) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kHealthCheckDelete).with_target(*id);
            std::expected<void, DomainError> result;
            {
                auto db = state.db.lock();
                for (const char* sql : {"DELETE FROM health_check_results WHERE check_id = ?1",
                                        "DELETE FROM health_checks WHERE id = ?1"}) {
                    auto st = db->prepare(sql);
                    Status done = st ? st->bind(1, *id) : Status(std::unexpected(st.error()));
                    if (done) done = st->run();
                    if (!done) {
                        result = std::unexpected(DomainError::internal(done.error()));
                        break;
                    }
                }
            }
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add(
        "health_checks_list",
        [](AppState& state) -> std::expected<std::vector<health_checks::HealthCheck>, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto db = state.db.lock();
            auto rows = health_checks::select(*db, "", std::nullopt);
            if (!rows) return std::unexpected(DomainError::internal(rows.error()));
            std::vector<health_checks::HealthCheck> out;
            out.reserve(rows->size());
            for (auto& [check, newest] : *rows) {
                auto results = health_checks::recent(*db, check.id);
                if (!results) return std::unexpected(DomainError::internal(results.error()));
                check.recent = std::move(*results);
                out.push_back(std::move(check));
            }
            return out;
        });
    table.add_blocking(
        "health_check_run",
        [](AppState& state, dispatch::AppHandle app,
           Arg<"id", std::string> id) -> std::expected<health_checks::CheckResult, DomainError> {
            return run_check_now(state, app, *id);
        });
}

}  // namespace klv::commands::health

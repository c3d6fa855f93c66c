#include "operations/health/commands/health_commands.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/page_events.hpp"
#include "base/try.hpp"
#include "operations/alerts/health_samples.hpp"
#include "operations/health/collector/capacity_forecast.hpp"
#include "operations/health/collector/health_probe.hpp"
#include "operations/health/commands/check_commands.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/health_state.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_stream.hpp"
#include "store/settings/settings_store.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::health {

namespace {

using dispatch::Arg;
using health_collector::HealthSnapshot;

constexpr std::string_view kStopped = "the health collection was stopped";
// How long after a first reading without rates the second one is taken.
constexpr auto kSecondReadingAfter = std::chrono::seconds(1);

const std::vector<std::string>& policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh"};
    return keys;
}

// Both collect commands take the snapshot by these same steps; only the recording one goes on.
// With a run id the collection can be stopped by health_collect_cancel: a probe that never ends
// (a `df` hanging on a dead mount) is ended on the server too, and nothing is recorded.
std::expected<std::pair<HealthSnapshot, models::Server>, DomainError> take_snapshot(
    AppState& state, HealthState& health, TransferManager& manager, std::string_view server_id,
    const std::optional<std::string>& run_id) {
    KLV_TRY(require_unlocked(state));
    if (run_id) KLV_TRY(remote::validate_run_id(*run_id));
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    auto held = run_id ? remote_stream::hold(*run_id) : std::nullopt;
    if (run_id && !held)
        return std::unexpected(DomainError::validation("runId", remote::kRunInProgressMessage));
    const child_cancel::Flag cancel = held ? held->flag() : nullptr;
    const bool heavy = health.heavy_due(server.id);
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(connect_server::remote_err(
        manager.run_polled(server, health_collector::probe_script(heavy, markers), cancel)));
    if (cancel && cancel->load()) return std::unexpected(DomainError::remote(kStopped));
    auto sections = KLV_TRY(connect_server::remote_err(
        health_collector::validated_sections(std::move(run).output(), markers)));
    auto snapshot = health.build_snapshot(server.id, sections, heavy);
    return std::pair{std::move(snapshot), std::move(server)};
}

}  // namespace

std::int64_t continuity_gap(const std::optional<klv::settings::AppSettings>& settings) {
    if (!settings || !settings->background_health_enabled) return kMinContinuityGapSecs;
    const std::int64_t twice = 2 * std::int64_t(settings->background_health_interval_secs);
    return twice >= kMinContinuityGapSecs + 1 ? twice : kMinContinuityGapSecs;
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    register_check_commands(table);

    table.add_blocking("health_collect",
                       [](AppState& state, HealthState& health, TransferManager& manager,
                          Arg<"server_id", std::string> server_id,
                          Arg<"run_id", std::optional<std::string>> run_id)
                           -> std::expected<HealthSnapshot, DomainError> {
                           auto taken =
                               KLV_TRY(take_snapshot(state, health, manager, *server_id, *run_id));
                           return std::move(taken.first);
                       });

    table.add_blocking(
        "operator_health_collect",
        [&clock](AppState& state, HealthState& health, TransferManager& manager,
                 dispatch::AppHandle app, Arg<"server_id", std::string> server_id,
                 Arg<"run_id", std::optional<std::string>> run_id)
            -> std::expected<HealthSnapshot, DomainError> {
            auto [snapshot, server] =
                KLV_TRY(take_snapshot(state, health, manager, *server_id, *run_id));
            if (!snapshot.rates_available) {
                // A first reading has no earlier counters to make rates from,
                // and a sample without rates is not stored: a second reading a
                // moment later gives them, so that the first Collect now stores a
                // sample.
                clock.sleep_for(kSecondReadingAfter);
                snapshot =
                    KLV_TRY(take_snapshot(state, health, manager, *server_id, *run_id)).first;
            }
            fired_alerts::Batch batch;
            batch.source = fired_alerts::Source::collect;
            batch.label = server.name;
            {
                // The lock waits for the secret preload before it is taken.
                auto db = state.db.lock();
                std::optional<klv::settings::AppSettings> settings;
                if (auto loaded = database::load_settings(*db)) settings = std::move(*loaded);
                batch.desktop_notifications =
                    settings ? settings->desktop_notifications_enabled : false;
                auto fired = operations::alerts::record_health(*db, *server_id, snapshot,
                                                               continuity_gap(settings), clock);
                if (!fired) return std::unexpected(DomainError::internal(fired.error()));
                batch.alerts = std::move(*fired);
            }
            if (!batch.alerts.empty()) {
                fired_alerts::hand_off(app, batch);
                (void)dispatch::page_events::emit("operator-alerts-changed");
            }
            return snapshot;
        });

    // Stops the collection of health_collect or operator_health_collect with this run id; false
    // when none runs.
    table.add_synchronous(
        "health_collect_cancel",
        [](Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(remote::validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });

    table.add("health_history_list",
              [](AppState& state, Arg<"server_id", std::string> server_id,
                 Arg<"limit", std::optional<std::int64_t>> limit)
                  -> std::expected<std::vector<operations::alerts::HealthPoint>, DomainError> {
                  auto db = state.db.read();
                  auto points = operations::alerts::health_history(
                      *db, *server_id, limit->value_or(operations::alerts::kDefaultHistoryLimit));
                  if (!points) return std::unexpected(DomainError::internal(points.error()));
                  return std::move(*points);
              });

    table.add("health_disk_forecasts",
              [&clock](AppState& state, Arg<"server_id", std::string> server_id)
                  -> std::expected<std::vector<capacity_forecast::DiskForecast>, DomainError> {
                  auto db = state.db.lock();
                  auto forecasts =
                      capacity_forecast::disk_forecasts(*db, *server_id, clock.wall_now());
                  if (!forecasts) return std::unexpected(DomainError::internal(forecasts.error()));
                  return std::move(*forecasts);
              });

    table.add(
        "health_os_names",
        [](AppState& state) -> std::expected<std::map<std::string, std::string>, DomainError> {
            auto db = state.db.lock();
            auto names = [&]() -> Result<std::map<std::string, std::string>> {
                auto stmt = KLV_TRY(db->prepare(
                    "SELECT s.id, (SELECT h.os_name FROM health_history h\n"
                    "                        WHERE h.server_id = s.id AND h.os_name IS NOT "
                    "NULL\n"
                    "                        ORDER BY h.sampled_at DESC, h.id DESC LIMIT 1)\n"
                    "         FROM servers s"));
                std::map<std::string, std::string> out;
                while (KLV_TRY(stmt.step()))
                    if (!stmt.is_null(1)) out.emplace(stmt.column_text(0), stmt.column_text(1));
                return out;
            }();
            if (!names) return std::unexpected(DomainError::internal(names.error()));
            return std::move(*names);
        });
}

}  // namespace klv::commands::health

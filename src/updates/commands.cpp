#include "updates/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/shutdown/shutdown.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/app_info.hpp"
#include "store/domain_error/domain_error.hpp"
#include "telemetry/telemetry.hpp"
#include "updates/app_update.hpp"
#include "updates/app_update_install.hpp"

namespace klv::commands::updates {

using dispatch::Arg;

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("app_update_check",
                       [](AppState& state) -> std::expected<app_update::UpdateStatus, DomainError> {
                           if (auto ok = require_unlocked(state); !ok)
                               return std::unexpected(ok.error());
                           return app_update::check(state);
                       });
    table.add("app_update_install_mode",
              [](AppState& state) -> std::expected<std::string, DomainError> {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  return app_update::install_mode();
              });
    table.add_blocking(
        "app_update_install",
        [](AppState& state, app_update::InstallState& installs,
           dispatch::ChannelArg<"progress"> progress,
           Arg<"version", std::optional<std::string>> version)
            -> std::expected<app_update::UpdateInstallResult, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            // Every attempt is recorded, the refusal of a second install too, with the version
            // the operator asked for.
            auto event =
                audit_log::AuditEvent(audit_log::AuditAction::kAppUpdateInstall)
                    .with_detail(version->has_value()
                                     ? fmt::format("from {} to {}", app_info::kVersion, **version)
                                     : fmt::format("from {}", app_info::kVersion));
            // A frame the page cannot take now is dropped; the install goes on.
            auto channel = progress.channel;
            auto result = app_update::install(
                state, installs,
                [channel](const nlohmann::json& frame) {
                    (void)channel->try_send_frame(dispatch::FrameKind::json, frame.dump());
                },
                *version ? std::optional<std::string_view>(**version) : std::nullopt);
            channel->close();
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add_synchronous(
        "app_update_cancel",
        [](app_update::InstallState& installs) -> std::expected<bool, DomainError> {
            return installs.cancel();
        });
    table.add_blocking("app_update_restart",
                       [](AppState& state, app_update::InstallState& installs,
                          dispatch::AppHandle handle) -> std::expected<void, DomainError> {
                           if (auto ok = require_unlocked(state); !ok)
                               return std::unexpected(ok.error());
                           return app_update::restart(
                               installs, [&handle] { klv::shutdown_children(*handle.states); });
                       });
    table.add("app_update_open_store", []() -> std::expected<void, DomainError> {
        return std::unexpected(DomainError::validation(
            "updater", "this copy of Kelvantrim was not installed from Microsoft Store"));
    });
    table.add(
        "telemetry_record",
        [](AppState& state, Arg<"name", std::string> name,
           Arg<"properties", nlohmann::json> properties) -> std::expected<void, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            auto db = state.db.lock();
            auto recorded = telemetry::record_from_page(*db, *name, *properties);
            if (!recorded)
                return std::unexpected(DomainError::validation("telemetry", recorded.error()));
            return {};
        });
}

}  // namespace klv::commands::updates

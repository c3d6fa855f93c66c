#include "audit_log/commands.hpp"

#include <expected>
#include <optional>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "audit_log/chain.hpp"
#include "audit_log/export.hpp"
#include "audit_log/query.hpp"

namespace klv::audit_log {

namespace {

using dispatch::Arg;
using Result = std::expected<nlohmann::ordered_json, DomainError>;

// The application's database as the audit operations take it: they wait for the secret preload
// and lock the mutex themselves, each for as long as its steps need (an export releases it
// before the file is written).
writer::Database database_of(AppState& state) {
    return writer::Database{&state.db.mutex(), &state.db.unguarded_connection()};
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    table.add("audit_log_list",
              [](AppState& state, Arg<"query", std::optional<AuditQuery>> query) -> Result {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  auto page = commands::audit::audit_log_list(database_of(state), *query);
                  if (!page) return std::unexpected(page.error());
                  return to_json(*page);
              });
    table.add_blocking("audit_log_verify", [](AppState& state) -> Result {
        if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
        auto report = commands::audit::audit_log_verify(database_of(state));
        if (!report) return std::unexpected(report.error());
        return to_json(*report);
    });
    table.add_blocking(
        "audit_log_export",
        [](AppState& state, Arg<"path", std::string> path, Arg<"format", std::string> format,
           Arg<"query", std::optional<AuditQuery>> query) -> Result {
            // Refused before the export's own audit event is built: a locked refusal is not
            // recorded.
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            commands::audit::ExportArgs args{std::move(*path), std::move(*format),
                                             std::move(*query)};
            auto written = commands::audit::audit_log_export(database_of(state), args);
            if (!written) return std::unexpected(written.error());
            return to_json(*written);
        });
}

}  // namespace klv::audit_log

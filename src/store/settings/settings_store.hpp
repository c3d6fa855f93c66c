#pragma once
// Loading and saving the settings record in the single row of app_settings.
//
// Loading never fails because of what is stored: no row gives the defaults, and a damaged,
// outdated or invalid record is repaired key by key in memory (the row is not rewritten), with one
// warning in the log per distinct damaged text. Only a failure of the database itself reaches the
// caller. On the way out the values that the machine policy forces are applied and the audit
// log's full-command-text switch is published.
//
// Both seams below are process-wide and are set once by the start-up wiring:
//  - the forced values come from the machine policy file (managed_preset::current); until that is
//    installed nothing is forced;
//  - the full-command-text switch belongs to the audit log (audit_log::FULL_COMMAND_TEXT); until a
//    sink is installed the value is only kept here (full_command_text()).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/database.hpp"
#include "store/settings/app_settings.hpp"

namespace klv::settings {

// The settings that the machine policy file may force; each is absent when the file leaves it.
struct ForcedSettings {
    std::optional<bool> telemetry_enabled;
    std::optional<bool> automatic_update_checks;
    std::optional<UpdateChannel> update_channel;

    bool operator==(const ForcedSettings&) const = default;
};

// The forced values from the machine policy file's fields, the channel given as its text ("stable"
// or "beta"; any other text forces nothing).
ForcedSettings forced_from_policy(std::optional<bool> telemetry_enabled,
                                  std::optional<bool> automatic_update_checks,
                                  const std::optional<std::string>& update_channel);

using ForcedSettingsSource = std::function<ForcedSettings()>;
// Installs the source of the forced values (an empty function: nothing is forced).
void set_forced_settings_source(ForcedSettingsSource source);
ForcedSettings forced_settings();
// Replaces each forced value of the record by the policy's.
void apply_forced(AppSettings& settings, const ForcedSettings& forced);

using FullCommandTextSink = std::function<void(bool)>;
// Installs the receiver of the full-command-text switch (the audit log's flag).
void set_full_command_text_sink(FullCommandTextSink sink);
// The switch as last published by a load or a save.
bool full_command_text();
void publish_full_command_text(bool value);

// The strict reading of a stored row: the record, or the problem (with its causes) that makes
// the stored text unusable as it is.
Result<AppSettings> parse_stored_settings(std::uint32_t marker, std::string_view text);

struct Repaired {
    AppSettings settings;
    std::vector<std::string> reset_keys;  // ascending; "<document>" when nothing was usable
};
// Defaults merged with every stored key that can be taken over.
Repaired sanitize_settings(std::string_view stored);

// "stored settings are unusable (<problem>: <cause>...); using defaults merged with the valid
// stored fields (reset to default: <keys, or none>)"
std::string fallback_warning(const Error& problem, const std::vector<std::string>& reset_keys);
// Writes the warning unless the same stored text was the last one warned about.
void warn_settings_fallback_once(std::string_view stored, const Error& problem,
                                 const std::vector<std::string>& reset_keys);

namespace testing {
// Forgets the last warned-about text.
void reset_fallback_warning();
}  // namespace testing

}  // namespace klv::settings

namespace klv::settings::telemetry_opt_out {

// Raised for every save with telemetry off, so that a batch read before it is never posted.
using Flag = std::shared_ptr<std::atomic<bool>>;
// How many such saves this process has made.
std::uint64_t generation();
// The next such save raises the flag (watched until then; a flag no one holds is dropped).
void watch(const Flag& flag);

}  // namespace klv::settings::telemetry_opt_out

namespace klv::database {

// The current settings (repaired and with the forced values applied), or the database error.
Result<AppSettings> load_settings(Connection& connection);
// Validates and stores the record in one transaction; with telemetry off it also clears the
// telemetry queue and the install id. The error of an invalid record is "invalid setting: " +
// the validation message.
Status save_settings(Connection& connection, const AppSettings& settings);

}  // namespace klv::database

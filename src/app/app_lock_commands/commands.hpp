#pragma once
// The app-lock commands: setting, changing, removing and resetting the passphrase, unlocking,
// locking, activity and state, and the biometric commands (which this platform refuses), with
// the helpers they share. Register them with `register_commands`.
//
// The four commands unlock, engage, touch and state, and the reset and the two biometric queries,
// pass the dispatcher's lock gate while the workspace is locked; none of them calls
// `require_unlocked`.
//
// Module klv_app_lock_commands (src/app/app_lock_commands/): the app-lock commands (set, change,
// disable, reset with the device wipe, unlock, engage, touch, state, biometric refusals), the
// `reactions` of other subsystems to the lock (`Engaged`, `Unlocked`, `Reset`, and the secrets
// `Wiped` by the reset), the idle watcher and "app-lock-recheck".

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "audit_log/event.hpp"
#include "store/app_lock/app_lock.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::app_lock {

using klv::app_lock::AppLockState;
using klv::app_lock::BiometricStatus;
using klv::app_lock::Duration;

template <class T>
using CommandResult = std::expected<T, DomainError>;

inline constexpr std::string_view kResetConfirmation = "RESET";

// The references the reset deletes besides those found in the data, in this order; the account
// token is deleted last, separately.
inline constexpr std::string_view kFixedWipeRefs[] = {
    "operator::alert-webhook-url", "operator::alert-slack-url",   "operator::alert-teams-url",
    "operator::alert-discord-url", "operator::alert-email",       "operator::alert-email-password",
    "ai-control::token",           "ai-control::permissions-key", "external::hashicorp-vault",
    "external::bitwarden-session", "ai-suggest::anthropic-key",
};
inline constexpr std::string_view kAccountTokenRef = "commercial::access-token";

// An app-lock failure as the page sees it: LockErrors with their app_lock.* codes, any other
// failure as remote.operation_failed with its text.
std::optional<DomainError> lock_err(const klv::app_lock::AppLockError* error);
DomainError lock_err(const klv::app_lock::AppLockError& error);
DomainError lock_err(const klv::app_lock::LockError& error);

// The idle timeout from the stored settings (the defaults when they cannot be read).
Duration app_lock_timeout(AppState& state);

// The audit event of an app-lock attempt, with the detail of a LockError.
audit_log::AuditEvent lock_event(audit_log::AuditAction action,
                                 const klv::app_lock::AppLockError* error);

// The follow-up of an unlock attempt: the mapped error, or after a success the services are
// told and the state is reported.
CommandResult<AppLockState> after_unlock(AppState& state,
                                         const klv::app_lock::LockResult<void>& attempt);

// Clears the stored configured flag under the database lock.
Status app_lock_flag_writer(AppState& state);

// Deletes every secret this device holds (see the reset).
Status wipe_device_secrets(AppState& state);

// What every transition to the locked state sets off (the Engaged reactions). Runs without any
// app-lock mutex held.
void on_locked();

// The command bodies, callable directly (the tray's lock entry calls app_lock_engage).
CommandResult<AppLockState> app_lock_set_passphrase(AppState& state,
                                                    const std::optional<std::string>& current,
                                                    const std::string& next);
CommandResult<AppLockState> app_lock_disable(AppState& state, const std::string& passphrase);
CommandResult<AppLockState> app_lock_reset(AppState& state, const std::string& confirmation);
CommandResult<BiometricStatus> app_lock_biometric_enable(AppState& state,
                                                         const std::string& passphrase);
CommandResult<BiometricStatus> app_lock_biometric_disable(AppState& state);
BiometricStatus app_lock_biometric_status(AppState& state);
CommandResult<AppLockState> app_lock_unlock_biometric(AppState& state);
CommandResult<AppLockState> app_lock_unlock(AppState& state, const std::string& passphrase);
CommandResult<AppLockState> app_lock_engage(AppState& state);
CommandResult<AppLockState> app_lock_touch(AppState& state);
CommandResult<AppLockState> app_lock_state(AppState& state);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::app_lock

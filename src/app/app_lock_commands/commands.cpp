#include "app/app_lock_commands/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/app_lock_commands/reactions.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/base64.hpp"
#include "store/app_lock/verifier.hpp"
#include "store/keyring/keyring.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "store/settings/app_lock_json.hpp"
#include "store/settings/settings_store.hpp"
#include "tunnels/proxy_passwords.hpp"

namespace klv::commands::app_lock {
namespace {

namespace lock = klv::app_lock;
namespace platform = klv::vault::platform;
using lock::AppLockError;
using lock::LockError;
using lock::LockErrorKind;
using lock::LockResult;

using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::observe;

AuditEvent new_event(AuditAction action, std::optional<std::string> detail = std::nullopt) {
    AuditEvent event(action);
    event.detail = std::move(detail);
    return event;
}

CommandResult<AppLockState> report(AppState& state) {
    const auto timeout = app_lock_timeout(state);
    auto reported = state.app_lock.state(timeout);
    if (!reported) return std::unexpected(DomainError::internal(reported.error()));
    return *reported;
}

// The closing step of the commands that change the verifier: a biometric record was made for
// the old verifier, so it goes too.
CommandResult<AppLockState> state_report(AppState& state) {
    state.app_lock.forget_biometric();
    return report(state);
}

Status store_flag(AppState& state, bool configured) {
    auto db = state.db.lock();
    return lock::store_configured_flag(*db, configured);
}

std::unexpected<AppLockError> plain(std::string message) {
    return std::unexpected(AppLockError(Error(std::move(message))));
}

std::unexpected<AppLockError> unavailable(std::string_view message) {
    return std::unexpected(
        AppLockError(LockError::boxed(LockErrorKind::BiometricUnavailable, std::string(message))));
}

constexpr std::string_view kBiometricNotOn =
    "Biometric unlock is not turned on. Unlock with your passphrase.";
constexpr std::string_view kBiometricStale =
    "Biometric unlock is no longer valid on this device. Unlock with your passphrase, then turn "
    "it on again.";

template <class T>
CommandResult<T> mapped(const LockResult<void>& done, CommandResult<T> (*on_success)(AppState&),
                        AppState& state) {
    if (!done) return std::unexpected(lock_err(done.error()));
    return on_success(state);
}

Result<std::vector<std::string>> stored_refs(database::Connection& db,
                                             const std::vector<reactions::WipeStep>& steps) {
    std::vector<std::string> refs;
    auto servers = db.prepare("SELECT id FROM servers");
    if (!servers) return std::unexpected(servers.error());
    for (;;) {
        auto row = servers->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        refs.push_back("server::" + servers->column_text(0));
    }
    auto creds = db.prepare("SELECT DISTINCT secret_ref FROM credentials");
    if (!creds) return std::unexpected(creds.error());
    for (;;) {
        auto row = creds->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (!creds->is_null(0)) refs.push_back(creds->column_text(0));
    }
    for (const auto& step : steps) {
        if (!step.stored) continue;
        auto more = step.stored(db);
        if (!more) return std::unexpected(more.error());
        refs.insert(refs.end(), more->begin(), more->end());
    }
    auto proxies = proxy_tunnel::secret_refs(db);
    if (!proxies) return std::unexpected(proxies.error());
    refs.insert(refs.end(), proxies->begin(), proxies->end());
    return refs;
}

}  // namespace

DomainError lock_err(const LockError& error) {
    DomainError::Context context;
    if (error.retry_secs) context["retry_secs"] = std::to_string(*error.retry_secs);
    const auto& m = error.message;
    switch (error.kind) {
        case LockErrorKind::StillVerifying:
            return DomainError::sync("app_lock.verifying", m, true, std::move(context));
        case LockErrorKind::Throttled:
            return DomainError::sync("app_lock.throttled", m, true, std::move(context));
        case LockErrorKind::IncorrectPassphrase:
            return DomainError::sync("app_lock.incorrect", m, true, std::move(context));
        case LockErrorKind::KeyringUnavailable:
            return DomainError::sync("app_lock.keyring_unavailable", m, true, std::move(context));
        case LockErrorKind::VerifierMissing:
            return DomainError::sync("app_lock.verifier_missing", m, false, std::move(context));
        case LockErrorKind::BiometricUnavailable:
            return DomainError::sync("app_lock.biometric_unavailable", m, false,
                                     std::move(context));
        case LockErrorKind::BiometricFailed:
            return DomainError::sync("app_lock.biometric_failed", m, true, std::move(context));
    }
    return DomainError::remote(m);
}

DomainError lock_err(const AppLockError& error) {
    if (const auto* boxed = error.lock_error()) return lock_err(*boxed);
    return DomainError::remote(error.display());
}

std::optional<DomainError> lock_err(const AppLockError* error) {
    if (!error) return std::nullopt;
    return lock_err(*error);
}

Duration app_lock_timeout(AppState& state) {
    Result<settings::AppSettings> loaded = settings::AppSettings::defaults();
    {
        auto db = state.db.lock();
        loaded = database::load_settings(*db);
    }
    if (!loaded) {
        startup_report::warn(
            "could not load settings for the app lock; using the default timeout: " +
            loaded.error().display());
        loaded = settings::AppSettings::defaults();
    }
    return std::chrono::minutes(loaded->app_lock_timeout_minutes);
}

AuditEvent lock_event(AuditAction action, const AppLockError* error) {
    auto event = new_event(action);
    const LockError* boxed = error ? error->lock_error() : nullptr;
    if (!boxed) return event;
    switch (boxed->kind) {
        case LockErrorKind::StillVerifying:
            event.detail = "still verifying";
            event.fixed_outcome = audit_log::AuditOutcome::denied;
            break;
        case LockErrorKind::Throttled:
            event.detail = "throttled";
            event.fixed_outcome = audit_log::AuditOutcome::denied;
            break;
        case LockErrorKind::IncorrectPassphrase:
            event.detail = "incorrect passphrase";
            break;
        case LockErrorKind::KeyringUnavailable:
            event.detail = "keyring unavailable";
            break;
        case LockErrorKind::VerifierMissing:
            event.detail = "verifier missing";
            break;
        case LockErrorKind::BiometricUnavailable:
            event.detail = "biometric unavailable";
            break;
        case LockErrorKind::BiometricFailed:
            event.detail = "biometric not verified";
            break;
    }
    return event;
}

CommandResult<AppLockState> after_unlock(AppState& state, const LockResult<void>& attempt) {
    if (!attempt) return std::unexpected(lock_err(attempt.error()));
    reactions::run_unlocked();
    return report(state);
}

Status app_lock_flag_writer(AppState& state) {
    return store_flag(state, false);
}

Status wipe_device_secrets(AppState& state) {
    // The subsystems that keep secrets of their own (outside MCP servers, sync, identities) add
    // their references; one that is not part of the build has none here.
    const auto steps = reactions::wipe_steps();
    std::vector<std::string> refs;
    for (auto fixed : kFixedWipeRefs)
        refs.emplace_back(fixed);
    for (const auto& step : steps) {
        if (!step.outside) continue;
        auto more = step.outside();
        if (!more) return std::unexpected(more.error());
        refs.insert(refs.end(), more->begin(), more->end());
    }

    {
        auto db = state.db.lock();
        auto found = stored_refs(*db, steps);
        if (!found) return std::unexpected(found.error());
        refs.insert(refs.end(), found->begin(), found->end());
    }

    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    for (const auto& ref : refs)
        if (auto gone = platform::delete_secret(ref); !gone) return gone;

    for (const auto& step : steps)
        if (step.after)
            if (auto done = step.after(); !done) return done;

    return platform::delete_secret(kAccountTokenRef);
}

void on_locked() {
    reactions::run_engaged();
}

CommandResult<AppLockState> app_lock_set_passphrase(AppState& state,
                                                    const std::optional<std::string>& current,
                                                    const std::string& next) {
    auto event =
        new_event(AuditAction::kAppLockConfigure, current ? "passphrase changed" : "lock enabled");
    if (auto rule = lock::validate_passphrase(next); !rule)
        return observe<AppLockState>(std::move(event), std::unexpected(DomainError::validation(
                                                           "passphrase", rule.error().message())));

    auto& app_lock = state.app_lock;
    const LockResult<void> done = [&]() -> LockResult<void> {
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        std::optional<std::string> previous;  // the verifier being replaced (a change)
        const auto probe = app_lock.probe();
        switch (probe.kind) {
            case lock::VerifierProbe::Kind::Present: {
                if (!current) return plain("Enter the current app-lock passphrase to change it.");
                auto checked = app_lock.check_passphrase(*current);
                if (!checked) return std::unexpected(std::move(checked.error()));
                previous = std::move(*checked);
                break;
            }
            case lock::VerifierProbe::Kind::Missing:
                if (app_lock.required())
                    return plain(
                        "The app-lock verifier is missing from the OS keyring. Reset the app lock "
                        "before setting a new passphrase.");
                break;
            case lock::VerifierProbe::Kind::Unavailable:
                return plain("The OS keyring is unavailable: " + probe.error);
        }
        auto verifier = lock::derive_verifier(next);
        if (!verifier)
            return plain("failed to derive app-lock verifier: " + verifier.error().display());

        // The verifier goes first: a verifier without the flag is found again at start-up, while
        // a flag without a verifier could only be left by a reset that wipes every secret.
        if (auto written = platform::set_secret(lock::kVerifierRef, *verifier); !written)
            return std::unexpected(AppLockError(std::move(written.error())));
        if (auto flag = store_flag(state, true); !flag) {
            auto undone = previous ? platform::set_secret(lock::kVerifierRef, *previous)
                                   : platform::delete_secret(lock::kVerifierRef);
            if (!undone && previous)
                return std::unexpected(AppLockError(flag.error().context(
                    "the previous app-lock verifier could not be restored either: " +
                    undone.error().display())));
            if (!undone)
                startup_report::warn("could not remove the new app-lock verifier again: " +
                                     undone.error().display());
            return std::unexpected(AppLockError(std::move(flag.error())));
        }
        {
            auto status = app_lock.status();
            if (!status.poisoned()) {
                status->configured = true;
                status->recheck = false;
            }
        }
        app_lock.touch();
        return {};
    }();
    return observe(std::move(event), mapped<AppLockState>(done, state_report, state));
}

CommandResult<AppLockState> app_lock_disable(AppState& state, const std::string& passphrase) {
    auto event = new_event(AuditAction::kAppLockDisable);
    auto& app_lock = state.app_lock;
    const LockResult<void> done = [&]() -> LockResult<void> {
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        auto checked = app_lock.check_passphrase(passphrase);
        if (!checked) return std::unexpected(std::move(checked.error()));
        // The flag goes first: a verifier left without the flag is found again at start-up.
        if (auto flag = store_flag(state, false); !flag)
            return std::unexpected(AppLockError(std::move(flag.error())));
        if (auto gone = platform::delete_secret(lock::kVerifierRef); !gone) {
            if (auto back = store_flag(state, true); !back)
                startup_report::warn("could not record the app-lock flag again: " +
                                     back.error().display());
            return std::unexpected(AppLockError(std::move(gone.error())));
        }
        auto status = app_lock.status();
        if (!status.poisoned()) {
            status->locked = false;
            status->configured = false;
            status->recheck = false;
            status->activity = lock::Activity::now();
        }
        return {};
    }();
    return observe(std::move(event), mapped<AppLockState>(done, state_report, state));
}

CommandResult<AppLockState> app_lock_reset(AppState& state, const std::string& confirmation) {
    auto event = new_event(AuditAction::kAppLockReset, "stored secrets wiped");
    auto& app_lock = state.app_lock;
    const LockResult<void> done = [&]() -> LockResult<void> {
        if (confirmation != kResetConfirmation)
            return plain(
                fmt::format("Type {} to confirm resetting the app lock.", kResetConfirmation));
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        if (!app_lock.required() || app_lock.probe().kind != lock::VerifierProbe::Kind::Missing)
            return plain(
                "The app lock can only be reset when its verifier is missing from a working OS "
                "keyring.");
        if (auto wiped = wipe_device_secrets(state); !wiped)
            return std::unexpected(AppLockError(std::move(wiped.error())));
        if (auto flag = store_flag(state, false); !flag)
            return std::unexpected(AppLockError(std::move(flag.error())));
        {
            auto status = app_lock.status();
            if (status.poisoned()) return plain("app lock state is poisoned");
            status->locked = false;
            status->configured = false;
            status->activity = lock::Activity::now();
        }
        auto throttle = app_lock.throttle();
        throttle->blocked_until.reset();
        throttle->failures = 0;
        return {};
    }();
    auto result = [&]() -> CommandResult<AppLockState> {
        if (!done) return std::unexpected(lock_err(done.error()));
        app_lock.forget_biometric();
        reactions::run_reset();
        return report(state);
    }();
    return observe(std::move(event), std::move(result));
}

CommandResult<BiometricStatus> app_lock_biometric_enable(AppState& state,
                                                         const std::string& passphrase) {
    auto event = new_event(AuditAction::kAppLockConfigure, "biometric unlock enabled");
    auto& app_lock = state.app_lock;
    const LockResult<void> done = [&]() -> LockResult<void> {
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        if (auto checked = app_lock.check_passphrase(passphrase); !checked)
            return std::unexpected(std::move(checked.error()));
        return unavailable("Biometric unlock is not available on this device.");
    }();
    CommandResult<BiometricStatus> result =
        done ? CommandResult<BiometricStatus>(app_lock.biometric_status())
             : std::unexpected(lock_err(done.error()));
    return observe(std::move(event), std::move(result));
}

CommandResult<BiometricStatus> app_lock_biometric_disable(AppState& state) {
    auto event = new_event(AuditAction::kAppLockConfigure, "biometric unlock disabled");
    CommandResult<BiometricStatus> result = [&]() -> CommandResult<BiometricStatus> {
        if (auto gone = platform::delete_secret(lock::kBiometricRef); !gone)
            return std::unexpected(DomainError::internal(gone.error()));
        const auto status = state.app_lock.biometric_status();
        return BiometricStatus{.available = status.available, .enabled = status.enabled};
    }();
    return observe(std::move(event), std::move(result));
}

BiometricStatus app_lock_biometric_status(AppState& state) {
    return state.app_lock.biometric_status();
}

CommandResult<AppLockState> app_lock_unlock_biometric(AppState& state) {
    auto& app_lock = state.app_lock;
    const LockResult<void> attempt = [&]() -> LockResult<void> {
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        auto verifier = app_lock.stored_verifier();
        if (!verifier) return std::unexpected(std::move(verifier.error()));
        auto stored = platform::get_secret(lock::kBiometricRef);
        if (!stored || !*stored) return unavailable(kBiometricNotOn);
        auto record = app_lock.biometric_record(*verifier);
        if (!record) {
            app_lock.forget_biometric();
            return unavailable(kBiometricStale);
        }
        // A matching record, but there is no biometric prompt to release it on this platform.
        (void)base64::decode(record->challenge, true);
        app_lock.forget_biometric();
        return unavailable(kBiometricStale);
    }();
    auto event = lock_event(AuditAction::kAppLockUnlock, attempt ? nullptr : &attempt.error());
    return observe(std::move(event), after_unlock(state, attempt));
}

CommandResult<AppLockState> app_lock_unlock(AppState& state, const std::string& passphrase) {
    auto& app_lock = state.app_lock;
    const LockResult<void> attempt = [&]() -> LockResult<void> {
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        if (auto checked = app_lock.check_passphrase(passphrase); !checked)
            return std::unexpected(std::move(checked.error()));
        auto status = app_lock.status();
        status->locked = false;
        status->activity = lock::Activity::now();
        return {};
    }();
    auto event = lock_event(AuditAction::kAppLockUnlock, attempt ? nullptr : &attempt.error());
    return observe(std::move(event), after_unlock(state, attempt));
}

CommandResult<AppLockState> app_lock_engage(AppState& state) {
    auto& app_lock = state.app_lock;
    const LockResult<void> attempt = [&]() -> LockResult<void> {
        if (auto settled = app_lock.require_settled(); !settled)
            return std::unexpected(AppLockError(settled.error()));
        if (!app_lock.required())
            return plain("Set an app-lock passphrase before locking the workspace.");
        app_lock.status()->locked = true;
        on_locked();
        return {};
    }();
    auto event = lock_event(AuditAction::kAppLockEngage, attempt ? nullptr : &attempt.error());
    return observe(std::move(event), mapped<AppLockState>(attempt, report, state));
}

CommandResult<AppLockState> app_lock_touch(AppState& state) {
    const auto timeout = app_lock_timeout(state);
    if (state.app_lock.enforce_idle_timeout(timeout))
        on_locked();
    else
        state.app_lock.touch();
    auto reported = state.app_lock.state(timeout);
    if (!reported) return std::unexpected(DomainError::internal(reported.error()));
    return *reported;
}

CommandResult<AppLockState> app_lock_state(AppState& state) {
    const auto timeout = app_lock_timeout(state);
    if (state.app_lock.enforce_idle_timeout(timeout)) on_locked();
    auto reported = state.app_lock.state(timeout);
    if (!reported) return std::unexpected(DomainError::internal(reported.error()));
    return *reported;
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking("app_lock_set_passphrase",
                       [](AppState& state, Arg<"current", std::optional<std::string>> current,
                          Arg<"next", std::string> next) {
                           return app_lock_set_passphrase(state, *current, *next);
                       });
    table.add_blocking("app_lock_disable",
                       [](AppState& state, Arg<"passphrase", std::string> passphrase) {
                           return app_lock_disable(state, *passphrase);
                       });
    table.add_blocking("app_lock_reset",
                       [](AppState& state, Arg<"confirmation", std::string> text) {
                           return app_lock_reset(state, *text);
                       });
    table.add_blocking("app_lock_biometric_enable",
                       [](AppState& state, Arg<"passphrase", std::string> passphrase) {
                           return app_lock_biometric_enable(state, *passphrase);
                       });
    table.add("app_lock_biometric_disable",
              [](AppState& state) { return app_lock_biometric_disable(state); });
    table.add("app_lock_biometric_status",
              [](AppState& state) { return app_lock_biometric_status(state); });
    table.add("app_lock_unlock_biometric",
              [](AppState& state) { return app_lock_unlock_biometric(state); });
    table.add_blocking("app_lock_unlock",
                       [](AppState& state, Arg<"passphrase", std::string> passphrase) {
                           return app_lock_unlock(state, *passphrase);
                       });
    table.add_blocking("app_lock_engage", [](AppState& state) { return app_lock_engage(state); });
    table.add_blocking("app_lock_touch", [](AppState& state) { return app_lock_touch(state); });
    table.add_blocking("app_lock_state", [](AppState& state) { return app_lock_state(state); });
}

}  // namespace klv::commands::app_lock

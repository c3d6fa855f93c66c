#include "store/app_lock/app_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "store/app_lock/verifier.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::app_lock {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::string_view kVerifierMissingRecovery =
    "The app-lock verifier is missing from the OS keyring, so your passphrase cannot be checked. "
    "You can reset the app lock: this permanently deletes every stored server password, MCP "
    "secret, alert webhook and account token, turns sync off on this device and removes its "
    "synced SSH keys, then opens the workspace.";

}  // namespace

Status validate_passphrase(std::string_view text) {
    // Unicode scalar values of UTF-8 text: every byte that is not a continuation byte.
    const auto chars = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    if (chars < kMinPassphraseChars)
        return fail(fmt::format("App-lock passphrase must be at least {} characters.",
                                kMinPassphraseChars));
    if (text.size() > kMaxPassphraseBytes) return fail("App-lock passphrase is too long.");
    return {};
}

std::uint64_t block_secs(std::uint32_t failures) {
    if (failures < 3) return 0;
    const std::uint32_t exponent = std::min<std::uint32_t>(failures - 2, 16);
    return std::min<std::uint64_t>(std::uint64_t{1} << exponent, kMaxBlockSecs);
}

Activity Activity::now() {
    return Activity{steady_clock::now(), system_clock::now()};
}

Duration Activity::idle() const {
    return idle_at(steady_clock::now(), system_clock::now());
}

Duration Activity::idle_at(steady_clock::time_point mono_now,
                           system_clock::time_point wall_now) const {
    const Duration mono =
        std::max(Duration::zero(), std::chrono::duration_cast<Duration>(mono_now - monotonic));
    Duration wall_elapsed = std::chrono::duration_cast<Duration>(wall_now - wall);
    if (wall_elapsed < Duration::zero()) {
        // A clock stepped far back must not keep an idle workspace open.
        if (-wall_elapsed > kWallClockStepBack) return Duration::max();
        wall_elapsed = Duration::zero();
    }
    return std::max(mono, wall_elapsed);
}

LockError LockError::boxed(LockErrorKind kind, std::string message) {
    return LockError{kind, std::move(message), std::nullopt};
}

LockError LockError::throttled(std::uint64_t seconds) {
    return LockError{
        LockErrorKind::Throttled,
        fmt::format("Too many incorrect passphrases. Try again in {} seconds.", seconds), seconds};
}

std::string AppLockError::display() const {
    if (const auto* lock = lock_error()) return lock->message;
    return plain()->display();
}

std::string_view recovery_kind_name(RecoveryKind kind) {
    switch (kind) {
        case RecoveryKind::VerifierMissing:
            return "verifier_missing";
        case RecoveryKind::KeyringUnavailable:
            return "keyring_unavailable";
        case RecoveryKind::StillVerifying:
            return "still_verifying";
    }
    return "still_verifying";
}

std::optional<BiometricRecord> parse_biometric_record(std::string_view json) {
    const auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    BiometricRecord record;
    std::string* fields[] = {&record.challenge, &record.token_sha256, &record.verifier_sha256};
    const char* keys[] = {"challenge", "token_sha256", "verifier_sha256"};
    if (value.is_object()) {
        for (int i = 0; i < 3; ++i) {
            auto it = value.find(keys[i]);
            if (it == value.end() || !it->is_string()) return std::nullopt;
            *fields[i] = it->get<std::string>();
        }
        return record;
    }
    if (value.is_array() && value.size() == 3) {
        for (int i = 0; i < 3; ++i) {
            if (!value[i].is_string()) return std::nullopt;
            *fields[i] = value[i].get<std::string>();
        }
        return record;
    }
    return std::nullopt;
}

AppLock::AppLock(bool flag_set, std::optional<Duration> settle_wait)
    : settle_wait_(settle_wait.value_or(flag_set ? Duration::zero() : Duration(kSettleWait))),
      status_(LockStatus{.activity = std::nullopt,
                         .locked = true,
                         .configured = true,
                         .verifying = !flag_set,
                         .recheck = false}),
      throttle_(PassphraseThrottle{}) {}

bool AppLock::is_locked() {
    auto guard = status_.lock();
    return guard.poisoned() || guard->locked;
}

bool AppLock::required() {
    auto guard = status_.lock();
    return guard.poisoned() || guard->configured;
}

VerifierProbe AppLock::probe() {
    auto value = vault::platform::get_secret(kVerifierRef);
    if (!value) return {VerifierProbe::Kind::Unavailable, value.error().display()};
    if (*value) return {VerifierProbe::Kind::Present, {}};
    return {VerifierProbe::Kind::Missing, {}};
}

AppLock::Settled AppLock::settle() {
    const auto deadline = steady_clock::now() + settle_wait_;
    auto guard = status_.lock();
    while (guard->verifying) {
        if (settled_.wait_until(guard.native(), deadline) == std::cv_status::timeout) break;
        if (guard.poisoned()) break;
    }
    const bool settled = !guard->verifying;
    return Settled{std::move(guard), settled};
}

std::expected<void, LockError> AppLock::require_settled() {
    bool settled = false;
    {
        auto s = settle();
        settled = s.settled;
    }
    if (!settled)
        return std::unexpected(
            LockError::boxed(LockErrorKind::StillVerifying, std::string(kStillVerifyingMessage)));
    return {};
}

Result<AppLockState> AppLock::state(Duration idle_timeout) {
    {
        auto s = settle();
        if (!s.settled)
            return AppLockState{
                .configured = true,
                .locked = true,
                .idle_lock_in_secs = std::nullopt,
                .recovery = LockRecovery{RecoveryKind::StillVerifying,
                                         std::string(kStillVerifyingMessage), false},
            };
    }
    LockStatus copy;
    {
        auto guard = status_.lock();
        if (guard.poisoned()) return fail("app lock state is poisoned");
        copy = *guard;
    }
    AppLockState out{.configured = copy.configured, .locked = copy.locked};
    if (!copy.configured) return out;
    if (copy.locked) {
        const auto found = probe();
        switch (found.kind) {
            case VerifierProbe::Kind::Present:
                break;
            case VerifierProbe::Kind::Missing:
                out.recovery = LockRecovery{RecoveryKind::VerifierMissing,
                                            std::string(kVerifierMissingRecovery), true};
                break;
            case VerifierProbe::Kind::Unavailable:
                out.recovery = LockRecovery{
                    RecoveryKind::KeyringUnavailable,
                    fmt::format("The OS keyring is unavailable, so your passphrase cannot be "
                                "checked ({}). Unlock or start your keyring service (for example "
                                "gnome-keyring or KWallet) and try again.",
                                found.error),
                    false};
                break;
        }
        return out;
    }
    if (copy.activity) {
        const Duration idle = copy.activity->idle();
        out.idle_lock_in_secs =
            idle >= idle_timeout
                ? 0
                : static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(idle_timeout - idle)
                          .count());
    }
    return out;
}

void AppLock::touch() {
    auto guard = status_.lock();
    if (!guard.poisoned() && !guard->locked) guard->activity = Activity::now();
}

LockResult<std::string> AppLock::stored_verifier() {
    auto value = vault::platform::get_secret(kVerifierRef);
    if (!value)
        return std::unexpected(LockError::boxed(
            LockErrorKind::KeyringUnavailable,
            fmt::format("The OS keyring is unavailable, so the passphrase cannot be checked ({}). "
                        "Unlock or start your keyring service and try again.",
                        value.error().display())));
    if (*value) return std::move(**value);
    if (required())
        return std::unexpected(LockError::boxed(
            LockErrorKind::VerifierMissing,
            "The app-lock verifier is missing from the OS keyring, so the passphrase cannot be "
            "checked. Reset the app lock to continue; resetting deletes every stored secret."));
    return std::unexpected(Error("The app lock is not configured on this device."));
}

LockResult<std::string> AppLock::check_passphrase(std::string_view passphrase) {
    // Held to the end, so that checks never overlap and each failure counts.
    auto throttle = throttle_.lock();
    if (throttle->blocked_until) {
        const auto now = steady_clock::now();
        if (*throttle->blocked_until > now) {
            const auto left = *throttle->blocked_until - now;
            auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
            return std::unexpected(
                LockError::throttled(static_cast<std::uint64_t>(std::max<long long>(secs, 1))));
        }
    }
    auto verifier = stored_verifier();
    if (!verifier) return std::unexpected(std::move(verifier.error()));
    const auto phc = parse_phc(*verifier);
    if (!phc) return std::unexpected(Error("The stored app-lock verifier is unreadable."));
    if (verify_passphrase(*phc, passphrase)) {
        throttle->blocked_until.reset();
        throttle->failures = 0;
        return std::move(*verifier);
    }
    if (throttle->failures < std::numeric_limits<std::uint32_t>::max()) ++throttle->failures;
    if (const auto block = block_secs(throttle->failures); block > 0)
        throttle->blocked_until = steady_clock::now() + std::chrono::seconds(block);
    else
        throttle->blocked_until.reset();
    return std::unexpected(
        LockError::boxed(LockErrorKind::IncorrectPassphrase, "Incorrect app-lock passphrase."));
}

std::optional<BiometricRecord> AppLock::biometric_record(std::string_view verifier) {
    auto stored = vault::platform::get_secret(kBiometricRef);
    if (!stored || !*stored) return std::nullopt;
    auto record = parse_biometric_record(**stored);
    if (!record || record->verifier_sha256 != sha256_b64(verifier)) return std::nullopt;
    return record;
}

BiometricStatus AppLock::biometric_status() {
    BiometricStatus status{.available = false, .enabled = false};
    if (!require_settled()) return status;
    auto verifier = stored_verifier();
    if (!verifier) return status;
    status.enabled = biometric_record(*verifier).has_value();
    return status;
}

void AppLock::forget_biometric() {
    auto stored = vault::platform::get_secret(kBiometricRef);
    if (stored && *stored) (void)vault::platform::delete_secret(kBiometricRef);
}

bool AppLock::enforce_idle_timeout(Duration idle_timeout) {
    auto guard = status_.lock();
    if (guard.poisoned() || guard->locked || !guard->configured || !guard->activity) return false;
    if (guard->activity->idle() < idle_timeout) return false;
    guard->locked = true;
    return true;
}

bool AppLock::settle_verification(const VerifierProbe& probe) {
    const bool present = probe.kind == VerifierProbe::Kind::Present;
    {
        auto guard = status_.lock();
        if (!guard->verifying) return false;
        guard->recheck = probe.kind == VerifierProbe::Kind::Unavailable;
        guard->verifying = false;
        guard->configured = present;
        if (!present) guard->locked = false;
    }
    settled_.notify_all();
    return present;
}

}  // namespace klv::app_lock

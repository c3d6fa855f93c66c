#pragma once
// The app lock's in-memory side: one AppLock per process, read by the command gate, holding the
// lock's status (behind the status mutex) and the failed-passphrase throttle (behind the throttle
// mutex). The passphrase is never stored: its Argon2 verifier lives in the OS keyring under
// "app-lock::verifier".
//
// Lock order: the throttle mutex may be held while the status mutex is taken, never the other
// way round. Keyring calls are made while the throttle mutex is held (inside a check), never
// while the status mutex is held.
//
// Module klv_app_lock (src/store/app_lock/): `AppLock` (status and throttle, settle, idle clock,
// status report), the Argon2 PHC verifier, passphrase rules, the biometric record (always
// unavailable here).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace klv::app_lock {

inline constexpr std::string_view kVerifierRef = "app-lock::verifier";
inline constexpr std::string_view kBiometricRef = "app-lock::biometric";

inline constexpr std::size_t kMinPassphraseChars = 8;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;
// How long a status query waits for the start-up keyring verification.
inline constexpr std::chrono::seconds kSettleWait{5};
// The longest block of the throttle.
inline constexpr std::uint64_t kMaxBlockSecs = 300;
// A wall clock set back by more than this makes the workspace count as idle for ever.
inline constexpr std::chrono::seconds kWallClockStepBack{120};

inline constexpr std::string_view kStillVerifyingMessage =
    "Kelvantrim is still checking the OS keyring for an app lock. Try again in a moment.";

// Nothing, or the reason the text cannot be an app-lock passphrase.
Status validate_passphrase(std::string_view text);

// The seconds a check is blocked after `failures` consecutive failed checks (0: no block).
std::uint64_t block_secs(std::uint32_t failures);

using Duration = std::chrono::nanoseconds;

struct Activity {
    std::chrono::steady_clock::time_point monotonic;
    std::chrono::system_clock::time_point wall;

    static Activity now();
    // Time since the activity: the larger of the monotonic and the wall-clock elapsed time. A
    // wall clock behind the activity by more than 120 s gives Duration::max() (idle for ever).
    Duration idle() const;
    Duration idle_at(std::chrono::steady_clock::time_point mono_now,
                     std::chrono::system_clock::time_point wall_now) const;
};

enum class LockErrorKind {
    StillVerifying,
    Throttled,
    IncorrectPassphrase,
    KeyringUnavailable,
    VerifierMissing,
    BiometricUnavailable,
    BiometricFailed,  // never produced on this platform
};

struct LockError {
    LockErrorKind kind;
    std::string message;
    std::optional<std::uint64_t> retry_secs;  // only for Throttled

    static LockError boxed(LockErrorKind kind, std::string message);
    static LockError throttled(std::uint64_t seconds);
    const std::string& display() const { return message; }
};

// The error of the app-lock operations: a LockError, which the command layer maps to its own
// codes, or a plain failure.
class AppLockError {
  public:
    AppLockError(LockError error) : value_(std::move(error)) {}
    AppLockError(Error error) : value_(std::move(error)) {}
    const LockError* lock_error() const { return std::get_if<LockError>(&value_); }
    const Error* plain() const { return std::get_if<Error>(&value_); }
    std::string display() const;

  private:
    std::variant<LockError, Error> value_;
};

template <class T>
using LockResult = std::expected<T, AppLockError>;

struct VerifierProbe {
    enum class Kind { Present, Missing, Unavailable };
    Kind kind;
    std::string error;  // Unavailable: the keyring error and its causes

    bool operator==(const VerifierProbe&) const = default;
};

enum class RecoveryKind { VerifierMissing, KeyringUnavailable, StillVerifying };
std::string_view recovery_kind_name(RecoveryKind kind);

struct LockRecovery {
    RecoveryKind kind;
    std::string message;
    bool reset_allowed = false;

    bool operator==(const LockRecovery&) const = default;
};

// The lock's status for the user interface (its JSON form is made by the record layer).
struct AppLockState {
    bool configured = false;
    bool locked = false;
    std::optional<std::uint64_t> idle_lock_in_secs;
    std::optional<LockRecovery> recovery;

    bool operator==(const AppLockState&) const = default;
};

struct BiometricRecord {
    std::string challenge;
    std::string token_sha256;
    std::string verifier_sha256;
};
// The record in its stored JSON text: an object with the three keys or an array of three strings.
std::optional<BiometricRecord> parse_biometric_record(std::string_view json);

struct BiometricStatus {
    bool available = false;
    bool enabled = false;

    bool operator==(const BiometricStatus&) const = default;
};

struct LockStatus {
    std::optional<Activity> activity;
    bool locked = true;
    bool configured = true;
    bool verifying = false;
    bool recheck = false;
};

struct PassphraseThrottle {
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
    std::uint32_t failures = 0;
};

// A mutex with its data that remembers when a holder left it by an exception (it is then
// "poisoned": the data may be half-changed). Callers decide what a poisoned value means.
template <class T>
class Guarded {
  public:
    class Guard {
      public:
        Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        bool poisoned() const { return owner_->poisoned_; }
        std::unique_lock<std::mutex>& native() { return lock_; }
        void unlock() { lock_.unlock(); }

      private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit Guarded(T value) : value_(std::move(value)) {}
    Guard lock() { return Guard(*this); }

  private:
    std::mutex mutex_;
    T value_;
    bool poisoned_ = false;  // guarded by mutex_
};

class AppLock {
  public:
    using StatusGuard = Guarded<LockStatus>::Guard;
    using ThrottleGuard = Guarded<PassphraseThrottle>::Guard;

    // The value at start-up, from the stored configured flag (unreadable counts as not set).
    // `settle_wait` replaces the 5 s wait of an unsettled start (tests).
    explicit AppLock(bool flag_set, std::optional<Duration> settle_wait = std::nullopt);

    bool is_locked();
    bool required();
    VerifierProbe probe();

    struct Settled {
        StatusGuard guard;
        bool settled;
    };
    Settled settle();
    std::expected<void, LockError> require_settled();

    // The status report; `idle_timeout` is the configured idle lock time.
    Result<AppLockState> state(Duration idle_timeout);
    void touch();

    LockResult<std::string> stored_verifier();
    LockResult<std::string> check_passphrase(std::string_view passphrase);

    std::optional<BiometricRecord> biometric_record(std::string_view verifier);
    BiometricStatus biometric_status();
    void forget_biometric();

    // The idle enforcement of the watcher: locks a configured, unlocked workspace whose recorded
    // activity is at least `idle_timeout` old. True when it locked.
    bool enforce_idle_timeout(Duration idle_timeout);

    // The in-memory step of the start-up verification: settles the lock from the probe and wakes
    // every waiter. True when the configured flag should now be recorded (verifier present).
    // Does nothing (false) when the lock was already settled.
    bool settle_verification(const VerifierProbe& probe);

    // Direct access for the commands that set, remove and reset the lock.
    StatusGuard status() { return status_.lock(); }
    ThrottleGuard throttle() { return throttle_.lock(); }

  private:
    Duration settle_wait_;
    Guarded<LockStatus> status_;
    Guarded<PassphraseThrottle> throttle_;
    std::condition_variable settled_;
};

}  // namespace klv::app_lock

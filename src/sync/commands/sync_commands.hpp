#pragma once
// The sync commands that change the account's encryption or this device's part in it: unlock
// (and declining to), set-up with its recovery-key confirmation, recovery-key replacement,
// passphrase change, sync now, turning sync off here and resetting encrypted sync.
//
// Two process-wide values stand behind their own mutexes, never held across a request or a
// keyring call: the unlock throttle (five wrong secrets lock the secret-testing commands out
// for 30 s; its count and wait are also kept in the store, so that a restart gives no fresh
// guesses) and the one pending item (a set-up or a recovery-key replacement waiting for two of
// its recovery-key groups, dropped after 900 s by the thread "sync-setup-expiry").
//
// Module klv_sync_commands (src/sync/commands/): the sync status (`sync_status.hpp`) and the sync
// account commands (`sync_commands.hpp`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/sync_account/keys.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "models/record.hpp"
#include "sync/commands/sync_status.hpp"

namespace klv::commands::sync {

// Nothing when the passphrase passes the strength rule, else "sync.weak_passphrase".
std::expected<void, DomainError> check_strength(std::string_view passphrase);

struct UnlockThrottle {
    std::optional<clock::Mono::time_point> locked_until;
    std::uint32_t failures = 0;
    std::uint32_t in_flight = 0;
    // One wrong secret; the fifth in a row locks out for 30 s and starts the count again.
    void failed(clock::Mono::time_point now);
};

struct Throttle {
    std::mutex mutex;
    UnlockThrottle value;
};
Throttle& THROTTLE();

// One reserved attempt; dropping it unfinished gives the reservation back.
class Attempt {
  public:
    Attempt() = default;
    Attempt(Attempt&& other) noexcept : released_(other.released_), state_(other.state_) {
        other.released_ = true;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Gives the reservation back and counts the outcome: a success clears the failures and
    // any lock-out, a wrong secret counts one failure, anything else counts nothing.
    void finish(const std::optional<std::string_view>& error_code);

  private:
    friend std::expected<Attempt, DomainError> throttle_reserve(AppState* state);
    bool released_ = true;
    AppState* state_ = nullptr;
};
// Reserves one attempt, or refuses while locked out or while five are counted or in flight.
// With a state, the count and the wait kept in its store join those in memory first, and the
// attempt's outcome is written back there.
std::expected<Attempt, DomainError> throttle_reserve(AppState* state = nullptr);
// The store's key of the kept count and wait.
inline constexpr std::string_view kThrottleKey = "sync.unlock_throttle";

// The one item waiting for its recovery key to be confirmed.
using Pending = std::variant<sync_account::PreparedSetup, sync_account::PreparedRecovery>;
void put_pending(Pending item);
std::expected<Pending, DomainError> take_pending();
void clear_pending();

struct RecoveryChallenge {
    std::string recovery_key;
    std::vector<std::uint32_t> confirm_groups;
    bool operator==(const RecoveryChallenge&) const = default;
};

// The DomainError of a failed reset request.
DomainError reset_error(const SyncError& error);

// Runs the work on the command's own thread; an exception ends as an internal error.
template <class F>
auto blocking(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(DomainError::internal(e));
    } catch (...) {
        return std::unexpected(DomainError::internal("the sync task did not complete"));
    }
}

// The command bodies (registered by register_commands). `worker` is the sync worker's control
// block (the registered one; null without one, when no pass is asked for and the status has none
// of the worker's news).
std::expected<SyncStatus, DomainError> unlock(AppState& state, sync_worker::Worker* worker,
                                              const std::string& method, const std::string& secret);
std::expected<SyncStatus, DomainError> skip_unlock(AppState& state, sync_worker::Worker* worker);
std::expected<RecoveryChallenge, DomainError> setup_begin(AppState& state,
                                                          sync_worker::Worker* worker,
                                                          const std::string& passphrase);
std::expected<SyncStatus, DomainError> setup_confirm(AppState& state, sync_worker::Worker* worker,
                                                     const std::vector<std::string>& answers);
std::expected<void, DomainError> setup_cancel(AppState& state);
std::expected<RecoveryChallenge, DomainError> recovery_begin(AppState& state,
                                                             const std::string& passphrase);
std::expected<void, DomainError> recovery_confirm(AppState& state,
                                                  const std::vector<std::string>& answers);
std::expected<void, DomainError> change_passphrase(AppState& state, const std::string& current,
                                                   const std::string& next, bool repair);
std::expected<SyncStatus, DomainError> sync_now(AppState& state, sync_worker::Worker* worker);
std::expected<SyncStatus, DomainError> disable(AppState& state, sync_worker::Worker* worker);
std::expected<SyncStatus, DomainError> reset(AppState& state, sync_worker::Worker* worker,
                                             const std::string& confirmation);

void register_control_commands(dispatch::CommandTable& table);

namespace testing {
// The clock of the throttle and the pending item (nullptr: the system's).
void set_clock(clock::Clock* clock);
// The Argon2id cost of new passphrase wrappings (nullopt: the default), so that tests stay cheap.
void set_argon2_cost(std::optional<vault_crypto::passphrase::Argon2Params> cost);
// The secret store that unlock and set-up write the account key to (nullptr: the OS keyring).
void set_secrets(const sync_secrets::SecretStore* secrets);
// Clears the throttle.
void reset_throttle();
// Waits (real time, at most 10 s) until the expiry thread has ended; true when it has.
bool await_expiry_idle();
}  // namespace testing

}  // namespace klv::commands::sync

template <>
struct klv::records::Schema<klv::commands::sync::RecoveryChallenge> {
    using R = klv::commands::sync::RecoveryChallenge;
    static constexpr std::string_view name = "RecoveryChallenge";
    static constexpr auto fields = std::tuple{field("recovery_key", &R::recovery_key),
                                              field("confirm_groups", &R::confirm_groups)};
};

#include "sync/commands/sync_commands.hpp"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/sync_account/join.hpp"
#include "account/sync_account/strength.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/ascii.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "vault_crypto/recovery.hpp"

namespace klv::commands::sync {
namespace {

namespace vc = vault_crypto;
namespace sa = sync_account;
using audit_log::AuditAction;
using audit_log::AuditEvent;
using sync_engine::EngineError;
using namespace std::chrono_literals;
using vc::SecretString;

constexpr auto kLockOut = 30s;
constexpr auto kPendingLife = 900s;
constexpr std::uint32_t kAttempts = 5;

std::atomic<clock::Clock*> CLOCK{nullptr};
clock::Clock& now_clock() {
    clock::Clock* c = CLOCK.load();
    return c ? *c : clock::system();
}

std::mutex& COST_MUTEX() {
    static std::mutex m;
    return m;
}
std::optional<vc::passphrase::Argon2Params>& COST() {
    static std::optional<vc::passphrase::Argon2Params> cost;
    return cost;
}
vc::passphrase::Argon2Params argon2_cost() {
    std::lock_guard lock(COST_MUTEX());
    return COST().value_or(vc::passphrase::Argon2Params{});
}

std::atomic<const sync_secrets::SecretStore*> SECRETS{nullptr};
const sync_secrets::SecretStore& secrets() {
    static const sync_secrets::OsSecrets os;
    const sync_secrets::SecretStore* s = SECRETS.load();
    return s ? *s : os;
}

sync_engine::Device device_of(AppState& state) {
    return sync_engine::Device{state.db, secrets(), sync_worker::keys_dir()};
}

// Clears the received copy of a secret however the command ends.
struct Wipe {
    const std::string& text;
    ~Wipe() { vc::wipe(const_cast<char*>(text.data()), text.size()); }
};
struct WipeAll {
    const std::vector<std::string>& texts;
    ~WipeAll() {
        for (const auto& t : texts)
            vc::wipe(const_cast<char*>(t.data()), t.size());
    }
};

std::unexpected<DomainError> fail(const EngineError& e) {
    return std::unexpected(engine_error(e));
}

// --- the pending item -------------------------------------------------------------------------

struct PendingSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<Pending, clock::Mono::time_point>> item;
    bool expiry_running = false;
};
PendingSlot& PENDING() {
    static PendingSlot slot;
    return slot;
}

void expiry_loop() {
    auto& slot = PENDING();
    clock::Clock& c = now_clock();
    std::optional<std::pair<Pending, clock::Mono::time_point>> dropped;
    std::unique_lock lock(slot.mutex);
    while (slot.item) {
        const auto deadline = slot.item->second + kPendingLife;
        c.wait_until(slot.changed, lock, deadline,
                     [&] { return !slot.item || slot.item->second + kPendingLife <= c.now(); });
        if (slot.item && slot.item->second + kPendingLife <= c.now()) {
            dropped = std::move(slot.item);
            slot.item.reset();
            lock.unlock();
            dropped.reset();  // wipes its secrets outside the lock
            lock.lock();
        }
    }
    slot.expiry_running = false;
    slot.changed.notify_all();
}

DomainError expired(std::string_view message) {
    return DomainError::sync("sync.expired", message, false, {});
}

// --- helpers of the commands ------------------------------------------------------------------

RecoveryChallenge challenge_of(const SecretString& text, const sa::GroupPositions& groups) {
    return RecoveryChallenge{std::string(text.data(), text.size()), {groups[0], groups[1]}};
}

std::optional<std::string_view> code_of(const EngineError& e) {
    return e.code();
}

}  // namespace

// --- strength and throttle --------------------------------------------------------------------

std::expected<void, DomainError> check_strength(std::string_view passphrase) {
    if (auto weak = sa::check_passphrase(passphrase))
        return std::unexpected(
            DomainError::sync("sync.weak_passphrase", sa::message(*weak), false, {}));
    return {};
}

void UnlockThrottle::failed(clock::Mono::time_point now) {
    ++failures;
    if (failures >= kAttempts) {
        failures = 0;
        locked_until = now + kLockOut;
    }
}

Throttle& THROTTLE() {
    static Throttle t;
    return t;
}

Attempt::~Attempt() {
    if (released_) return;
    auto& t = THROTTLE();
    std::lock_guard lock(t.mutex);
    if (t.value.in_flight > 0) --t.value.in_flight;
}

namespace {

// The kept form: the count of wrong secrets and the end of the wait in Unix milliseconds (0 when
// none), as JSON in app_meta. The wait is kept on the wall clock, which goes on across a restart;
// one read back is never longer than a whole lock-out, so a clock set back cannot extend it.
struct KeptThrottle {
    std::uint32_t failures = 0;
    std::int64_t locked_until_ms = 0;
};

std::optional<KeptThrottle> read_kept(AppState& state) {
    auto db = state.db.lock();
    auto text = database::meta_get(*db, kThrottleKey);
    if (!text || !*text) return std::nullopt;
    const auto j = nlohmann::json::parse(**text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    KeptThrottle kept;
    if (auto it = j.find("failures"); it != j.end() && it->is_number_unsigned())
        kept.failures = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(it->get<std::uint64_t>(), kAttempts));
    if (auto it = j.find("locked_until_ms"); it != j.end() && it->is_number_integer())
        kept.locked_until_ms = it->get<std::int64_t>();
    return kept;
}

void write_kept(AppState& state, const KeptThrottle& kept) {
    const std::string text = nlohmann::json{
        {"failures", kept.failures},
        {"locked_until_ms",
         kept.locked_until_ms}}.dump();
    auto db = state.db.lock();
    if (auto st = database::meta_set(*db, kThrottleKey, text); !st)
        startup_report::warn(
            fmt::format("could not keep the sync unlock attempts: {}", st.error().display()));
}

// Joins what the store keeps into the throttle in memory (the caller holds its mutex).
void join_kept(UnlockThrottle& v, const KeptThrottle& kept, clock::Mono::time_point now,
               std::int64_t wall_ms) {
    v.failures = std::max(v.failures, kept.failures);
    if (kept.locked_until_ms > wall_ms) {
        const auto left = std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(kept.locked_until_ms - wall_ms), kLockOut);
        const auto until = now + left;
        if (!v.locked_until || *v.locked_until < until) v.locked_until = until;
    }
}

}  // namespace

void Attempt::finish(const std::optional<std::string_view>& error_code) {
    if (released_) return;
    released_ = true;
    auto& t = THROTTLE();
    const auto now = now_clock().now();
    const std::int64_t wall_ms = now_clock().wall_ms();
    KeptThrottle kept;
    {
        std::lock_guard lock(t.mutex);
        if (t.value.in_flight > 0) --t.value.in_flight;
        if (!error_code) {
            t.value.failures = 0;
            t.value.locked_until.reset();
        } else if (*error_code == "sync.wrong_secret") {
            t.value.failed(now);
        } else {
            return;  // nothing counted, nothing to keep
        }
        kept.failures = t.value.failures;
        if (t.value.locked_until && *t.value.locked_until > now)
            kept.locked_until_ms =
                wall_ms +
                std::chrono::ceil<std::chrono::milliseconds>(*t.value.locked_until - now).count();
    }
    if (state_) write_kept(*state_, kept);
}

std::expected<Attempt, DomainError> throttle_reserve(AppState* state) {
    auto& t = THROTTLE();
    const std::optional<KeptThrottle> kept = state ? read_kept(*state) : std::nullopt;
    const auto now = now_clock().now();
    const std::int64_t wall_ms = now_clock().wall_ms();
    std::uint64_t retry = 1;
    {
        std::lock_guard lock(t.mutex);
        auto& v = t.value;
        if (kept) join_kept(v, *kept, now, wall_ms);
        bool refused = false;
        if (v.locked_until && now < *v.locked_until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(*v.locked_until - now);
            retry = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left.count()));
            refused = true;
        } else {
            v.locked_until.reset();
            if (v.failures + v.in_flight < kAttempts) {
                ++v.in_flight;
                Attempt a;
                a.released_ = false;
                a.state_ = state;
                return a;
            }
            refused = true;
        }
        (void)refused;
    }
    return std::unexpected(DomainError::sync(
        "sync.throttled", fmt::format("Too many wrong attempts. Try again in {} s.", retry), true,
        {{"retry_after_secs", std::to_string(retry)}}));
}

// --- pending store ----------------------------------------------------------------------------

void put_pending(Pending item) {
    auto& slot = PENDING();
    std::optional<std::pair<Pending, clock::Mono::time_point>> old;
    bool start = false;
    {
        std::lock_guard lock(slot.mutex);
        old = std::move(slot.item);
        slot.item.emplace(std::move(item), now_clock().now());
        if (!slot.expiry_running) {
            slot.expiry_running = true;
            start = true;
        }
    }
    slot.changed.notify_all();
    if (start) {
        auto thread = threads::spawn("sync-setup-expiry", expiry_loop);
        if (thread) {
            thread->detach();
        } else {
            std::lock_guard lock(slot.mutex);
            slot.expiry_running = false;  // take_pending still judges the age
        }
    }
}

std::expected<Pending, DomainError> take_pending() {
    auto& slot = PENDING();
    std::optional<std::pair<Pending, clock::Mono::time_point>> item;
    {
        std::lock_guard lock(slot.mutex);
        item = std::move(slot.item);
        slot.item.reset();
    }
    slot.changed.notify_all();
    if (item) {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(now_clock().now() - item->second);
        if (age.count() <= 899) return std::move(item->first);
    }
    return std::unexpected(expired("That recovery key is no longer pending. Start again."));
}

void clear_pending() {
    auto& slot = PENDING();
    std::optional<std::pair<Pending, clock::Mono::time_point>> item;
    {
        std::lock_guard lock(slot.mutex);
        item = std::move(slot.item);
        slot.item.reset();
    }
    slot.changed.notify_all();
}

// Holds a prepared setup or recovery-key replacement until it is confirmed, and gives the groups
// of its key that the confirmation asks back.
template <class Prepared>
RecoveryChallenge await_confirmation(Prepared prepared) {
    RecoveryChallenge challenge = challenge_of(prepared.recovery_key, prepared.confirm_groups);
    put_pending(std::move(prepared));
    return challenge;
}

// The pending `Prepared` once `answers` match the groups asked of its key. Anything else pending
// is put back and the confirmation has expired (`again` says what to do); a `Prepared` answered
// wrong is put back too, to be answered again.
template <class Prepared>
std::expected<Prepared, DomainError> take_confirmed(const std::vector<std::string>& answers,
                                                    std::string_view again) {
    auto item = KLV_TRY(take_pending());
    if (!std::holds_alternative<Prepared>(item)) {
        put_pending(std::move(item));
        return std::unexpected(expired(again));
    }
    auto& prepared = std::get<Prepared>(item);
    if (!sa::groups_match(prepared.recovery_key, prepared.confirm_groups, answers)) {
        DomainError mismatch = DomainError::sync(
            "sync.confirmation", sa::mismatch_message(prepared.confirm_groups), false, {});
        put_pending(std::move(item));
        return std::unexpected(std::move(mismatch));
    }
    return std::move(prepared);
}

DomainError reset_error(const SyncError& error) {
    switch (error.kind) {
        case SyncError::Kind::Busy: {
            std::uint64_t n =
                error.retry_after ? std::max<std::uint64_t>(1, *error.retry_after) : 3600;
            return DomainError::sync(
                "sync.throttled",
                fmt::format("Encrypted sync was reset too often. Try again in {} s.", n), true,
                {{"retry_after_secs", std::to_string(n)}});
        }
        case SyncError::Kind::Conflict:
            return DomainError::sync("sync.reset_changed",
                                     "The sync key changed on another device in the meantime. "
                                     "Check the other devices, then try again.",
                                     false, {});
        case SyncError::Kind::NotFound:
            return DomainError::sync("sync.not_set_up", "Sync is not set up for this account.",
                                     false, {});
        default:
            return engine_error(EngineError::sync(error));
    }
}

// --- unlock -----------------------------------------------------------------------------------

std::expected<SyncStatus, DomainError> unlock(AppState& state, sync_worker::Worker* worker,
                                              const std::string& method,
                                              const std::string& secret) {
    KLV_TRY(require_unlocked(state));
    auto outcome = [&]() -> std::expected<void, DomainError> {
        auto attempt = throttle_reserve(&state);
        if (!attempt) return std::unexpected(attempt.error());
        sa::UnlockSecret::Kind kind;
        if (method == "passphrase")
            kind = sa::UnlockSecret::Kind::Passphrase;
        else if (method == "recovery_key")
            kind = sa::UnlockSecret::Kind::RecoveryKey;
        else
            return std::unexpected(
                DomainError::validation("method", "unlock with a passphrase or a recovery key"));
        auto session = KLV_TRY(signed_in_session(state));
        auto record = sa::fetch_account_key(session.client);
        if (!record) return fail(record.error());
        auto opened = blocking([&]() -> std::expected<vc::keys::AccountKeyPair, DomainError> {
            sa::UnlockSecret key{kind, SecretString(secret.data(), secret.size())};
            auto pair = [&] {
                std::lock_guard derivation(sa::DERIVATION());
                return sa::unwrap_account(*record, session.user_id, key);
            }();
            attempt->finish(pair ? std::nullopt : code_of(pair.error()));
            if (!pair) return fail(pair.error());
            return std::move(*pair);
        });
        if (!opened) return std::unexpected(opened.error());
        auto device = device_of(state);
        if (auto joined = sa::join_vault(std::move(*opened), device, session); !joined)
            return fail(joined.error());
        if (worker) worker->clear_error();
        return {};
    }();
    KLV_TRY(audit_log::observe(AuditEvent(AuditAction::kSyncUnlock).with_detail(method),
                               std::move(outcome)));
    if (worker) worker->request_sync();
    return compute_status(state, worker, false);
}

std::expected<SyncStatus, DomainError> skip_unlock(AppState& state, sync_worker::Worker* worker) {
    KLV_TRY(require_unlocked(state));
    {
        auto db = state.db.lock();
        auto marked = [&]() -> Status {
            KLV_TRY(sync_store::ensure_state_row(*db));
            auto st = KLV_TRY(db->prepare(
                "UPDATE sync_state SET opted_out = 1, updated_at = ?1 WHERE singleton_id = 1"));
            KLV_TRY(st.bind(1, time::store_now()));
            return st.run();
        }();
        if (!marked) return std::unexpected(DomainError::internal(marked.error()));
    }
    return compute_status(state, worker, false);
}

// --- set-up -----------------------------------------------------------------------------------

std::expected<RecoveryChallenge, DomainError> setup_begin(AppState& state,
                                                          sync_worker::Worker* worker,
                                                          const std::string& passphrase) {
    KLV_TRY(require_unlocked(state));
    KLV_TRY(check_strength(passphrase));
    auto session = KLV_TRY(signed_in_session(state));
    auto existing = session.client.get_account_key();
    if (!existing) return fail(EngineError::sync(std::move(existing.error())));
    if (*existing) {
        if (worker) worker->remember_remote_key(true);
        return std::unexpected(DomainError::sync("sync.already_set_up",
                                                 "Sync is already set up for this account. Unlock "
                                                 "it with your passphrase or recovery key.",
                                                 false, {}));
    }
    const auto cost = argon2_cost();
    auto prepared = blocking([&]() -> std::expected<sa::PreparedSetup, DomainError> {
        auto secret = vc::random_bytes<32>();
        if (!secret) return fail(EngineError::stopped("no randomness"));
        auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
        SecretString copy(passphrase.data(), passphrase.size());
        auto by_passphrase = [&] {
            std::lock_guard derivation(sa::DERIVATION());
            return sa::wrap_with_passphrase(session.user_id, pair, copy, cost);
        }();
        if (!by_passphrase) return fail(by_passphrase.error());
        auto by_recovery = sa::wrap_with_new_recovery(session.user_id, pair);
        if (!by_recovery) return fail(by_recovery.error());
        sa::PreparedSetup setup{
            .user_id = session.user_id,
            .recovery_key = vc::recovery::RecoveryKey::encode(by_recovery->recovery_secret),
            .write = {.key_version = 0,
                      .public_key = sync_client::encode(pair.public_key),
                      .wrapped_by_passphrase = sync_client::encode(by_passphrase->wrapped),
                      .argon2_params = sync_client::Argon2Wire::from_params(by_passphrase->params),
                      .wrapped_by_recovery = sync_client::encode(by_recovery->wrapped)},
            .key_pair = std::move(pair),
            .confirm_groups = sa::confirmation_groups()};
        by_recovery->recovery_secret.clear();
        return setup;
    });
    if (!prepared) return std::unexpected(prepared.error());
    return await_confirmation(std::move(*prepared));
}

std::expected<SyncStatus, DomainError> setup_confirm(AppState& state, sync_worker::Worker* worker,
                                                     const std::vector<std::string>& answers) {
    KLV_TRY(require_unlocked(state));
    auto outcome = [&]() -> std::expected<void, DomainError> {
        auto setup =
            KLV_TRY(take_confirmed<sa::PreparedSetup>(answers, "Start turning sync on again."));
        auto session = KLV_TRY(signed_in_session(state));
        auto device = device_of(state);
        if (auto ok = sa::commit_setup(device, session, std::move(setup)); !ok)
            return fail(ok.error());
        if (worker) {
            worker->remember_remote_key(true);
            worker->clear_error();
        }
        return {};
    }();
    KLV_TRY(audit_log::observe(AuditEvent(AuditAction::kSyncEnable), std::move(outcome)));
    if (worker) worker->request_sync();
    return compute_status(state, worker, false);
}

std::expected<void, DomainError> setup_cancel(AppState& state) {
    KLV_TRY(require_unlocked(state));
    clear_pending();
    return {};
}

// --- recovery key and passphrase ------------------------------------------------------------

std::expected<RecoveryChallenge, DomainError> recovery_begin(AppState& state,
                                                             const std::string& passphrase) {
    KLV_TRY(require_unlocked(state));
    auto attempt = KLV_TRY(throttle_reserve(&state));
    auto session = KLV_TRY(signed_in_session(state));
    auto record = sa::fetch_account_key(session.client);
    if (!record) return fail(record.error());
    auto prepared = blocking([&]() -> std::expected<sa::PreparedRecovery, DomainError> {
        auto pair = [&] {
            sa::UnlockSecret key{sa::UnlockSecret::Kind::Passphrase,
                                 SecretString(passphrase.data(), passphrase.size())};
            std::lock_guard derivation(sa::DERIVATION());
            return sa::unwrap_account(*record, session.user_id, key);
        }();
        attempt.finish(pair ? std::nullopt : code_of(pair.error()));
        if (!pair) return fail(pair.error());
        auto by_recovery = sa::wrap_with_new_recovery(session.user_id, *pair);
        if (!by_recovery) return fail(by_recovery.error());
        sa::PreparedRecovery prepared{
            .user_id = session.user_id,
            .recovery_key = vc::recovery::RecoveryKey::encode(by_recovery->recovery_secret),
            .write = sa::write_of(*record),
            .confirm_groups = sa::confirmation_groups()};
        prepared.write.public_key = sync_client::encode(pair->public_key);
        prepared.write.wrapped_by_recovery = sync_client::encode(by_recovery->wrapped);
        by_recovery->recovery_secret.clear();
        return prepared;
    });
    if (!prepared) return std::unexpected(prepared.error());
    return await_confirmation(std::move(*prepared));
}

std::expected<void, DomainError> recovery_confirm(AppState& state,
                                                  const std::vector<std::string>& answers) {
    KLV_TRY(require_unlocked(state));
    auto outcome = [&]() -> std::expected<void, DomainError> {
        auto prepared = KLV_TRY(take_confirmed<sa::PreparedRecovery>(
            answers, "Start replacing the recovery key again."));
        auto session = KLV_TRY(signed_in_session(state));
        // The replacement belongs to the account that began it: another account's record must
        // never receive this key.
        if (prepared.user_id != session.user_id)
            return fail(EngineError::of(EngineError::Kind::OtherAccount));
        if (auto ok = sa::store_rewrap(session.client, prepared.write); !ok)
            return fail(EngineError::sync(std::move(ok.error())));
        return {};
    }();
    return audit_log::observe(AuditEvent(AuditAction::kSyncRecoveryKey), std::move(outcome));
}

std::expected<void, DomainError> change_passphrase(AppState& state, const std::string& current,
                                                   const std::string& next, bool repair) {
    KLV_TRY(require_unlocked(state));
    auto outcome = [&]() -> std::expected<void, DomainError> {
        auto attempt = KLV_TRY(throttle_reserve(&state));
        KLV_TRY(check_strength(next));
        auto session = KLV_TRY(signed_in_session(state));
        std::optional<vc::keys::AccountKeyPair> device_key;
        {
            auto db = state.db.lock();
            if (auto stored = sync_store::state(*db)) {
                if (auto binding = stored->binding();
                    binding && binding->user_id == session.user_id)
                    if (auto loaded = sync_engine::load_account(secrets(), binding->public_key))
                        device_key = std::move(*loaded);
            }
        }
        auto record = sa::fetch_account_key(session.client);
        if (!record) return fail(record.error());
        const auto cost = argon2_cost();
        auto write = blocking([&]() -> std::expected<sync_client::AccountKeyWrite, DomainError> {
            std::lock_guard derivation(sa::DERIVATION());
            auto pair = [&] {
                sa::UnlockSecret key{sa::UnlockSecret::Kind::Passphrase,
                                     SecretString(current.data(), current.size())};
                return sa::unwrap_account(*record, session.user_id, key);
            }();
            if (!pair && repair && pair.error().kind() == EngineError::Kind::WrongSecret &&
                device_key &&
                std::equal(device_key->public_key.begin(), device_key->public_key.end(),
                           record->public_key.begin(), record->public_key.end()))
                pair = std::move(*device_key);
            device_key.reset();
            attempt.finish(pair ? std::nullopt : code_of(pair.error()));
            if (!pair) return fail(pair.error());
            SecretString copy(next.data(), next.size());
            auto wrapped = sa::wrap_with_passphrase(session.user_id, *pair, copy, cost);
            if (!wrapped) return fail(wrapped.error());
            auto w = sa::write_of(*record);
            w.public_key = sync_client::encode(pair->public_key);
            w.wrapped_by_passphrase = sync_client::encode(wrapped->wrapped);
            w.argon2_params = sync_client::Argon2Wire::from_params(wrapped->params);
            return w;
        });
        if (!write) return std::unexpected(write.error());
        if (auto ok = sa::store_rewrap(session.client, *write); !ok)
            return fail(EngineError::sync(std::move(ok.error())));
        return {};
    }();
    return audit_log::observe(AuditEvent(AuditAction::kSyncPassphraseChange), std::move(outcome));
}

// --- control ----------------------------------------------------------------------------------

std::expected<SyncStatus, DomainError> sync_now(AppState& state, sync_worker::Worker* worker) {
    KLV_TRY(require_unlocked(state));
    if (worker) worker->request_sync();
    return compute_status(state, worker, false);
}

std::expected<SyncStatus, DomainError> disable(AppState& state, sync_worker::Worker* worker) {
    KLV_TRY(require_unlocked(state));
    auto outcome = [&]() -> std::expected<void, DomainError> {
        auto device = device_of(state);
        if (auto ok = sync_engine::forget_device_secrets(device, true); !ok)
            return fail(ok.error());
        return {};
    }();
    // The pass under way, if any, ends now rather than when its request is answered.
    if (worker) worker->cancel_pass();
    KLV_TRY(audit_log::observe(AuditEvent(AuditAction::kSyncDisable), std::move(outcome)));
    if (worker) worker->clear_error();
    return compute_status(state, worker, false);
}

std::expected<SyncStatus, DomainError> reset(AppState& state, sync_worker::Worker* worker,
                                             const std::string& confirmation) {
    KLV_TRY(require_unlocked(state));
    const std::string_view typed = utf8::trim(confirmation);
    if (typed.size() != 5 || !ascii::iequals(typed, "RESET"))
        return std::unexpected(
            DomainError::validation("confirmation", "type RESET to confirm the reset"));
    auto outcome = [&]() -> std::expected<void, DomainError> {
        auto session = KLV_TRY(signed_in_session(state));
        auto record = session.client.get_account_key();
        if (!record) return std::unexpected(reset_error(record.error()));
        if (!*record)
            return std::unexpected(DomainError::sync(
                "sync.not_set_up", "Sync is not set up for this account.", false, {}));
        auto done = session.client.reset_sync((*record)->public_key, (*record)->key_version);
        if (!done) return std::unexpected(reset_error(done.error()));
        return {};
    }();
    KLV_TRY(audit_log::observe(AuditEvent(AuditAction::kSyncReset), std::move(outcome)));
    clear_pending();
    if (worker) worker->remember_remote_key(false);
    auto device = device_of(state);
    if (auto ok = sync_engine::forget_device_secrets(device, false); !ok) return fail(ok.error());
    if (worker) worker->clear_error();
    return compute_status(state, worker, true);
}

void register_control_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "sync_unlock", [](AppState& state, dispatch::AppHandle app,
                          Arg<"method", std::string> method, Arg<"secret", std::string> secret) {
            Wipe wipe{*secret};
            return unlock(state, sync_worker::registered(*app.states), *method, *secret);
        });
    table.add_blocking("sync_skip_unlock", [](AppState& state, dispatch::AppHandle app) {
        return skip_unlock(state, sync_worker::registered(*app.states));
    });
    table.add_blocking("sync_setup_begin", [](AppState& state, dispatch::AppHandle app,
                                              Arg<"passphrase", std::string> passphrase) {
        Wipe wipe{*passphrase};
        return setup_begin(state, sync_worker::registered(*app.states), *passphrase);
    });
    table.add_blocking("sync_setup_confirm", [](AppState& state, dispatch::AppHandle app,
                                                Arg<"answers", std::vector<std::string>> answers) {
        WipeAll wipe{*answers};
        return setup_confirm(state, sync_worker::registered(*app.states), *answers);
    });
    table.add_synchronous("sync_setup_cancel", [](AppState& state) { return setup_cancel(state); });
    table.add_blocking("sync_recovery_begin",
                       [](AppState& state, Arg<"passphrase", std::string> passphrase) {
                           Wipe wipe{*passphrase};
                           return recovery_begin(state, *passphrase);
                       });
    table.add_blocking("sync_recovery_confirm",
                       [](AppState& state, Arg<"answers", std::vector<std::string>> answers) {
                           WipeAll wipe{*answers};
                           return recovery_confirm(state, *answers);
                       });
    table.add_blocking(
        "sync_change_passphrase",
        [](AppState& state, Arg<"current", std::string> current, Arg<"next", std::string> next,
           Arg<"repair", std::optional<bool>> repair) {
            Wipe wipe_current{*current};
            Wipe wipe_next{*next};
            return change_passphrase(state, *current, *next, repair->value_or(false));
        });
    table.add_blocking("sync_now", [](AppState& state, dispatch::AppHandle app) {
        return sync_now(state, sync_worker::registered(*app.states));
    });
    table.add_blocking("sync_disable", [](AppState& state, dispatch::AppHandle app) {
        return disable(state, sync_worker::registered(*app.states));
    });
    table.add_blocking("sync_reset", [](AppState& state, dispatch::AppHandle app,
                                        Arg<"confirmation", std::string> confirmation) {
        return reset(state, sync_worker::registered(*app.states), *confirmation);
    });
}

namespace testing {

void set_clock(clock::Clock* c) {
    CLOCK.store(c);
}

void set_argon2_cost(std::optional<vc::passphrase::Argon2Params> cost) {
    std::lock_guard lock(COST_MUTEX());
    COST() = cost;
}

void set_secrets(const sync_secrets::SecretStore* s) {
    SECRETS.store(s);
}

void reset_throttle() {
    auto& t = THROTTLE();
    std::lock_guard lock(t.mutex);
    t.value = UnlockThrottle{};
}

bool await_expiry_idle() {
    auto& slot = PENDING();
    std::unique_lock lock(slot.mutex);
    return slot.changed.wait_for(lock, 10s, [&] { return !slot.expiry_running; });
}

}  // namespace testing

}  // namespace klv::commands::sync

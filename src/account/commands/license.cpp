#include "account/commands/license.hpp"

#include "sync/commands/sync_commands.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::license {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;

constexpr auto kRefreshEvery = std::chrono::minutes(15);

std::size_t scalar_count(std::string_view text) {
    std::size_t i = 0, n = 0;
    while (i < text.size()) {
        const std::size_t len = utf8::sequence_length(text, i);
        i += len == 0 ? 1 : len;
        ++n;
    }
    return n;
}

DomainError remote_of(const Error& e) {
    return DomainError::remote(e.message());
}

DomainError poll_failure(const Error& e) {
    if (auto code = account::account_error_code(e)) {
        if (*code == "sign_in_ended")
            return DomainError::account("account.sign_in_ended", e.message());
        if (*code == "erasure_pending")
            return DomainError::account("account.erasure_pending", e.message());
    }
    return remote_of(e);
}

// --- the refresh thread ----------------------------------------------------------------------

struct Refresher {
    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false;
    bool stopping = false;
    bool running = false;
    std::uint64_t done = 0;
    std::weak_ptr<AppState> state;
    clock::Clock* clock = nullptr;
    std::thread thread;
};

// Never destroyed: the thread lives until the process ends (tests stop it with stop()).
Refresher& refresher() {
    static auto* value = new Refresher;
    return *value;
}

clock::Clock& refresh_clock() {
    auto& r = refresher();
    return r.clock ? *r.clock : clock::system();
}

void refresh_loop() {
    auto& r = refresher();
    redaction::wait_for_preload();
    clock::Clock& clock = refresh_clock();
    bool due = true;
    for (;;) {
        {
            std::unique_lock lock(r.mutex);
            if (!due) {
                clock.wait_until(r.wake, lock, clock.now() + kRefreshEvery,
                                 [&] { return r.asked || r.stopping; });
            }
            if (r.stopping) return;
            r.asked = false;
        }
        due = false;
        auto state = r.state.lock();
        if (state && account::SESSION.load() == account::AccountSession::SignedIn) {
            auto refreshed = account::refresh_account_document(state->db);
            if (!refreshed) {
                const auto* status = refreshed.error().find(account::kHttpStatusDomain);
                if (status && status->code == 401)
                    (void)session_ended(state->db);
                else
                    startup_report::warn("could not refresh the account document: " +
                                         refreshed.error().message());
            }
        }
        std::lock_guard lock(r.mutex);
        ++r.done;
        r.wake.notify_all();
    }
}

// The reset's wipe: the keys folder is found first, sync is turned off afterwards.
std::weak_ptr<AppState>& wipe_target() {
    static std::weak_ptr<AppState> value;
    return value;
}

}  // namespace

void end_ai_control_for_sign_out() {
    reactions::run_ending();
}

bool publish() {
    const auto now = account::account_session();
    const bool changed = account::SESSION.exchange(now) != now;
    reactions::run_published(changed);
    return changed;
}

std::string offered_device_name(sqlite::Connection& c) {
    if (auto stored = database::commercial_value_get(c, account::kDeviceNameKey);
        stored && *stored) {
        const std::string_view name = utf8::trim(**stored);
        if (!name.empty() && scalar_count(name) <= account::kDeviceNameLimit)
            return std::string(name);
    }
    // Two devices of one account should not both be "Kelvantrim Desktop": the computer's own
    // name tells them apart.
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0) {
        const std::string_view name = utf8::trim(std::string_view(host.data()));
        if (!name.empty() && name != "localhost" && utf8::is_valid(name) &&
            scalar_count(name) <= account::kDeviceNameLimit)
            return std::string(name);
    }
    return std::string(account::kDefaultDeviceName);
}

std::expected<account::SignInStart, DomainError> sign_in_start(
    AppState& state, const std::optional<std::string>& requested) {
    std::string name = requested ? std::string(utf8::trim(*requested)) : std::string();
    if (name.empty()) {
        // Signing in again without a name keeps the one this device has.
        auto db = state.db.lock();
        name = offered_device_name(*db);
    }
    AuditEvent event = AuditEvent(AuditAction::kLicenseSignInStart).with_target(name);
    auto result = [&]() -> std::expected<account::SignInStart, DomainError> {
        std::string device;
        {
            auto db = state.db.lock();
            auto id = account::device_id(*db);
            if (!id) return std::unexpected(DomainError::internal(id.error()));
            device = std::move(*id);
        }
        if (scalar_count(name) > account::kDeviceNameLimit)
            return std::unexpected(DomainError::validation(
                "device_name", "device name must be 80 characters or fewer"));
        auto started = account::sign_in_start(device, name);
        if (!started) return std::unexpected(remote_of(started.error()));
        {
            auto db = state.db.lock();
            if (auto kept = database::commercial_value_set(*db, account::kDeviceNameKey, name);
                !kept)
                startup_report::warn("the device name could not be kept for the next sign-in: " +
                                     kept.error().message());
        }
        return std::move(*started);
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<account::DeviceInfo, DomainError> device_info(AppState& state) {
    auto db = state.db.lock();
    return account::DeviceInfo{offered_device_name(*db), account::account_email(*db)};
}

std::expected<account::SignInPoll, DomainError> sign_in_poll(AppState& state,
                                                             const std::string& challenge_id) {
    auto token = account::sign_in_poll(challenge_id);
    if (token && !*token) return account::SignInPoll{"authorization_pending"};
    auto result = [&]() -> std::expected<account::SignInPoll, DomainError> {
        if (!token) return std::unexpected(poll_failure(token.error()));
        const std::string_view text((*token)->data(), (*token)->size());
        if (auto stored = vault::platform::set_secret(account::kTokenReference, text); !stored)
            return std::unexpected(DomainError::remote(stored.error().message()));
        account::finish_challenge(challenge_id);
        if (auto fetched = account::refresh_account_document(state.db); !fetched) {
            startup_report::warn("could not fetch the account document after sign-in: " +
                                 fetched.error().message());
            refresh_now();
        }
        publish();
        reactions::run_signed_in();
        return account::SignInPoll{"authorized"};
    }();
    return audit_log::observe(AuditEvent(AuditAction::kLicenseSignIn), std::move(result));
}

std::expected<void, DomainError> sign_out(AppState& state) {
    // No sync set-up or recovery-key replacement outlives the session that began it.
    commands::sync::clear_pending();
    auto result = [&]() -> std::expected<void, DomainError> {
        if (auto token = vault::platform::get_secret(account::kTokenReference); token && *token) {
            std::optional<std::string> held = std::move(*token);
            vault_crypto::WipeOnExit wipe(held);
            account::sign_out_remote(*held);
        }
        if (auto gone = vault::platform::delete_secret(account::kTokenReference); !gone)
            return std::unexpected(DomainError::remote(gone.error().message()));
        end_ai_control_for_sign_out();
        sync_worker::signed_out(state.db);
        {
            auto db = state.db.lock();
            if (auto deleted = database::commercial_value_delete(*db, account::kDocumentKey);
                !deleted)
                return std::unexpected(DomainError::internal(deleted.error()));
            // What the next account's refreshes meet is theirs to say.
            if (auto deleted = database::commercial_value_delete(*db, account::kRefreshFailureKey);
                !deleted)
                return std::unexpected(DomainError::internal(deleted.error()));
        }
        publish();
        return {};
    }();
    return audit_log::observe(AuditEvent(AuditAction::kLicenseSignOut), std::move(result));
}

DomainError session_ended(SharedDatabase& db) {
    commands::sync::clear_pending();
    if (auto gone = vault::platform::delete_secret(account::kTokenReference); !gone)
        startup_report::warn("the ended session's token could not be removed: " +
                             gone.error().display());
    end_ai_control_for_sign_out();
    sync_worker::signed_out(db);
    publish();
    audit_log::writer::emit(AuditEvent(AuditAction::kLicenseSignOut)
                                .with_detail("session ended by the account service"));
    (void)dispatch::page_events::emit("account-session-ended", nullptr);
    return DomainError::account("account.session_ended", account::kSessionEndedMessage);
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "license_sign_in_start",
        [](AppState& state, dispatch::Arg<"device_name", std::optional<std::string>> name) {
            return sign_in_start(state, *name);
        });
    table.add_blocking("license_sign_in_poll",
                       [](AppState& state, dispatch::Arg<"challenge_id", std::string> id) {
                           return sign_in_poll(state, *id);
                       });
    table.add_blocking("license_sign_out", [](AppState& state) { return sign_out(state); });
    table.add("license_device", [](AppState& state) { return device_info(state); });
}

void register_sync_reactions(const std::shared_ptr<sync_worker::Worker>& worker) {
    namespace lock = app_lock::reactions;
    lock::add(lock::Engaged::sync_worker, "sync worker", [worker] { worker->nudge(); });
    lock::add(lock::Unlocked::sync_worker, "sync worker", [worker] { worker->nudge(); });
    reactions::add(reactions::Published::sync_worker, "sync worker", [worker](bool changed) {
        if (changed) worker->nudge();
    });
    // What the service said about the account key belonged to the session that ended.
    reactions::add(reactions::Ending::sync_worker, "sync worker",
                   [worker] { worker->forget_remote_key(); });
    auto keys = std::make_shared<std::filesystem::path>();
    lock::add(
        lock::Wiped::sync_device, "sync device",
        {.outside = [keys]() -> Result<std::vector<std::string>> {
             *keys = sync_worker::keys_dir();
             return std::vector<std::string>{};
         },
         .after = [keys, worker]() -> Status {
             auto state = wipe_target().lock();
             if (!state) return {};
             const sync_secrets::OsSecrets secrets;
             sync_engine::Device device{state->db, secrets, *keys};
             auto forgotten = sync_worker::forget_device(device, worker.get());
             worker->nudge();
             if (!forgotten)
                 return fail("could not turn sync off on this device: " + forgotten.error().text());
             return {};
         }});
}

void start(const std::shared_ptr<AppState>& state) {
    account::SESSION.store(account::account_session());
    wipe_target() = state;
    auto& r = refresher();
    std::lock_guard lock(r.mutex);
    if (r.running) return;
    r.state = state;
    r.stopping = false;
    r.asked = false;
    auto spawned = threads::spawn("account-document-refresh", refresh_loop);
    if (!spawned) {
        startup_report::warn("could not start the account document refresh: " +
                             spawned.error().display());
        return;
    }
    r.thread = std::move(*spawned);
    r.running = true;
}

void stop() {
    auto& r = refresher();
    std::thread thread;
    {
        std::lock_guard lock(r.mutex);
        if (!r.running) return;
        r.stopping = true;
        r.running = false;
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    if (thread.joinable()) thread.join();
}

void refresh_now() {
    auto& r = refresher();
    {
        std::lock_guard lock(r.mutex);
        r.asked = true;
    }
    r.wake.notify_all();
}

void testing::set_clock(clock::Clock* clock) {
    refresher().clock = clock;
}

std::uint64_t testing::refreshes() {
    auto& r = refresher();
    std::lock_guard lock(r.mutex);
    return r.done;
}

}  // namespace klv::commands::license

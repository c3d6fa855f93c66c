#include "sync/pass/cycle.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "os/process_group.hpp"
#include "store/database.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/pass/pass.hpp"
#include "sync/store/worker.hpp"

namespace klv::sync_worker {
namespace {

struct Runner {
    std::mutex mutex;  // guards thread and the seams
    std::thread thread;
    std::shared_ptr<Worker> worker;  // the running thread's control block, for stop()
    std::atomic<bool> stopping{false};
    testing::SessionSource sessions;
    const sync_secrets::SecretStore* secrets = nullptr;
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint64_t> skips{0};
};

Runner& runner() {
    static Runner* r = new Runner();  // outlives every thread that reads it
    return *r;
}

std::optional<sync_engine::Session> signed_in(AppState& state) {
    testing::SessionSource source;
    {
        std::lock_guard lock(runner().mutex);
        source = runner().sessions;
    }
    if (source) return source(state);
    std::optional<account::SyncAccount> account;
    {
        auto db = state.db.lock();
        account = account::sync_account(*db);
        if (!account || !sync_engine::enabled(*db)) return std::nullopt;
    }
    if (account::account_session() != account::AccountSession::SignedIn) return std::nullopt;
    auto token = account::access_token();
    if (!token) return std::nullopt;
    auto client = SyncClient::make(account->origin, std::move(*token));
    if (!client) return std::nullopt;
    return sync_engine::Session{account->user_id, std::move(*client)};
}

bool bound_and_on(AppState& state) {
    auto db = state.db.lock();
    return sync_engine::enabled(*db);
}

std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        ++n;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

void store_error(AppState& state, std::string_view text) {
    auto db = state.db.lock();
    if (!sync_store::ensure_state_row(*db)) return;
    (void)database::execute(*db, "UPDATE sync_state SET last_error = ?1 WHERE singleton_id = 1",
                            {first_chars(text, kStateErrorLimit)});
}

void cycle(AppState& state, Worker& w) {
    w.begin_pass();
    std::optional<sync_engine::Session> session;
    if (!state.app_lock.is_locked() && bound_and_on(state)) session = signed_in(state);
    if (!session) {
        w.skip();
        ++runner().skips;
        return;
    }
    {
        std::lock_guard lock(w.status_mutex);
        w.status.syncing = true;
    }
    const sync_secrets::OsSecrets os;
    const sync_secrets::SecretStore* secrets = nullptr;
    {
        std::lock_guard lock(runner().mutex);
        secrets = runner().secrets;
    }
    sync_engine::Device device{state.db, secrets ? *secrets : os, keys_dir()};
    session->client.set_cancel(w.start_cancellable_pass());
    auto report = sync_engine::sync_once(device, *session);
    const bool cancelled = !w.finish_cancellable_pass();
    {
        std::lock_guard lock(w.status_mutex);
        w.status.syncing = false;
    }
    ++runner().cycles;
    if (cancelled) {
        // Sync was turned off or the worker is stopping: nothing of what the pass met is kept.
        w.record_pass({PassOutcome::Kind::TurnedOff, {}, {}, false});
        return;
    }
    if (report) {
        w.record_pass({PassOutcome::Kind::Succeeded, {}, {}, false});
        after_pass().run_each(
            [](std::string_view step, std::string_view what) {
                startup_report::warn(
                    fmt::format("a reaction to a sync pass failed: {}: {}", step, what));
            },
            state, w, *session, *report);
        return;
    }
    const auto& e = report.error();
    if (e.kind() == sync_engine::EngineError::Kind::TurnedOff) {
        w.record_pass({PassOutcome::Kind::TurnedOff, {}, {}, false});
        return;
    }
    PassOutcome failed{PassOutcome::Kind::Failed, e.text(), std::string(e.code()), false};
    std::optional<std::chrono::seconds> retry_after;
    if (const auto* s = e.sync_error()) {
        failed.offline = s->kind == SyncError::Kind::Busy || s->kind == SyncError::Kind::Offline ||
                         s->kind == SyncError::Kind::Unavailable;
        if (s->retry_after) retry_after = std::chrono::seconds(*s->retry_after);
    }
    w.record_pass(failed, retry_after);
    store_error(state, failed.message);
}

void run(std::shared_ptr<AppState> state, std::shared_ptr<Worker> worker) {
    Runner& r = runner();
    Worker& w = *worker;
    while (!r.stopping.load()) {
        {
            std::unique_lock lock(w.wake_mutex);
            const auto due = w.due_at();
            w.clock().wait_until(w.wake_cv, lock, due, [&] {
                return r.stopping.load() || w.wake_flag || w.clock().now() >= w.due_at();
            });
            w.wake_flag = false;
        }
        if (r.stopping.load()) break;
        if (w.clock().now() < w.due_at()) continue;
        cycle(*state, w);
    }
}

}  // namespace

Staged<AfterPass, AfterPassStep>& after_pass() {
    static auto* stages = [] {
        auto* s = new Staged<AfterPass, AfterPassStep>();
        s->add(AfterPass::applied_event, "sync-applied",
               [](AppState&, Worker&, const sync_engine::Session&,
                  const sync_engine::SyncReport& report) {
                   if (report.applied >= 1)
                       (void)dispatch::page_events::emit("sync-applied", nullptr);
               });
        return s;
    }();
    return *stages;
}

Status spawn(std::shared_ptr<AppState> state, std::shared_ptr<Worker> worker) {
    Runner& r = runner();
    std::lock_guard lock(r.mutex);
    if (r.thread.joinable()) return {};
    r.stopping = false;
    auto t =
        threads::spawn("sync-worker", [state = std::move(state), worker] { run(state, worker); });
    if (!t) return std::unexpected(std::move(t.error()));
    r.thread = std::move(*t);
    r.worker = std::move(worker);
    return {};
}

void stop() {
    Runner& r = runner();
    std::thread t;
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard lock(r.mutex);
        t = std::move(r.thread);
        worker = std::move(r.worker);
    }
    if (!t.joinable()) return;
    r.stopping = true;
    worker->cancel_pass();
    // The flag without a nudge: the thread sees it stopping, not a pass asked for.
    worker->wake();
    t.join();
    // A pass run outside the worker afterwards (a command's) is not one being stopped.
    r.stopping = false;
}

bool stopping() {
    return runner().stopping.load() || child_cancel::shutting_down();
}

namespace testing {

void set_session_source(SessionSource source) {
    std::lock_guard lock(runner().mutex);
    runner().sessions = std::move(source);
}

void set_secrets(const sync_secrets::SecretStore* secrets) {
    std::lock_guard lock(runner().mutex);
    runner().secrets = secrets;
}

std::uint64_t cycles() {
    return runner().cycles.load();
}
std::uint64_t skips() {
    return runner().skips.load();
}

}  // namespace testing

}  // namespace klv::sync_worker

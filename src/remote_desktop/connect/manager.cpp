#include "remote_desktop/connect/manager.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "account/document.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/desktop_notices.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "base/backoff.hpp"
#include "base/threads.hpp"
#include "remote_desktop/media/session_check.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::remote_connect {

using namespace std::chrono;

milliseconds next_backoff(milliseconds current, const Timings& timings) {
    if (current < timings.backoff_first) return timings.backoff_first;
    return Backoff<milliseconds>::base({current, timings.backoff_max}, 1);
}

bool resets_backoff(milliseconds lasted, const Timings& timings) {
    return duration_cast<seconds>(lasted) > duration_cast<seconds>(timings.backoff_reset_after);
}

bool went_silent(milliseconds since_last, const Timings& timings) {
    return duration_cast<seconds>(since_last) > duration_cast<seconds>(timings.silent_after);
}

bool viewer_recent(milliseconds elapsed, const Timings& timings) {
    return elapsed < timings.viewer_activity;
}

bool setting_on(const std::optional<std::string>& stored) {
    return stored && *stored == "1";
}

std::string caller_line(const signaling::Peer& peer) {
    std::string caller;
    if (peer.display_name)
        caller = *peer.display_name;
    else if (peer.handle)
        caller = *peer.handle;
    else if (peer.email)
        caller = *peer.email;
    return caller + " \u00b7 " + peer.device_name.value_or("");
}

namespace {

// The sync account key of the signed-in account, when this device holds it.
std::optional<vault_crypto::Key32> sync_own_account_key(const dispatch::AppHandle& app) {
    auto state = app.states ? app.states->get<AppState>() : nullptr;
    if (!state) return std::nullopt;
    redaction::wait_for_preload();
    std::optional<account::SyncAccount> account;
    std::optional<sync_store::Binding> binding;
    {
        auto db = state->db.lock();
        account = account::sync_account(*db);
        auto sync = sync_store::state(*db);
        if (!sync) return std::nullopt;
        binding = sync->binding();
    }
    if (!account || account->user_id.empty() || !binding || binding->user_id != account->user_id)
        return std::nullopt;
    auto pair = sync_engine::load_account(sync_secrets::OsSecrets(), binding->public_key);
    if (!pair) return std::nullopt;
    return vault_crypto::channel::own_account_key(pair->secret);
}

}  // namespace

AccountSource AccountSource::from_account_client() {
    return AccountSource{.config = [] { return account::config(); },
                         .connect_access_token = [] { return account::connect_access_token(); },
                         .own_account_key = sync_own_account_key};
}

namespace {

std::mutex slot_mutex;
std::shared_ptr<ConnectManager> slot;

}  // namespace

std::shared_ptr<ConnectManager> process_manager() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

bool set_process_manager(std::shared_ptr<ConnectManager> manager) {
    std::lock_guard lock(slot_mutex);
    if (slot) return false;
    slot = std::move(manager);
    return true;
}

// ---- Inner -----------------------------------------------------------------------------------

Inner::Inner(AccountSource account, Attention attention, Timings timings)
    : account_(std::move(account)), attention_(std::move(attention)), timings_(timings) {}

Inner::~Inner() {
    stop_lock_watcher();
}

bool Inner::starting() const {
    std::lock_guard lock(handle_mutex_);
    return !handle_.has_value();
}

std::optional<dispatch::AppHandle> Inner::handle() const {
    std::lock_guard lock(handle_mutex_);
    return handle_;
}

void Inner::set_handle(dispatch::AppHandle handle) {
    std::lock_guard lock(handle_mutex_);
    handle_ = handle;
}

bool Inner::host_supported() const {
    {
        std::lock_guard lock(handle_mutex_);
        if (!host_runner_) return false;
    }
    return media::x11::host_supported();
}

void Inner::set_host_runner(HostRunner runner) {
    std::lock_guard lock(handle_mutex_);
    host_runner_ = std::move(runner);
}

void Inner::set_viewer_runner(ViewerRunner runner) {
    std::lock_guard lock(handle_mutex_);
    viewer_runner_ = std::move(runner);
}

HostRunner Inner::host_runner() const {
    std::lock_guard lock(handle_mutex_);
    return host_runner_;
}

void Inner::set_signaling_starter(SignalingStarter starter) {
    std::lock_guard lock(handle_mutex_);
    signaling_starter_ = std::move(starter);
}

ConnectStatus Inner::status() {
    ConnectStatus status;
    // The account source may go to the keyring over D-Bus: never under the state lock.
    status.available = account_.config && account_.config().has_value();
    if (status.available && account_.connect_access_token) {
        auto token = account_.connect_access_token();
        status.signed_in = token && token->has_value();
    }
    auto guard = lock();
    status.online = state_.welcome.has_value();
    status.accept_incoming = state_.accept_incoming;
    status.auto_accept_own = state_.auto_accept_own;
    status.host_supported = host_supported();
    if (state_.welcome) {
        status.handle = state_.welcome->handle;
        status.display_name = state_.welcome->display_name;
        status.device_id = state_.welcome->device_id;
        status.device_name = state_.welcome->device_name;
    }
    status.error = state_.error;
    return status;
}

void Inner::emit(const ConnectStatus& status) {
    if (starting()) return;
    (void)dispatch::page_events::emit("connect://status", status);
}

void Inner::emit(const IncomingClosed& closed) {
    if (starting()) return;
    (void)dispatch::page_events::emit("connect://incoming-closed", closed);
}

void Inner::emit_host(std::string_view session_id, std::string_view state,
                      std::optional<std::string> reason) {
    HostSessionEvent event;
    {
        auto guard = lock();
        auto it = state_.hosts.find(std::string(session_id));
        if (it == state_.hosts.end()) return;
        const HostEntry& entry = it->second;
        event.session_id = std::string(session_id);
        event.state = std::string(state);
        event.peer = entry.peer;
        event.sas = entry.sas;
        event.path = entry.path;
        event.permissions = {entry.control, entry.clipboard};
        event.view_only = entry.view_only;
        event.reason = std::move(reason);
    }
    if (starting()) return;
    (void)dispatch::page_events::emit("connect://host-session", event);
}

std::string Inner::hello_message() {
    bool accept = false;
    {
        auto guard = lock();
        accept = state_.accept_incoming;
    }
    return signaling::hello(accept, host_supported());
}

bool Inner::is_locked() {
    auto app = handle();
    if (!app || !app->states) return false;
    auto state = app->states->get<AppState>();
    if (!state) return false;
    return state->app_lock.is_locked();
}

std::optional<vault_crypto::Key32> Inner::own_account_key() const {
    if (!account_.own_account_key) return std::nullopt;
    auto app = handle();
    if (!app) return std::nullopt;
    return account_.own_account_key(*app);
}

void Inner::alert_person(const signaling::Peer& peer, AttentionKind kind) {
    if (starting()) return;
    if (!attention_.request || !attention_.main_window_focused) return;
    attention_.request(kind);
    auto focused = attention_.main_window_focused();
    if (!focused || *focused) return;
    // The names go on as the caller chose them: the notice sender escapes body markup itself.
    (void)dispatch::desktop_notices::send("Kelvantrim Connect", caller_line(peer));
}

void Inner::end_all(std::string_view reason) {
    std::vector<std::string> ids;
    {
        auto guard = lock();
        for (const auto& [id, _] : state_.viewers)
            ids.push_back(id);
        for (const auto& [id, _] : state_.hosts)
            ids.push_back(id);
        for (const auto& [id, _] : state_.incoming)
            ids.push_back(id);
    }
    if (ids.empty()) return;
    const std::string decline_reason = reason == "app_locked" ? "locked" : "declined";
    for (const auto& id : ids) {
        bool ringing = false;
        {
            auto guard = lock();
            ringing = state_.incoming.erase(id) > 0;
        }
        if (ringing) {
            decline(id, decline_reason);
            emit(IncomingClosed{id, decline_reason});
        } else {
            (void)end_quietly(id, reason);
        }
    }
    startup_report::info(fmt::format("Connect: sessions ended ({})", reason));
}

bool Inner::end_quietly(std::string_view session_id, std::string_view reason) {
    const std::string id(session_id);
    std::unique_lock guard = lock();
    if (auto it = state_.viewers.find(id); it != state_.viewers.end()) {
        if (auto* pending = std::get_if<ViewerPending>(&it->second)) {
            ViewerChannel events = std::move(pending->events);
            state_.viewers.erase(it);
            guard.unlock();
            (void)send_signal(signaling::cancel(id));
            if (events) {
                auto rejected = nlohmann::ordered_json{
                    {"type", "rejected"}, {"session_id", id}, {"reason", "cancelled"}};
                (void)events(rejected.dump());
            }
            return true;
        }
        // The viewer task removes its entry when it finishes.
        auto& live = std::get<ViewerLive>(it->second);
        if (live.commands) (void)live.commands->push(viewer::End{std::string(reason)});
        return true;
    }
    if (auto it = state_.hosts.find(id); it != state_.hosts.end()) {
        // The host task removes its entry when it finishes.
        if (it->second.commands)
            (void)it->second.commands->push(HostCommand{HostCommand::End{std::string(reason)}});
        return true;
    }
    if (state_.incoming.erase(id) > 0) {
        guard.unlock();
        decline(id, "declined");
        emit(IncomingClosed{id, "cancelled"});
        return true;
    }
    return false;
}

void Inner::decline(std::string_view session_id, std::string_view reason) {
    (void)send_signal(signaling::answer_decline(session_id, reason));
}

bool Inner::send_signal(std::string text) {
    auto guard = lock();
    if (!state_.signal_out) return false;
    return state_.signal_out->push(std::move(text));
}

std::expected<void, ConnectError> Inner::check_available() {
    if (!account_.config || !account_.config())
        return std::unexpected(ConnectError{
            "connect.unavailable",
            "Connect needs the Kelvantrim account service, which this build does not use."});
    auto token = account_.connect_access_token
                     ? account_.connect_access_token()
                     : Result<std::optional<std::string>>(std::optional<std::string>());
    if (!token) return std::unexpected(ConnectError{"connect.signed_out", token.error().display()});
    if (!token->has_value())
        return std::unexpected(
            ConnectError{"connect.signed_out", "Sign in to Kelvantrim to use Connect."});
    return {};
}

bool Inner::wants_signaling() {
    if (exiting_.load()) return false;
    if (!check_available()) return false;
    auto guard = lock();
    if (state_.accept_incoming) return true;
    if (!state_.outgoing.empty() || !state_.viewers.empty() || !state_.hosts.empty()) return true;
    if (state_.viewer_touched) {
        auto elapsed = duration_cast<milliseconds>(steady_clock::now() - *state_.viewer_touched);
        if (viewer_recent(elapsed, timings_)) return true;
    }
    return false;
}

void Inner::touch_viewer() {
    {
        auto guard = lock();
        state_.viewer_touched = steady_clock::now();
    }
    ensure_signaling();
}

void Inner::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

bool Inner::wait_wake(steady_clock::time_point deadline) {
    std::unique_lock lock(wake_mutex_);
    bool woken = wake_cv_.wait_until(lock, deadline, [&] { return woken_; });
    woken_ = false;
    return woken;
}

void Inner::clear_wake() {
    std::lock_guard lock(wake_mutex_);
    woken_ = false;
}

void Inner::ensure_signaling() {
    if (!wants_signaling()) return;
    SignalingStarter starter;
    {
        std::lock_guard lock(handle_mutex_);
        starter = signaling_starter_;
    }
    if (!starter) return;
    {
        auto guard = lock();
        if (state_.signaling_running) {
            const bool linked = state_.signal_out != nullptr;
            guard.unlock();
            // A task that waits between attempts tries again at once.
            if (!linked) wake();
            return;
        }
        state_.signaling_running = true;
    }
    signaling_tasks_.fetch_add(1);
    starter(shared_from_this());
}

void Inner::stop_link() {
    std::shared_ptr<Queue<std::string>> queue;
    {
        auto guard = lock();
        queue = state_.signal_out;
    }
    generation.set(generation.get() + 1);
    // The serving loop waits on its queue: closing it makes the loop see the new generation.
    if (queue) queue->close();
    wake();
}

void Inner::close_for_exit() {
    exiting_.store(true);
    stop_link();
}

bool Inner::signaling_running() {
    auto guard = lock();
    return state_.signaling_running;
}

void Inner::start_lock_watcher() {
    std::lock_guard lock(watcher_mutex_);
    if (watcher_.joinable()) return;
    auto control = std::make_shared<WatcherControl>();
    watcher_control_ = control;
    const milliseconds every = timings_.lock_watch;
    std::weak_ptr<Inner> weak = weak_from_this();
    watcher_ = std::thread([control, every, weak] {
        threads::set_current_name("connect-lock");
        for (;;) {
            if (auto self = weak.lock()) {
                bool busy = false;
                {
                    auto guard = self->lock();
                    const State& state = self->state();
                    busy =
                        !state.hosts.empty() || !state.incoming.empty() || !state.viewers.empty();
                }
                if (busy && self->is_locked()) self->end_all("app_locked");
                self->lock_watch_ticks_.fetch_add(1);
            } else {
                return;
            }
            std::unique_lock wait(control->mutex);
            if (control->stop.wait_for(wait, every, [&] { return control->stopped; })) return;
        }
    });
}

void Inner::stop_lock_watcher() {
    std::thread thread;
    std::shared_ptr<WatcherControl> control;
    {
        std::lock_guard lock(watcher_mutex_);
        thread = std::move(watcher_);
        control = std::move(watcher_control_);
    }
    if (control) {
        {
            std::lock_guard lock(control->mutex);
            control->stopped = true;
        }
        control->stop.notify_all();
    }
    if (thread.joinable()) {
        // The last reference can go on the watcher's own thread; it then ends by itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

// ---- ConnectManager --------------------------------------------------------------------------

ConnectManager::ConnectManager(AccountSource account, Attention attention, Timings timings)
    : inner_(std::make_shared<Inner>(std::move(account), std::move(attention), timings)) {}

void ConnectManager::init(dispatch::AppHandle handle) {
    inner_->set_handle(handle);
    if (auto state = handle.states ? handle.states->get<AppState>() : nullptr) {
        // The database lock first, then the state lock.
        auto db = state->db.lock();
        auto accept = database::commercial_value_get(*db, kAcceptIncomingKey);
        auto own = database::commercial_value_get(*db, kAutoAcceptOwnKey);
        auto guard = inner_->lock();
        inner_->state().accept_incoming = accept && setting_on(*accept);
        inner_->state().auto_accept_own = own && setting_on(*own);
    }
    inner_->ensure_signaling();
    inner_->start_lock_watcher();
}

void ConnectManager::shutdown() {
    inner_->end_all("signed_out");
    {
        auto guard = inner_->lock();
        inner_->state().viewer_touched.reset();
    }
    inner_->stop_link();
}

std::expected<void, ConnectError> ConnectManager::persist(std::string_view key, bool value) {
    auto app = inner_->handle();
    if (!app) return std::unexpected(ConnectError{"connect.unavailable", "Connect is starting."});
    auto state = app->states ? app->states->get<AppState>() : nullptr;
    if (!state) return std::unexpected(ConnectError{"connect.unavailable", "Connect is starting."});
    auto db = state->db.lock();
    if (auto written = database::commercial_value_set(*db, key, value ? "1" : "0"); !written)
        return std::unexpected(ConnectError{"connect.invalid", written.error().display()});
    return {};
}

std::expected<void, ConnectError> ConnectManager::end(std::string_view session_id) {
    if (!inner_->end_quietly(session_id, "local_ended"))
        return std::unexpected(
            ConnectError{"connect.no_session", "This Connect session has ended."});
    return {};
}

std::expected<void, ConnectError> ConnectManager::viewer_command(std::string_view session_id,
                                                                 viewer::ViewerCommand command) {
    const ConnectError gone{"connect.no_session", "This Connect session has ended."};
    auto guard = inner_->lock();
    auto it = inner_->state().viewers.find(std::string(session_id));
    if (it == inner_->state().viewers.end()) return std::unexpected(gone);
    auto* live = std::get_if<ViewerLive>(&it->second);
    if (!live || !live->commands || !live->commands->push(std::move(command)))
        return std::unexpected(gone);
    return {};
}

bool ConnectManager::wait_online(milliseconds limit) {
    return inner_->online.wait_until(steady_clock::now() + limit, [](bool on) { return on; });
}

}  // namespace klv::remote_connect

#include "app/tray/tray.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "account/sign_in.hpp"
#include "ai/control/attention.hpp"
#include "app/app_lock_commands/commands.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::tray {

namespace {

using shell::tray::MenuItem;

// How long a caller waits for the event loop to install a menu.
constexpr auto kLoopWait = std::chrono::seconds(10);

// The work's answer travels in shared memory, because after a timeout the loop may still run it.
template <class F>
Status run_on_loop(Handle& handle, F work) {
    auto result = std::make_shared<Status>();
    auto task = [result, work = std::move(work)]() mutable { *result = work(); };
    if (!handle.on_loop) {
        task();
        return *result;
    }
    if (!handle.on_loop(std::move(task))) return fail("the event loop did not answer in time");
    return *result;
}

// Only whether one of the libraries loads matters: the backend loads it again by itself.
bool indicator_present(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (void* lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
            dlclose(lib);
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> query_recent(database::Connection& db) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto stmt = db.prepare(kRecentServersSql);
    if (!stmt || !stmt->bind(1, static_cast<std::int64_t>(kRecentLimit))) return {};
    for (;;) {
        auto more = stmt->step();
        if (!more) return {};
        if (!*more) break;
        rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
    return rows;
}

// The first 48 characters of a server name, with "…" when it had more.
std::string recent_name(std::string_view name) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t length = 0;
        char32_t c = utf8::decode_at(name, i, length);
        i += length == 0 ? 1 : length;
        if (count == kRecentNameChars) return out + "\u2026";
        utf8::append(out, c);
        ++count;
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

shell::tray::OnActivate menu_handler(const std::shared_ptr<Handle>& handle) {
    return [weak = std::weak_ptr<Handle>(handle)](const std::string& id) {
        if (auto h = weak.lock()) on_menu_event(h, id);
    };
}

shell::tray::OnIconEvent icon_handler(const std::shared_ptr<Handle>& handle) {
    return [weak = std::weak_ptr<Handle>(handle)](shell::tray::IconEvent event) {
        if (auto h = weak.lock()) on_icon_event(*h, event);
    };
}

// ---- the wake-up channel of the refresher ----------------------------------------------------

struct WakeChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t pending = 0;         // guarded by mutex
    bool closed = false;             // guarded by mutex
    std::atomic<bool> ended{false};  // the thread has left its loop
};

std::mutex wake_mutex;
std::shared_ptr<WakeChannel> WAKE;  // guarded by wake_mutex
// Kept for the tests' stop; never destroyed otherwise, as the thread lives as long as the
// process.
std::thread* refresher_thread = nullptr;  // guarded by wake_mutex

void refresher_loop(const std::shared_ptr<WakeChannel>& channel,
                    const std::shared_ptr<Handle>& handle) {
    struct Ended {
        WakeChannel& channel;
        ~Ended() { channel.ended.store(true); }
    } ended{*channel};
    std::uint64_t cycle = 0;
    for (;;) {
        bool requested = false;
        {
            std::unique_lock lock(channel->mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            channel->cv.wait_until(lock, deadline,
                                   [&] { return channel->pending > 0 || channel->closed; });
            if (channel->closed) return;
            // Every request queued so far collapses into this one rebuild.
            requested = channel->pending > 0;
            channel->pending = 0;
        }
        ++cycle;
        refresh_with(*handle, requested || cycle % 5 == 0);
    }
}

}  // namespace

std::shared_ptr<shell::tray::TrayBackend> TrayState::icon() const {
    std::lock_guard lock(icon_mutex_);
    return icon_;
}

void TrayState::set_icon(std::shared_ptr<shell::tray::TrayBackend> icon) {
    std::lock_guard lock(icon_mutex_);
    icon_ = std::move(icon);
}

std::shared_ptr<Handle> handle_for_app(shell::App& app, dispatch::StateRegistry& states) {
    auto handle = std::make_shared<Handle>();
    handle->states = &states;
    handle->on_loop = [&app](std::function<void()> work) {
        if (app.on_loop_thread()) {
            work();
            return true;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        app.post([work = std::move(work), done] {
            work();
            done->set_value();
        });
        return finished.wait_for(kLoopWait) == std::future_status::ready;
    };
    handle->make_icon = [] { return shell::tray::appindicator_backend(); };
    handle->show_main_window = [&app]() -> Status {
        background::desktop::show_main_window(app);
        return {};
    };
    handle->exit = [&app](int code) { app.exit(code); };
    handle->emit = [](std::string_view name, dispatch::page_events::Payload payload) {
        return dispatch::page_events::emit(name, std::move(payload));
    };
    handle->engage_lock = [](AppState& state) -> Void {
        if (auto engaged = commands::app_lock::app_lock_engage(state); !engaged)
            return std::unexpected(engaged.error());
        return {};
    };
    handle->save_settings = [](AppState& state, AppSettings settings) {
        return commands::settings::settings_save(state, std::move(settings));
    };
    handle->announce_external = [](const AppSettings& settings) {
        commands::settings::announce_external(settings);
    };
    return handle;
}

namespace {

// The tray that init() created, for the reactions of other subsystems; gone with its refresher.
std::mutex g_current_mutex;
std::weak_ptr<Handle> g_current;  // guarded by g_current_mutex

}  // namespace

std::shared_ptr<Handle> current() {
    std::lock_guard lock(g_current_mutex);
    return g_current.lock();
}

void register_reactions() {
    namespace lock = commands::app_lock::reactions;
    lock::add(lock::Engaged::tray, "tray", [] { request_refresh(); });
    lock::add(lock::Unlocked::tray, "tray", [] { request_refresh(); });
    commands::license::reactions::add(commands::license::reactions::Published::tray, "tray",
                                      [](bool changed) {
                                          if (changed) request_refresh();
                                      });
    commands::settings::add_reaction(commands::settings::Saved::tray, "tray",
                                     [](const AppSettings&) {
                                         if (auto handle = current()) refresh_with(*handle, false);
                                     });
}

std::string tooltip(std::uint64_t pending_approvals) {
    // One rule for the tooltip and the main window's title.
    return ai_control::attention::window_title(kProductName, pending_approvals);
}

TrayModel current_model(Handle& handle, bool reload_recent) {
    TrayModel model;
    auto tray_state = handle.states->get<TrayState>();
    if (auto app = handle.states->get<AppState>()) {
        model.unlocked = !app->app_lock.is_locked();
        model.lock_configured = app->app_lock.required();
        auto db = app->db.lock();
        auto settings = database::load_settings(*db);
        model.start_at_login = settings ? settings->start_at_login : false;
        if (tray_state) {
            std::lock_guard recent(tray_state->recent_mutex);
            if (reload_recent) tray_state->recent = query_recent(*db);
            if (model.unlocked) model.recent = tray_state->recent;
        }
    }
    if (auto ai = handle.states->get<AiControlPort>()) {
        if (ai->enabled) model.ai_control_enabled = ai->enabled();
        if (ai->full_access) model.ai_full_access = ai->full_access();
        if (ai->pending_approvals) model.pending_approvals = ai->pending_approvals();
    }
    return model;
}

std::vector<Entry> entries(const TrayModel& model, const TrayLabels& labels) {
    std::vector<Entry> out;
    out.push_back(item("tray.open", labels.open));
    if (model.pending_approvals > 0) {
        out.push_back(
            item("tray.ai-approvals", replace_all(labels.approvals_waiting, "{count}",
                                                  std::to_string(model.pending_approvals))));
    }
    out.emplace_back(Separator{});
    out.push_back(item("tray.local-terminal", labels.new_local_terminal));
    out.push_back(item("tray.quick-connect", labels.quick_connect));
    if (model.unlocked && !model.recent.empty()) {
        Submenu recent{labels.recent_servers, {}};
        for (std::size_t i = 0; i < model.recent.size() && i < kRecentLimit; ++i) {
            const auto& [id, name] = model.recent[i];
            recent.children.push_back(item(std::string(kRecentPrefix) + id, recent_name(name)));
        }
        out.emplace_back(std::move(recent));
    }
    out.emplace_back(Separator{});
    if (model.unlocked)
        out.emplace_back(Check{"tray.ai-control", labels.ai_control, model.ai_control_enabled});
    if (model.ai_full_access) out.push_back(item("tray.ai-revoke", labels.revoke_full_access));
    if (model.unlocked && model.lock_configured)
        out.push_back(item("tray.lock", labels.lock_workspace));
    out.emplace_back(Check{"tray.start-at-login", labels.start_at_login, model.start_at_login});
    out.emplace_back(Separator{});
    out.push_back(item("tray.quit", labels.quit));
    return out;
}

MenuItem build_entry(const Entry& entry) {
    MenuItem out;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Item>) {
                out.kind = MenuItem::Kind::Action;
                out.id = e.id;
                out.label = e.text;
            } else if constexpr (std::is_same_v<E, Check>) {
                out.kind = MenuItem::Kind::Check;
                out.id = e.id;
                out.label = e.text;
                out.checked = e.ticked;
            } else if constexpr (std::is_same_v<E, Submenu>) {
                out.kind = MenuItem::Kind::Submenu;
                out.label = e.text;
                out.children = build_menu(e.children);
            } else {
                out.kind = MenuItem::Kind::Separator;
            }
        },
        entry);
    return out;
}

std::vector<MenuItem> build_menu(const std::vector<Entry>& entries) {
    std::vector<MenuItem> menu;
    menu.reserve(entries.size());
    for (const auto& entry : entries)
        menu.push_back(build_entry(entry));
    return menu;
}

TrayLabels labels(const Handle& handle) {
    auto state = handle.states->get<TrayState>();
    if (!state) return TrayLabels::defaults();
    std::lock_guard lock(state->labels_mutex);
    return state->labels;
}

void refresh_with(Handle& handle, bool reload_recent) {
    auto state = handle.states->get<TrayState>();
    if (!state) return;
    auto icon = state->icon();
    if (!icon) return;
    TrayModel model = current_model(handle, reload_recent);
    TrayLabels texts = labels(handle);

    std::lock_guard shown(state->shown_mutex);
    if (state->shown && state->shown->first == model && state->shown->second == texts) return;
    Status installed = run_on_loop(handle,
                                   [icon, menu = build_menu(entries(model, texts)),
                                    on_activate = menu_handler(state->handle()),
                                    title = tooltip(model.pending_approvals)]() -> Status {
                                       auto done = icon->set_menu(menu, on_activate);
                                       if (done) static_cast<void>(icon->set_title(title));
                                       return done;
                                   });
    if (!installed) {
        startup_report::warn("could not update the tray menu: " + installed.error().display());
        return;
    }
    state->shown.emplace(std::move(model), std::move(texts));
}

void request_refresh() {
    std::shared_ptr<WakeChannel> channel;
    {
        std::lock_guard lock(wake_mutex);
        channel = WAKE;
    }
    if (!channel) return;
    {
        std::lock_guard lock(channel->mutex);
        if (channel->closed) return;
        ++channel->pending;
    }
    channel->cv.notify_one();
}

Status spawn_refresher(std::shared_ptr<Handle> handle) {
    auto channel = std::make_shared<WakeChannel>();
    std::lock_guard lock(wake_mutex);
    WAKE = channel;
    auto thread = threads::spawn(
        "tray-refresh", [channel, handle = std::move(handle)] { refresher_loop(channel, handle); });
    if (!thread) return std::unexpected(thread.error());
    if (refresher_thread != nullptr) {
        // A second tray in one process (tests): the earlier thread keeps its own channel.
        refresher_thread->detach();
        delete refresher_thread;
    }
    refresher_thread = new std::thread(std::move(*thread));
    return {};
}

void init(std::shared_ptr<Handle> handle) {
    if (!indicator_present(handle->indicator_libraries)) {
        startup_report::warn(
            "no AppIndicator library (libayatana-appindicator3): Kelvantrim runs without a tray "
            "icon");
        background::TRAY_AVAILABLE.store(false);
        return;
    }
    auto fresh = std::make_shared<TrayState>(handle);
    handle->states->manage(fresh);  // an earlier TrayState wins
    auto state = handle->states->get<TrayState>();

    TrayModel model = current_model(*handle, true);
    TrayLabels texts = labels(*handle);
    // The icon is handed over only when the loop made it in time.
    auto made = std::make_shared<std::shared_ptr<shell::tray::TrayBackend>>();
    Status created = run_on_loop(
        *handle,
        [made, make = handle->make_icon, image = handle->icon_image,
         menu = build_menu(entries(model, texts)), on_activate = menu_handler(handle),
         on_icon = icon_handler(handle), title = tooltip(model.pending_approvals)]() -> Status {
            if (!make) return fail("the window shell offers no tray icon");
            auto backend = make();
            if (!backend) return std::unexpected(backend.error());
            std::shared_ptr<shell::tray::TrayBackend> icon = std::move(*backend);
            if (auto done = icon->create(std::string(kIconId), image, title); !done) return done;
            if (auto done = icon->set_icon_handler(on_icon); !done) return done;
            if (auto done = icon->set_activate_item(std::string(kActivateItem)); !done) return done;
            if (auto done = icon->set_menu(menu, on_activate); !done) return done;
            *made = std::move(icon);
            return {};
        });
    if (!created) {
        startup_report::warn("could not create the tray icon: " + created.error().display());
        background::TRAY_AVAILABLE.store(false);
        return;
    }
    {
        std::lock_guard shown(state->shown_mutex);
        state->shown.emplace(std::move(model), std::move(texts));
    }
    state->set_icon(std::move(*made));
    background::TRAY_AVAILABLE.store(true);
    {
        std::lock_guard lock(g_current_mutex);
        g_current = handle;
    }

    if (auto started = spawn_refresher(handle); !started)
        startup_report::warn("could not start the tray menu updater: " + started.error().display());
}

void stop_refresher(const std::function<void()>& pump) {
    {
        std::lock_guard lock(g_current_mutex);
        g_current.reset();
    }
    std::shared_ptr<WakeChannel> channel;
    std::thread* thread = nullptr;
    {
        std::lock_guard lock(wake_mutex);
        channel = std::exchange(WAKE, nullptr);
        thread = std::exchange(refresher_thread, nullptr);
    }
    if (channel) {
        {
            std::lock_guard lock(channel->mutex);
            channel->closed = true;
        }
        channel->cv.notify_all();
        // A rebuild under way may wait for the event loop: keep it turning until the thread ends.
        while (pump && !channel->ended.load()) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (thread != nullptr) {
        if (thread->joinable()) thread->join();
        delete thread;
    }
}

namespace testing {

void stop_refresher() {
    tray::stop_refresher({});
}

}  // namespace testing

}  // namespace klv::tray

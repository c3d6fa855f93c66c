#pragma once
// A tray over real parts: an AppState on a SQLite file, the state registry, a command runtime,
// the tray commands and the app-lock commands behind the dispatcher's lock gate, the log in a
// temporary folder, and the shell's fake tray backend standing in for the icon. What the tray
// asks of the window shell (show, events, exit) and of AI control is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_lock_commands/commands.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/tray/tray.hpp"
#include "base/random.hpp"
#include "store/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

// The process's log, kept in a temporary data folder for one test.
class TrayLog {
  public:
    TrayLog() {
        env.set("HOME", dir.path().string())
            .set("XDG_DATA_HOME", (dir / "data").string())
            .set("XDG_STATE_HOME", (dir / "state").string())
            .set("XDG_CONFIG_HOME", (dir / "config").string());
        startup_report::init();
    }
    ~TrayLog() { startup_report::testing::close_log(); }
    const std::filesystem::path& home() const { return dir.path(); }
    std::size_t count(std::string_view line) const {
        auto path = startup_report::log_path();
        const std::string all = path ? read_file(*path) : std::string();
        std::size_t n = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }

  private:
    TempDir dir;
    ScopedEnv env;
};

// Forwards to a fake the test keeps, since the tray owns its backend.
class SharedFake final : public shell::tray::TrayBackend {
  public:
    explicit SharedFake(std::shared_ptr<shell::tray::FakeTrayBackend> fake)
        : fake_(std::move(fake)) {}
    Status create(const std::string& id, const std::string& icon,
                  const std::string& title) override {
        return fake_->create(id, icon, title);
    }
    Status set_menu(const std::vector<shell::tray::MenuItem>& items,
                    shell::tray::OnActivate on_activate) override {
        return fake_->set_menu(items, std::move(on_activate));
    }
    Status set_title(const std::string& title) override { return fake_->set_title(title); }
    bool activate(const std::string& id) override { return fake_->activate(id); }
    Status set_icon_handler(shell::tray::OnIconEvent on_icon) override {
        return fake_->set_icon_handler(std::move(on_icon));
    }
    Status set_activate_item(const std::string& id) override {
        return fake_->set_activate_item(id);
    }

  private:
    std::shared_ptr<shell::tray::FakeTrayBackend> fake_;
};

// The AI-control state as the tray sees it, recording the operations called.
struct FakeAiControl {
    std::mutex mutex;
    bool enabled = false;
    bool full_access = false;
    std::uint64_t pending = 0;
    std::vector<bool> configured;
    int revoked = 0;

    std::shared_ptr<tray::AiControlPort> port() {
        auto p = std::make_shared<tray::AiControlPort>();
        p->enabled = [this] {
            std::lock_guard lock(mutex);
            return enabled;
        };
        p->full_access = [this] {
            std::lock_guard lock(mutex);
            return full_access;
        };
        p->pending_approvals = [this] {
            std::lock_guard lock(mutex);
            return pending;
        };
        p->configure = [this](bool on) -> tray::Void {
            std::lock_guard lock(mutex);
            enabled = on;
            configured.push_back(on);
            return {};
        };
        p->revoke_full_access = [this] {
            std::lock_guard lock(mutex);
            full_access = false;
            ++revoked;
        };
        return p;
    }
};

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> events;  // name + " " + payload
    int shows = 0;
    std::vector<int> exits;
    std::vector<bool> announced;  // start_at_login of each announced record
    bool fail_emit = false;

    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    int show_count() {
        std::lock_guard lock(mutex);
        return shows;
    }
};

enum class Lock { None, Unlocked, Locked };

class TrayWorld {
  public:
    explicit TrayWorld(Lock lock = Lock::Unlocked) {
        auto connection = database::open(dir.path());
        EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().display());
        state = std::make_shared<AppState>(std::move(*connection), lock != Lock::None);
        if (lock == Lock::None)
            state->app_lock.settle_verification({app_lock::VerifierProbe::Kind::Missing, {}});
        else
            set_locked(*state, lock == Lock::Locked);
        registry.manage(state);

        handle = std::make_shared<tray::Handle>();
        handle->states = &registry;
        handle->runtime = &runtime;
        handle->make_icon = [fake = fake]() -> Result<std::unique_ptr<shell::tray::TrayBackend>> {
            return std::make_unique<SharedFake>(fake);
        };
        handle->show_main_window = [this]() -> Status {
            std::lock_guard l(seen.mutex);
            ++seen.shows;
            return {};
        };
        handle->exit = [this](int code) {
            std::lock_guard l(seen.mutex);
            seen.exits.push_back(code);
        };
        handle->emit = [this](std::string_view name,
                              dispatch::page_events::Payload payload) -> Status {
            std::lock_guard l(seen.mutex);
            if (seen.fail_emit) return fail("no window is listening");
            seen.events.push_back(std::string(name) + " " + payload.text());
            return {};
        };
        handle->engage_lock = [](AppState& s) -> tray::Void {
            auto engaged = commands::app_lock::app_lock_engage(s);
            if (!engaged) return std::unexpected(engaged.error());
            return {};
        };
        handle->save_settings = [](AppState& s, AppSettings v) {
            return commands::settings::settings_save(s, std::move(v));
        };
        handle->announce_external = [this](const AppSettings& v) {
            std::lock_guard l(seen.mutex);
            seen.announced.push_back(v.start_at_login);
        };

        dispatch::CommandTable table;
        tray::register_commands(table);
        commands::app_lock::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    ~TrayWorld() { tray::testing::stop_refresher(); }

    void with_ai_control() { registry.manage(ai.port()); }

    // The tray without its refresher thread, so that only the test drives rebuilds.
    void init_alone() {
        tray::init(handle);
        tray::testing::stop_refresher();
    }

    // The model of the installed menu, read under the tray's own lock (which also orders the
    // backend's writes before the caller's reads).
    std::optional<tray::TrayModel> shown_model() {
        auto tray_state = registry.get<tray::TrayState>();
        if (!tray_state) return std::nullopt;
        std::lock_guard lock(tray_state->shown_mutex);
        if (!tray_state->shown) return std::nullopt;
        return tray_state->shown->first;
    }

    // The reply of one call through the gate.
    std::pair<bool, nlohmann::json> call(const std::string& name,
                                         nlohmann::json args = nlohmann::json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait();
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {false, nullptr};
        return {outcome->ok, nlohmann::json::parse(outcome->json)};
    }

    // The installed menu, one word per entry: the id, "-" for a separator, "[title]" around a
    // submenu's children; a ticked check ends in "*".
    std::vector<std::string> menu() const { return flatten(fake->menu); }
    static std::vector<std::string> flatten(const std::vector<shell::tray::MenuItem>& items) {
        using Kind = shell::tray::MenuItem::Kind;
        std::vector<std::string> out;
        for (const auto& item : items) {
            switch (item.kind) {
                case Kind::Separator:
                    out.push_back("-");
                    break;
                case Kind::Submenu:
                    out.push_back("[" + item.label);
                    for (auto& child : flatten(item.children))
                        out.push_back(child);
                    out.push_back("]");
                    break;
                case Kind::Check:
                    out.push_back(item.id + (item.checked ? "*" : ""));
                    break;
                case Kind::Action:
                    out.push_back(item.id);
                    break;
            }
        }
        return out;
    }

    void add_server(const std::string& id, const std::string& name) {
        auto db = state->db.lock();
        auto stmt = db->prepare(
            "INSERT INTO servers (id, name, host, username, created_at, updated_at) "
            "VALUES (?1, ?2, 'h.example', 'ops', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, id));
        ASSERT_TRUE(stmt->bind(2, name));
        ASSERT_TRUE(stmt->step());
    }
    void add_session(const std::string& server_id, const std::string& protocol,
                     const std::string& started_at) {
        auto db = state->db.lock();
        auto stmt = db->prepare(
            "INSERT INTO sessions (id, server_id, protocol, started_at, status) "
            "VALUES (?1, ?2, ?3, ?4, 'closed')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, uuid_v4()));
        ASSERT_TRUE(stmt->bind(2, server_id));
        ASSERT_TRUE(stmt->bind(3, protocol));
        ASSERT_TRUE(stmt->bind(4, started_at));
        ASSERT_TRUE(stmt->step());
    }
    bool stored_start_at_login() {
        auto db = state->db.lock();
        auto s = database::load_settings(*db);
        EXPECT_TRUE(s.has_value());
        return s && s->start_at_login;
    }
    void store_start_at_login(bool on) {
        auto db = state->db.lock();
        auto s = database::load_settings(*db);
        ASSERT_TRUE(s);
        s->start_at_login = on;
        ASSERT_TRUE(database::save_settings(*db, *s));
    }

    TempDir dir;
    TrayLog log;
    Recorded seen;
    FakeAiControl ai;
    std::shared_ptr<shell::tray::FakeTrayBackend> fake =
        std::make_shared<shell::tray::FakeTrayBackend>();
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2, "tray-test"};
    std::shared_ptr<tray::Handle> handle;
    dispatch::CallHandler gate;
};

// Polls `condition` for up to 20 seconds.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace klv::test

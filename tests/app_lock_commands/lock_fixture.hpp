#pragma once
// A real AppState over a SQLite file, the app-lock commands in a real command table behind the
// dispatcher's lock gate, and hooks that record what the commands set off.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_lock_commands/commands.hpp"
#include "app/app_lock_commands/hooks.hpp"
#include "app/startup_report/startup_report.hpp"
#include "dispatch/dispatch_fixture.hpp"
#include "store/settings/app_lock_flag.hpp"

namespace klv::test {

inline constexpr const char* kPass = "correct horse battery";
inline constexpr const char* kOther = "another good passphrase";

// What the hooks saw, in order.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<commands::app_lock::LockAudit> audits;
    std::vector<std::string> events;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::vector<commands::app_lock::LockAudit> take_audits() {
        std::lock_guard lock(mutex);
        return std::exchange(audits, {});
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

inline commands::app_lock::Hooks recording_hooks(Recorder& r) {
    commands::app_lock::Hooks h;
    h.emit = [&r](std::string_view name, const nlohmann::json& payload) -> Status {
        std::lock_guard lock(r.mutex);
        r.events.push_back(std::string(name) + " " + payload.dump());
        return {};
    };
    h.audit = [&r](const commands::app_lock::LockAudit& a) {
        std::lock_guard lock(r.mutex);
        r.audits.push_back(a);
    };
    h.end_remote_desktop = [&r](std::string_view why) {
        r.add("remote_desktop " + std::string(why));
    };
    h.end_ai_full_access = [&r](std::string_view why) { r.add("ai " + std::string(why)); };
    h.clear_pending_sync = [&r] { r.add("clear_pending_sync"); };
    h.nudge_sync = [&r] { r.add("nudge_sync"); };
    h.refresh_tray = [&r] { r.add("tray"); };
    h.wake_runbook_scheduler = [&r] { r.add("runbooks"); };
    h.apply_window_policy = [&r] { r.add("window_policy"); };
    return h;
}

// The process's log, opened in a temporary data folder for one test.
class ScopedLog {
  public:
    ScopedLog() {
        env.set("HOME", dir.path().string())
            .set("XDG_DATA_HOME", (dir / "data").string())
            .set("XDG_STATE_HOME", (dir / "state").string());
        startup_report::init();
    }
    ~ScopedLog() { startup_report::testing::close_log(); }
    std::string text() const {
        auto path = startup_report::log_path();
        return path ? read_file(*path) : std::string();
    }
    std::size_t count(std::string_view line) const {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }

  private:
    TempDir dir;
    ScopedEnv env;
};

// The reply of one call, decoded.
struct Reply {
    bool ok = false;
    nlohmann::json value;

    std::string code() const { return value.value("code", ""); }
    std::string message() const { return value.value("message", ""); }
};

class LockWorld {
  public:
    // `flag` is the stored configured flag the state starts from.
    explicit LockWorld(bool flag, std::optional<app_lock::Duration> settle = std::nullopt) {
        auto connection = database::open(dir.path());
        EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().display());
        state = std::make_shared<AppState>(std::move(*connection), flag, settle);
        registry.manage(state);
        dispatch::CommandTable table;
        commands::app_lock::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }

    // A device whose start-up verification found no verifier: not configured, unlocked.
    static std::unique_ptr<LockWorld> without_lock() {
        auto world = std::make_unique<LockWorld>(false);
        world->state->app_lock.settle_verification({app_lock::VerifierProbe::Kind::Missing, {}});
        return world;
    }

    Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait();
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Reply{outcome->ok, nlohmann::json::parse(outcome->json)};
    }

    bool flag() {
        auto db = state->db.lock();
        auto value = app_lock::load_configured_flag(*db);
        EXPECT_TRUE(value.has_value());
        return value.value_or(false);
    }

    void sql(const std::string& text) {
        auto db = state->db.lock();
        auto done = db->exec(text);
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }

    TempDir dir;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
};

}  // namespace klv::test

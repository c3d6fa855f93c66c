#pragma once
// A real AppState over a SQLite file, the app-lock commands in a real command table behind the
// dispatcher's lock gate, and hooks that record what the commands set off.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_lock_commands/commands.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/writer.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "support/audit_trail.hpp"
#include "support/scoped_log.hpp"

namespace klv::test {

inline constexpr const char* kPass = "correct horse battery";
inline constexpr const char* kOther = "another good passphrase";

// What the app lock set off, in order: the reactions of other subsystems and the page's events.
// While it exists, the reactions it registers are the only ones and the page's events reach it.
struct Recorder {
    Recorder() {
        namespace r = commands::app_lock::reactions;
        r::clear();
        r::add(r::Engaged::remote_desktop, "remote desktop",
               [this] { add("remote_desktop app_locked"); });
        r::add(r::Engaged::ai_control, "ai", [this] { add("ai workspace locked"); });
        r::add(r::Engaged::sync_setup, "sync set-up", [this] { add("clear_pending_sync"); });
        r::add(r::Engaged::sync_worker, "sync", [this] { add("nudge_sync"); });
        r::add(r::Engaged::tray, "tray", [this] { add("tray"); });
        r::add(r::Unlocked::runbook_scheduler, "runbooks", [this] { add("runbooks"); });
        r::add(r::Unlocked::sync_worker, "sync", [this] { add("nudge_sync"); });
        r::add(r::Unlocked::tray, "tray", [this] { add("tray"); });
        r::add(r::Reset::remote_desktop, "remote desktop",
               [this] { add("remote_desktop app_lock_reset"); });
        r::add(r::Reset::window_policy, "window policy", [this] { add("window_policy"); });
    }
    ~Recorder() { commands::app_lock::reactions::clear(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    dispatch::page_events::ScopedSink sink{[this](std::string_view name, std::string payload,
                                                  std::optional<std::string_view>) -> Status {
        std::lock_guard lock(mutex);
        events.push_back(std::string(name) + " " + payload);
        return {};
    }};

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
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
        audit_into(state);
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

    // What the audit log holds once every event so far is stored.
    std::vector<AuditRow> audit_rows() { return test::audit_rows(*state); }

    // How many events of the action had the outcome, however the writer merged them.
    std::int64_t audit_count(std::string_view action, std::string_view outcome) {
        std::int64_t n = 0;
        for (const auto& row : audit_rows())
            if (row.action == action && row.outcome == outcome) n += row.count;
        return n;
    }

    // The first entry of the action with the outcome: the detail of the first such event.
    std::optional<std::string> first_detail(std::string_view action, std::string_view outcome) {
        for (const auto& row : audit_rows())
            if (row.action == action && row.outcome == outcome) return row.detail;
        ADD_FAILURE() << "no " << action << " " << outcome << " entry";
        return std::nullopt;
    }

    // The newest entry (an entry that merged a later repeat is not the newest).
    AuditRow last_audit() {
        auto rows = audit_rows();
        EXPECT_FALSE(rows.empty());
        return rows.empty() ? AuditRow{} : rows.back();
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

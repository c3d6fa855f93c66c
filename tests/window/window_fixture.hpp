#pragma once
// A real dispatcher over a real AppState (a SQLite file in a temporary folder), a private home
// folder for the start-at-login entry, and hooks that record what the commands told the audit
// log, the tray and the health monitor.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "app/shell/shell.hpp"
#include "app/window/commands.hpp"
#include "app/window/hooks.hpp"
#include "dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

struct Recorded {
    std::mutex mutex;
    std::vector<window::AuditRecord> audits;
    std::vector<bool> tray_refreshes;
    int health_wakes = 0;
    std::vector<std::pair<std::string, std::string>> notices;

    std::vector<window::AuditRecord> audit_list() {
        std::lock_guard lock(mutex);
        return audits;
    }
};

class WindowCommands {
  public:
    explicit WindowCommands(window::Hooks extra = {}) {
        env_.set("HOME", home_.path().string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        state = open_app_state(data_);
        registry.manage(state);
        set_locked(*state, false);
        window::Hooks h = std::move(extra);
        h.audit = [r = recorded](const window::AuditRecord& a) {
            std::lock_guard lock(r->mutex);
            r->audits.push_back(a);
        };
        h.refresh_tray = [r = recorded](bool reread) {
            std::lock_guard lock(r->mutex);
            r->tray_refreshes.push_back(reread);
        };
        h.wake_health = [r = recorded] {
            std::lock_guard lock(r->mutex);
            ++r->health_wakes;
        };
        h.notify = [r = recorded](const std::string& title, const std::string& body) -> Status {
            std::lock_guard lock(r->mutex);
            r->notices.emplace_back(title, body);
            return {};
        };
        hooks_.emplace(std::move(h));
        dispatch::CommandTable table;
        window::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }

    // Calls the command through the gate and the dispatcher and waits for its reply.
    dispatch::Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                           const std::string& window = "main") {
        Sent sent;
        bool handled = gate(make_call(name, std::move(args), sent, window));
        EXPECT_TRUE(handled) << name;
        auto reply = sent.wait();
        EXPECT_TRUE(reply.has_value()) << name << " gave no reply";
        return reply.value_or(dispatch::Outcome{});
    }
    nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                      const std::string& window = "main") {
        auto out = call(name, std::move(args), window);
        EXPECT_TRUE(out.ok) << name << ": " << out.json;
        return nlohmann::json::parse(out.json, nullptr, false);
    }
    nlohmann::json error(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                         const std::string& window = "main") {
        auto out = call(name, std::move(args), window);
        EXPECT_FALSE(out.ok) << name << ": " << out.json;
        return nlohmann::json::parse(out.json, nullptr, false);
    }

    std::filesystem::path entry() const {
        return home_.path() / ".config" / "autostart" / "Kelvantrim.desktop";
    }
    const std::filesystem::path& home() const { return home_.path(); }

    shell::App* app = nullptr;  // the window tests set it
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    TempDir data_;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2, "wincmd"};
    dispatch::CallHandler gate;

  private:
    TempDir home_;
    ScopedEnv env_;
    std::optional<window::ScopedHooks> hooks_;
};

}  // namespace klv::test

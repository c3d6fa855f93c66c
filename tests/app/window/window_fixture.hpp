#pragma once
// A real dispatcher over a real AppState (a SQLite file in a temporary folder) with the real
// audit log, a private home folder for the start-at-login entry, and reactions that record what
// a settings save told the tray and the health monitor.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/autostart/autostart.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/shell/shell.hpp"
#include "app/window/background.hpp"
#include "app/window/commands.hpp"
#include "dispatch_fixture.hpp"
#include "store/settings/app_settings.hpp"
#include "store/settings/settings_store.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

struct Recorded {
    std::mutex mutex;
    std::vector<bool> tray_refreshes;
    int health_wakes = 0;
    std::vector<std::pair<std::string, std::string>> notices;
};

// The page's events into the shell's windows, as the desktop sends them.
inline dispatch::page_events::Sink shell_sink(shell::App& app) {
    return
        [&app](std::string_view name, std::string payload, std::optional<std::string_view> window) {
            return app.emit(std::string(name), std::move(payload),
                            window ? std::optional<std::string>(*window) : std::nullopt);
        };
}

struct WindowOptions {
    // The program the start-at-login entry starts (instead of this test's executable).
    std::optional<std::string> executable;
    // The organisation's policies in force ({"key": value}); none: no organisation.
    std::optional<nlohmann::json> policies;
};

class WindowCommands {
  public:
    explicit WindowCommands(WindowOptions options = {}) {
        env_.set("HOME", home_.path().string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        state = open_app_state(data_);
        registry.manage(state);
        set_locked(*state, false);
        audit_into(state);
        if (options.policies) {
            auto db = state->db.lock();
            org_.apply(*db, *options.policies);
        }
        if (options.executable)
            autostart::testing::set_executable(
                [exe = *options.executable]() -> Result<std::string> { return exe; });
        commands::settings::clear_reactions();
        background::register_reactions();
        commands::settings::add_reaction(commands::settings::Saved::health_monitor, "health",
                                         [r = recorded](const AppSettings&) {
                                             std::lock_guard lock(r->mutex);
                                             ++r->health_wakes;
                                         });
        commands::settings::add_reaction(commands::settings::Saved::tray, "tray",
                                         [r = recorded](const AppSettings&) {
                                             std::lock_guard lock(r->mutex);
                                             r->tray_refreshes.push_back(false);
                                         });
        background::desktop::testing::set_notifier(
            [r = recorded](const std::string& title, const std::string& body) -> Status {
                std::lock_guard lock(r->mutex);
                r->notices.emplace_back(title, body);
                return {};
            });
        dispatch::CommandTable table;
        commands::settings::register_commands(table);
        window::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    ~WindowCommands() {
        commands::settings::clear_reactions();
        background::desktop::testing::set_notifier({});
        autostart::testing::set_executable({});
    }
    WindowCommands(const WindowCommands&) = delete;
    WindowCommands& operator=(const WindowCommands&) = delete;

    // The page's events while a shell is there (see shell_sink).
    std::optional<dispatch::page_events::ScopedSink> page_sink;

    // The audit log's entries once every event so far is stored.
    std::vector<AuditRow> audits() { return audit_rows(*state); }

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
    OrgPolicy org_;
};

// What the settings commands and the window's own cases read and write around a call: the
// settings as the page sends them, and the stored settings read back or planted.
inline nlohmann::json settings_json(const AppSettings& s) {
    return nlohmann::json::parse(settings::write_settings(s));
}

inline AppSettings stored(WindowCommands& w) {
    auto db = w.state->db.lock();
    auto s = database::load_settings(*db);
    EXPECT_TRUE(s) << s.error().display();
    return s.value_or(AppSettings{});
}

inline void store(WindowCommands& w, const AppSettings& s) {
    auto db = w.state->db.lock();
    auto ok = database::save_settings(*db, s);
    ASSERT_TRUE(ok) << ok.error().display();
}

// The argument of the first Exec= line as a desktop reads it back: the entry's string escapes
// first, then the quoted argument's own escapes and the doubled percent signs.
inline std::vector<std::string> exec_words(const std::string& text) {
    auto start = text.find("\nExec=");
    if (start == std::string::npos) return {};
    start += 6;
    std::string line = text.substr(start, text.find('\n', start) - start);
    std::string unescaped;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') ++i;
        unescaped += line[i];
    }
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted && c == '\\' && i + 1 < unescaped.size()) {
            word += unescaped[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            word += '%';
            ++i;
        } else if (c == ' ' && !quoted) {
            if (any || !word.empty()) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) words.push_back(word);
    return words;
}

}  // namespace klv::test

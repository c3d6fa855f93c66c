// The settings commands through the real gate and dispatcher, against a real SQLite file and a
// private home folder whose start-at-login entry desktop-file-validate checks.
#include <gtest/gtest.h>

#include "app/settings_commands/settings_commands.hpp"
#include "app/window/background.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "window_fixture.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

json settings_json(const AppSettings& s) {
    return json::parse(settings::write_settings(s));
}

AppSettings stored(WindowCommands& w) {
    auto db = w.state->db.lock();
    auto s = database::load_settings(*db);
    EXPECT_TRUE(s) << s.error().display();
    return s.value_or(AppSettings{});
}

void store(WindowCommands& w, const AppSettings& s) {
    auto db = w.state->db.lock();
    auto ok = database::save_settings(*db, s);
    ASSERT_TRUE(ok) << ok.error().display();
}

// The argument of the first Exec= line as a desktop reads it back: the entry's string escapes
// first, then the quoted argument's own escapes and the doubled percent signs.
std::vector<std::string> exec_words(const std::string& text) {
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

TEST(SettingsCommands, SaveStoresAndGetReadsBackWhileLockedOnlyGetPasses) {
    WindowCommands w;
    AppSettings s;
    s.theme = settings::Theme::nord;
    s.terminal_font_size = 16;
    s.keep_running_in_background = true;
    background::KEEP_RUNNING = false;

    auto saved = w.ok("settings_save", {{"settings", settings_json(s)}});
    EXPECT_EQ(saved, settings_json(s));
    EXPECT_EQ(stored(w), s);
    EXPECT_EQ(w.ok("settings_get"), settings_json(s));
    EXPECT_TRUE(background::KEEP_RUNNING.load());
    EXPECT_EQ(w.recorded->health_wakes, 1);
    EXPECT_EQ(w.recorded->tray_refreshes, std::vector<bool>{false});
    // No event from a save of the page's own: the page gets the result.
    EXPECT_TRUE(w.audits().empty());

    set_locked(*w.state, true);
    AppSettings other = s;
    other.theme = settings::Theme::dark;
    auto refused = w.error("settings_save", {{"settings", settings_json(other)}});
    EXPECT_EQ(refused["code"], "app.locked");
    EXPECT_EQ(w.ok("settings_get"), settings_json(s));
    EXPECT_EQ(stored(w), s);
}

TEST(SettingsCommands, RefusedArgumentsAndValuesChangeNothing) {
    WindowCommands w;
    AppSettings s;
    s.theme = settings::Theme::dracula;
    store(w, s);

    json bad_enum = settings_json(s);
    bad_enum["theme"] = "purple";
    json missing = settings_json(s);
    missing.erase("theme");
    for (const json& arg : {json{{"settings", bad_enum}}, json{{"settings", missing}},
                            json::object(), json{{"settings", "text"}}}) {
        auto out = w.call("settings_save", arg);
        EXPECT_FALSE(out.ok);
        auto text = json::parse(out.json).get<std::string>();
        EXPECT_NE(text.find("settings_save"), std::string::npos) << text;
    }

    json out_of_range = settings_json(s);
    out_of_range["terminal_font_size"] = 2;
    auto invalid = w.error("settings_save", {{"settings", out_of_range}});
    EXPECT_EQ(invalid["code"], "validation.invalid_value");
    EXPECT_EQ(invalid["context"]["field"], "terminal_font_size");
    EXPECT_EQ(stored(w), s);
    EXPECT_TRUE(w.audits().empty());
    EXPECT_EQ(w.recorded->health_wakes, 0);
}

TEST(SettingsCommands, MachinePolicyOverridesWhatThePageSends) {
    WindowCommands w;
    settings::set_forced_settings_source(
        [] { return settings::forced_from_policy(false, std::nullopt, std::string("beta")); });
    AppSettings s;
    s.telemetry_enabled = true;
    s.update_channel = settings::UpdateChannel::stable;
    auto saved = w.ok("settings_save", {{"settings", settings_json(s)}});
    settings::set_forced_settings_source({});
    EXPECT_EQ(saved["telemetry_enabled"], false);
    EXPECT_EQ(saved["update_channel"], "beta");
    EXPECT_FALSE(stored(w).telemetry_enabled);
    EXPECT_TRUE(w.audits().empty());  // telemetry was never turned on
}

TEST(SettingsCommands, RetentionCapRefusesAboveAndShowsCappedValues) {
    WindowCommands w({.policies = nlohmann::json{{"history.retention_days", 30}}});
    AppSettings s;
    s.history_retention_days = 90;
    s.session_recording_retention_days = 20;
    store(w, s);

    auto shown = w.ok("settings_get");
    EXPECT_EQ(shown["history_retention_days"], 30);
    EXPECT_EQ(shown["session_recording_retention_days"], 20);
    EXPECT_EQ(stored(w).history_retention_days, 90u);

    struct Case {
        std::uint32_t history, recordings;
        bool passes;
    };
    for (auto c : {Case{31, 20, false}, Case{30, 31, false}, Case{30, 30, true}}) {
        AppSettings next = s;
        next.history_retention_days = c.history;
        next.session_recording_retention_days = c.recordings;
        auto out = w.call("settings_save", {{"settings", settings_json(next)}});
        EXPECT_EQ(out.ok, c.passes) << c.history << "/" << c.recordings << ": " << out.json;
        if (c.passes) continue;
        auto e = json::parse(out.json);
        EXPECT_EQ(e["code"], "policy.denied");
        EXPECT_EQ(e["context"]["policy"], "history.retention_days");
        EXPECT_EQ(e["message"],
                  "Blocked by your organization's policy: History retention is limited to 30 "
                  "days. Contact your organization admin.");
    }
    // Two refusals (the second counted on the first's entry), then the lowered retention of
    // the save.
    EXPECT_EQ(
        w.audits(),
        (std::vector<AuditRow>{
            {"policy.denied", "denied", "settings_save \u00b7 policy history.retention_days", 2},
            {"settings.weakened", "ok", "history_retention_days 90\u219230", 1}}));
}

TEST(SettingsCommands, WeakeningsAreListedInOrderAndStrengtheningIsNot) {
    using P = settings::AiSuggestionsProvider;
    struct Case {
        const char* name;
        void (*before)(AppSettings&);
        void (*after)(AppSettings&);
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"timeout raised",
         [](AppSettings& s) { s.app_lock_timeout_minutes = 15; },
         [](AppSettings& s) { s.app_lock_timeout_minutes = 60; },
         {"app_lock_timeout_minutes 15\u219260"}},
        {"timeout lowered, retention raised",
         [](AppSettings&) {},
         [](AppSettings& s) {
             s.app_lock_timeout_minutes = 5;
             s.history_retention_days = 365;
         },
         {}},
        {"everything weakened",
         [](AppSettings& s) {
             s.desktop_clipboard_enabled = false;
             s.ai_suggestions_provider = P::openai_compatible;
         },
         [](AppSettings& s) {
             s.app_lock_timeout_minutes = 16;
             s.history_retention_days = 89;
             s.session_recording_retention_days = 29;
             s.session_recording_max_total_mb = 1024;
             s.desktop_clipboard_enabled = true;
             s.telemetry_enabled = true;
             s.automatic_update_checks = false;
             s.audit_full_command_text = true;
             s.background_health_enabled = true;
             s.ai_suggestions_enabled = true;
             s.ai_suggestions_provider = P::anthropic;
         },
         {"app_lock_timeout_minutes 15\u219216", "history_retention_days 90\u219289",
          "session_recording_retention_days 30\u219229",
          "session_recording_max_total_mb 2048\u21921024",
          "desktop_clipboard_enabled false\u2192true", "telemetry_enabled false\u2192true",
          "automatic_update_checks true\u2192false", "audit_full_command_text false\u2192true",
          "background_health_enabled false\u2192true", "ai_suggestions_enabled false\u2192true",
          "ai_suggestions_provider openai_compatible\u2192anthropic"}},
        {"provider switched with suggestions off",
         [](AppSettings& s) { s.ai_suggestions_provider = P::openai_compatible; },
         [](AppSettings& s) { s.ai_suggestions_provider = P::anthropic; },
         {}},
        {"switches turned the safe way",
         [](AppSettings& s) {
             s.telemetry_enabled = true;
             s.automatic_update_checks = false;
         },
         [](AppSettings& s) { s.desktop_clipboard_enabled = false; },
         {}},
    };
    for (const auto& c : cases) {
        AppSettings before, after;
        c.before(before);
        after = before;
        c.after(after);
        EXPECT_EQ(commands::settings::weakenings(before, after), c.texts) << c.name;
    }

    // Through the command: one event whose detail joins the texts.
    WindowCommands w;
    AppSettings s;
    s.desktop_clipboard_enabled = false;
    store(w, s);
    s.desktop_clipboard_enabled = true;
    s.app_lock_timeout_minutes = 60;
    w.ok("settings_save", {{"settings", settings_json(s)}});
    EXPECT_EQ(w.audits(),
              (std::vector<AuditRow>{
                  {"settings.weakened", "ok",
                   "app_lock_timeout_minutes 15\u219260, desktop_clipboard_enabled false\u2192true",
                   1}}));
}

TEST(SettingsCommands, StartAtLoginEntryFollowsTheSettingAndUnquotesToTheProgram) {
    const std::string exe = "/opt/my apps/it's \"K\" $HOME 100% \\bin`x`/kelvantrim";
    WindowCommands w({.executable = exe});
    AppSettings s;
    s.start_at_login = true;
    w.ok("settings_save", {{"settings", settings_json(s)}});
    ASSERT_TRUE(std::filesystem::exists(w.entry()));
    auto text = read_file(w.entry());
    EXPECT_EQ(exec_words(text), (std::vector<std::string>{exe, "--background"})) << text;
    auto validated = run_process({"/usr/bin/desktop-file-validate", w.entry().string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out, "");

    // Unchanged setting: the entry is not touched (a marker line survives).
    write_file(w.entry(), text + "X-Marker=kept\n");
    s.theme = settings::Theme::light;
    w.ok("settings_save", {{"settings", settings_json(s)}});
    EXPECT_NE(read_file(w.entry()).find("X-Marker=kept"), std::string::npos);

    s.start_at_login = false;
    w.ok("settings_save", {{"settings", settings_json(s)}});
    EXPECT_FALSE(std::filesystem::exists(w.entry()));
    EXPECT_FALSE(stored(w).start_at_login);
}

TEST(SettingsCommands, EntryThatCannotBeWrittenFailsTheSaveAndKeepsTheSettings) {
    WindowCommands w({.executable = "/usr/bin/kelvantrim"});
    // A file where the autostart folder should be.
    std::filesystem::create_directories(w.home() / ".config");
    write_file(w.home() / ".config" / "autostart", "not a folder");
    AppSettings s;
    s.start_at_login = true;
    auto e = w.error("settings_save", {{"settings", settings_json(s)}});
    EXPECT_EQ(e["code"], "validation.invalid_value");
    EXPECT_EQ(e["context"]["field"], "start_at_login");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("could not change start at sign-in: "))
        << e;
    EXPECT_FALSE(stored(w).start_at_login);
    EXPECT_TRUE(w.audits().empty());
}

TEST(StartupSync, SettingAndEntryAreReconciled) {
    struct Case {
        const char* name;
        bool setting;
        bool entry_before;
        bool entry_after;
        bool setting_after;
    };
    for (auto c : {Case{"on, entry removed outside", true, false, false, false},
                   Case{"on, entry present is rewritten", true, true, true, true},
                   Case{"off, entry present is removed", false, true, false, false},
                   Case{"off, no entry", false, false, false, false}}) {
        SCOPED_TRACE(c.name);
        WindowCommands w({.executable = "/srv/new place/kelvantrim"});
        AppSettings s;
        s.start_at_login = c.setting;
        store(w, s);
        if (c.entry_before)
            write_file(w.entry(), "[Desktop Entry]\nType=Application\nExec=/old/kelvantrim\n");
        background::desktop::sync_now(w.registry, c.setting);
        EXPECT_EQ(std::filesystem::exists(w.entry()), c.entry_after);
        if (c.entry_after) {
            EXPECT_EQ(exec_words(read_file(w.entry())),
                      (std::vector<std::string>{"/srv/new place/kelvantrim", "--background"}));
        }
        EXPECT_EQ(stored(w).start_at_login, c.setting_after);
    }
}

TEST(BackgroundNotice, ShownOnceAndNeverWhenNotificationsWereOffAtTheFirstHide) {
    {
        WindowCommands w;
        background::desktop::background_notice(w.registry);
        background::desktop::background_notice(w.registry);
        ASSERT_EQ(w.recorded->notices.size(), 1u);
        EXPECT_EQ(w.recorded->notices[0].first, "Kelvantrim is still running");
        auto db = w.state->db.lock();
        EXPECT_EQ(database::meta_get(*db, background::kNoticeKey).value_or(std::nullopt), "1");
    }
    {
        WindowCommands w;
        AppSettings s;
        s.desktop_notifications_enabled = false;
        store(w, s);
        background::desktop::background_notice(w.registry);
        s.desktop_notifications_enabled = true;
        store(w, s);
        background::desktop::background_notice(w.registry);
        EXPECT_TRUE(w.recorded->notices.empty());
    }
    {
        // Without AppState there is nothing to remember the notice by.
        WindowCommands w;
        dispatch::StateRegistry empty;
        background::desktop::background_notice(empty);
        EXPECT_TRUE(w.recorded->notices.empty());
    }
}

}  // namespace
}  // namespace klv::test

// The settings commands through the real gate and dispatcher of the window's fixture
// (tests/app/window/window_fixture.hpp), against a real SQLite file and a private home folder
// whose start-at-login entry desktop-file-validate checks.
#include <gtest/gtest.h>

#include "app/settings_commands/settings_commands.hpp"
#include "app/window/background.hpp"
#include "app/window/window_fixture.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace klv::test

// The tray's model, menu, refresh and actions over a real AppState, the real command gate and the
// shell's fake tray backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tray_fixture.hpp"

namespace klv::tray {
namespace {

using test::Lock;
using test::TrayWorld;
using Menu = std::vector<std::string>;

bool has(const Menu& menu, const std::string& word) {
    return std::ranges::find(menu, word) != menu.end();
}

Menu ids(const std::vector<Entry>& entries) {
    return TrayWorld::flatten(build_menu(entries));
}

TEST(TrayEntries, MenuFollowsTheModel) {
    TrayModel full;
    full.unlocked = true;
    full.lock_configured = true;
    full.recent = {{"a", "web-1"}, {"b", "db-1"}};
    full.pending_approvals = 12;
    full.ai_control_enabled = true;
    full.ai_full_access = true;
    full.start_at_login = true;

    TrayModel locked = full;
    locked.unlocked = false;
    locked.pending_approvals = 0;
    TrayModel locked_plain = locked;
    locked_plain.ai_full_access = false;
    TrayModel no_lock = full;
    no_lock.lock_configured = false;
    no_lock.recent.clear();
    no_lock.pending_approvals = 0;
    no_lock.ai_full_access = false;
    no_lock.ai_control_enabled = false;
    no_lock.start_at_login = false;

    struct Case {
        const char* what;
        TrayModel model;
        Menu menu;
    };
    const Case cases[] = {
        {"everything",
         full,
         {"tray.open", "tray.ai-approvals", "-", "tray.local-terminal", "tray.quick-connect",
          "[Recent servers", "tray.recent:a", "tray.recent:b", "]", "-", "tray.ai-control*",
          "tray.ai-revoke", "tray.lock", "tray.start-at-login*", "-", "tray.quit"}},
        {"locked with full access granted",
         locked,
         {"tray.open", "-", "tray.local-terminal", "tray.quick-connect", "-", "tray.ai-revoke",
          "tray.start-at-login*", "-", "tray.quit"}},
        {"locked",
         locked_plain,
         {"tray.open", "-", "tray.local-terminal", "tray.quick-connect", "-",
          "tray.start-at-login*", "-", "tray.quit"}},
        {"no app lock, nothing recent",
         no_lock,
         {"tray.open", "-", "tray.local-terminal", "tray.quick-connect", "-", "tray.ai-control",
          "tray.start-at-login", "-", "tray.quit"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(entries(c.model, TrayLabels())), c.menu) << c.what;

    auto menu = build_menu(entries(full, TrayLabels()));
    EXPECT_EQ(menu[0].label, "Open Kelvantrim");
    EXPECT_EQ(menu[1].label, "AI approvals waiting: 12");
    EXPECT_EQ(menu[5].label, "Recent servers");
    EXPECT_TRUE(menu[5].id.empty());
    EXPECT_EQ(menu[5].children[0].label, "web-1");
    EXPECT_EQ(tooltip(12), "(12) Kelvantrim");
    EXPECT_EQ(tooltip(0), "Kelvantrim");

    TrayLabels plain;
    plain.approvals_waiting = "{count} waiting, {count}!";
    EXPECT_EQ(build_menu(entries(full, plain))[1].label, "12 waiting, 12!");
    plain.approvals_waiting = "Approvals";
    EXPECT_EQ(build_menu(entries(full, plain))[1].label, "Approvals");
}

TEST(TrayEntries, RecentNamesAreCutAt48CharactersAndTheListAtEight) {
    std::string exact;
    for (int i = 0; i < 48; ++i)
        exact += "\u00e9";  // two bytes each
    TrayModel model;
    model.unlocked = true;
    model.recent = {{"exact", exact}, {"long", exact + "z"}};
    for (int i = 0; i < 8; ++i)
        model.recent.emplace_back("s" + std::to_string(i), "n");
    auto menu = build_menu(entries(model, TrayLabels()));
    const auto& recent = menu[4];
    ASSERT_EQ(recent.kind, shell::tray::MenuItem::Kind::Submenu);
    ASSERT_EQ(recent.children.size(), 8u);
    EXPECT_EQ(recent.children[0].label, exact);
    EXPECT_EQ(recent.children[1].label, exact + "\u2026");
    EXPECT_EQ(recent.children[7].id, "tray.recent:s5");
}

TEST(TrayModel, ReadsRecentSshServersSettingsLockAndAiControl) {
    TrayWorld w;
    for (int i = 1; i <= 9; ++i) {
        w.add_server("id-" + std::to_string(i), "server " + std::to_string(i));
        w.add_session("id-" + std::to_string(i), "ssh",
                      fmt::format("2026-03-0{}T10:00:00+00:00", i));
    }
    // An older SSH session of server 1 does not move it; other protocols never count.
    w.add_session("id-1", "ssh", "2025-01-01T00:00:00+00:00");
    w.add_server("rdp-only", "desktop");
    w.add_session("rdp-only", "rdp", "2026-12-01T00:00:00+00:00");
    w.store_start_at_login(true);
    ASSERT_TRUE(w.registry.manage(std::make_shared<TrayState>(w.handle)));

    auto model = current_model(*w.handle, true);
    ASSERT_EQ(model.recent.size(), 8u);
    EXPECT_EQ(model.recent.front(), (std::pair<std::string, std::string>{"id-9", "server 9"}));
    EXPECT_EQ(model.recent.back().first, "id-2");
    EXPECT_TRUE(model.unlocked);
    EXPECT_TRUE(model.lock_configured);
    EXPECT_TRUE(model.start_at_login);
    EXPECT_FALSE(model.ai_control_enabled);
    EXPECT_EQ(model.pending_approvals, 0u);

    // Without a reload the cache stands, even when the sessions changed.
    w.add_session("id-1", "ssh", "2026-04-01T00:00:00+00:00");
    EXPECT_EQ(current_model(*w.handle, false).recent.front().first, "id-9");
    EXPECT_EQ(current_model(*w.handle, true).recent.front().first, "id-1");

    // Locked: the cache is still refreshed but not shown.
    test::set_locked(*w.state, true);
    w.add_session("id-5", "ssh", "2026-05-01T00:00:00+00:00");
    EXPECT_TRUE(current_model(*w.handle, true).recent.empty());
    EXPECT_FALSE(current_model(*w.handle, true).unlocked);
    test::set_locked(*w.state, false);
    EXPECT_EQ(current_model(*w.handle, false).recent.front().first, "id-5");

    w.with_ai_control();
    {
        std::lock_guard lock(w.ai.mutex);
        w.ai.enabled = true;
        w.ai.full_access = true;
        w.ai.pending = 3;
    }
    model = current_model(*w.handle, false);
    EXPECT_TRUE(model.ai_control_enabled);
    EXPECT_TRUE(model.ai_full_access);
    EXPECT_EQ(model.pending_approvals, 3u);
}

TEST(TrayModel, WithoutApplicationStateEverythingIsOff) {
    dispatch::StateRegistry registry;
    Handle handle;
    handle.states = &registry;
    EXPECT_EQ(current_model(handle, true), TrayModel{});
}

TEST(TrayInit, CreatesTheIconWithItsMenuAndReportsIt) {
    TrayWorld w;
    w.fake->title = "unset";
    w.init_alone();
    EXPECT_TRUE(background::TRAY_AVAILABLE.load());
    EXPECT_TRUE(w.fake->created);
    EXPECT_EQ(w.fake->id, "main");
    EXPECT_EQ(w.fake->title, "Kelvantrim");
    EXPECT_EQ(w.fake->menu_updates, 1);
    EXPECT_EQ(w.menu(),
              (Menu{"tray.open", "-", "tray.local-terminal", "tray.quick-connect", "-",
                    "tray.ai-control", "tray.lock", "tray.start-at-login", "-", "tray.quit"}));
    auto [ok, status] = w.call("desktop_integration_status");
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, nlohmann::json::parse(R"({"tray_available":true})"));
    // A second TrayState is dropped: the first one stays registered.
    auto first = w.registry.get<TrayState>();
    EXPECT_FALSE(w.registry.manage(std::make_shared<TrayState>(w.handle)));
    EXPECT_EQ(w.registry.get<TrayState>(), first);
}

TEST(TrayInit, WithoutTheLibraryThereIsNoTrayAndNothingHappens) {
    TrayWorld w;
    w.handle->indicator_libraries = {"libklv-no-such-indicator.so.1"};
    init(w.handle);
    request_refresh();  // no channel: nothing to do, nothing blocks
    EXPECT_FALSE(background::TRAY_AVAILABLE.load());
    EXPECT_EQ(w.log.count("no AppIndicator library (libayatana-appindicator3): Kelvantrim runs "
                          "without a tray icon"),
              1u);
    EXPECT_FALSE(w.fake->created);
    EXPECT_EQ(w.registry.get<TrayState>(), nullptr);

    auto [ok, status] = w.call("desktop_integration_status");
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, nlohmann::json::parse(R"({"tray_available":false})"));
    auto [set_ok, reply] = w.call("tray_set_labels", {{"labels", {{"open", "Öffnen"}}}});
    EXPECT_TRUE(set_ok);
    EXPECT_TRUE(reply.is_null());
    EXPECT_EQ(labels(*w.handle), TrayLabels());
}

TEST(TrayInit, WhenTheIconCannotBeCreatedLabelsAreStillKept) {
    TrayWorld w;
    w.fake->next_failure = fail("no status notifier host");
    w.init_alone();
    EXPECT_FALSE(background::TRAY_AVAILABLE.load());
    EXPECT_EQ(w.log.count("could not create the tray icon: no status notifier host"), 1u);
    auto state = w.registry.get<TrayState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->icon(), nullptr);

    auto [ok, reply] = w.call("tray_set_labels", {{"labels", {{"quit", "Beenden"}}}});
    EXPECT_TRUE(ok) << reply;
    EXPECT_EQ(labels(*w.handle).quit, "Beenden");
    EXPECT_EQ(w.fake->menu_updates, 0);
}

TEST(TrayLabelsCommand, StoresCleanTextsRebuildsAndRefusesBadRecords) {
    TrayWorld w(Lock::Locked);  // the command passes the gate while locked
    w.init_alone();
    ASSERT_EQ(w.fake->menu_updates, 1);

    auto [ok, reply] = w.call(
        "tray_set_labels", {{"labels", {{"open", "  Ouvrir\nKelvantrim "}, {"quit", "Quitter"}}}});
    ASSERT_TRUE(ok) << reply;
    EXPECT_TRUE(reply.is_null());
    EXPECT_EQ(w.fake->menu_updates, 2);
    EXPECT_EQ(w.fake->menu.front().label, "Ouvrir Kelvantrim");
    EXPECT_EQ(w.fake->menu.back().label, "Quitter");

    // A later record with one key resets the others to English, not to the earlier texts.
    std::tie(ok, reply) = w.call("tray_set_labels", {{"labels", {{"open", "Öffnen"}}}});
    ASSERT_TRUE(ok) << reply;
    EXPECT_EQ(w.fake->menu.front().label, "Öffnen");
    EXPECT_EQ(w.fake->menu.back().label, "Quit Kelvantrim");
    EXPECT_EQ(labels(*w.handle).open, "Öffnen");

    const int updates = w.fake->menu_updates;
    std::tie(ok, reply) = w.call("tray_set_labels", {{"labels", {{"open", 5}}}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply["code"], "validation.invalid_value");
    EXPECT_EQ(reply["context"]["field"], "labels");
    EXPECT_NE(reply["message"].get<std::string>().find("invalid type"), std::string::npos);
    std::tie(ok, reply) = w.call("tray_set_labels", {{"labels", "Open"}});
    EXPECT_FALSE(ok);
    EXPECT_NE(reply["message"].get<std::string>().find("struct TrayLabels"), std::string::npos);
    std::tie(ok, reply) = w.call("tray_set_labels");
    EXPECT_FALSE(ok);
    EXPECT_NE(reply.dump().find("labels"), std::string::npos) << reply;
    EXPECT_EQ(w.fake->menu_updates, updates);
    EXPECT_EQ(labels(*w.handle).open, "Öffnen");
}

TEST(TrayRefresh, ReplacesTheMenuOnlyWhenSomethingChanged) {
    TrayWorld w;
    w.with_ai_control();
    w.init_alone();
    ASSERT_EQ(w.fake->menu_updates, 1);
    for (int i = 0; i < 20; ++i)
        refresh_with(*w.handle, i % 5 == 0);
    EXPECT_EQ(w.fake->menu_updates, 1);

    {
        std::lock_guard lock(w.ai.mutex);
        w.ai.pending = 3;
    }
    refresh_with(*w.handle, false);
    EXPECT_EQ(w.fake->menu_updates, 2);
    EXPECT_EQ(w.fake->title, "(3) Kelvantrim");
    EXPECT_EQ(w.fake->menu[1].label, "AI approvals waiting: 3");

    // A failed installation keeps the old menu and is tried again next time.
    {
        std::lock_guard lock(w.ai.mutex);
        w.ai.pending = 0;
    }
    w.fake->next_failure = fail("the indicator went away");
    refresh_with(*w.handle, false);
    EXPECT_EQ(w.log.count("could not update the tray menu: the indicator went away"), 1u);
    EXPECT_EQ(w.fake->title, "(3) Kelvantrim");
    refresh_with(*w.handle, false);
    EXPECT_EQ(w.fake->menu_updates, 3);
    EXPECT_EQ(w.fake->title, "Kelvantrim");

    // The recent list follows only a reload.
    w.add_server("s1", "web-1");
    w.add_session("s1", "ssh", "2026-01-01T00:00:00+00:00");
    refresh_with(*w.handle, false);
    EXPECT_EQ(w.fake->menu_updates, 3);
    refresh_with(*w.handle, true);
    EXPECT_EQ(w.fake->menu_updates, 4);
    EXPECT_NE(shell::tray::find_item(w.fake->menu, "tray.recent:s1"), nullptr);
}

TEST(TrayRefresher, ManyRequestsInQuickSuccessionCauseOneRebuild) {
    TrayWorld w;
    std::atomic<int> passes{0};
    auto port = w.ai.port();
    auto enabled = port->enabled;
    port->enabled = [&passes, enabled] {
        ++passes;
        return enabled();
    };
    w.registry.manage(port);
    init(w.handle);
    auto state = w.registry.get<TrayState>();
    ASSERT_NE(state, nullptr);
    const int after_init = passes.load();

    // Hold the shown menu so that the refresher stops inside its first rebuild; the requests
    // made meanwhile queue up.
    {
        std::unique_lock shown(state->shown_mutex);
        request_refresh();
        ASSERT_TRUE(test::eventually([&] { return passes.load() == after_init + 1; }));
        for (int i = 0; i < 50; ++i)
            request_refresh();
    }
    ASSERT_TRUE(test::eventually([&] { return passes.load() == after_init + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(passes.load(), after_init + 2);

    // A request re-reads the recent servers.
    w.add_server("s1", "web-1");
    w.add_session("s1", "ssh", "2026-01-01T00:00:00+00:00");
    request_refresh();
    EXPECT_TRUE(test::eventually([&] {
        auto model = w.shown_model();
        return model && !model->recent.empty() && model->recent.front().first == "s1";
    }));
}

TEST(TrayActions, FrontendAndWindowChoices) {
    TrayWorld w;
    w.init_alone();
    struct Case {
        std::string id;
        int shows;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"tray.open", 1, {}},
        {"tray.ai-approvals", 1, {}},
        {"tray.local-terminal", 1, {R"(tray://action {"action":"local-terminal"})"}},
        {"tray.quick-connect", 1, {R"(tray://action {"action":"quick-connect"})"}},
        {"tray.recent:abc", 1, {R"(tray://action {"action":"connect","server_id":"abc"})"}},
        {"tray.recent:", 0, {}},
        {"tray.nothing", 0, {}},
        {"Tray.open", 0, {}},
    };
    for (const auto& c : cases) {
        const int before = w.seen.show_count();
        on_menu_event(w.handle, c.id);
        EXPECT_EQ(w.seen.show_count() - before, c.shows) << c.id;
        EXPECT_EQ(w.seen.take_events(), c.events) << c.id;
    }
    // The installed menu reaches the same handler.
    EXPECT_TRUE(w.fake->activate("tray.local-terminal"));
    EXPECT_EQ(w.seen.take_events().size(), 1u);

    w.seen.fail_emit = true;
    const int before = w.seen.show_count();
    on_menu_event(w.handle, "tray.quick-connect");
    EXPECT_EQ(w.seen.show_count(), before + 1);
    EXPECT_EQ(w.log.count("could not pass the tray action on: no window is listening"), 1u);

    EXPECT_EQ(w.log.count("Quit chosen from the tray menu"), 0u);
    on_menu_event(w.handle, "tray.quit");
    EXPECT_EQ(w.log.count("Quit chosen from the tray menu"), 1u);
    EXPECT_EQ(w.seen.exits, std::vector<int>{0});
}

TEST(TrayActions, OnlyAReleasedLeftButtonShowsTheWindow) {
    TrayWorld w;
    const std::pair<IconEvent, int> cases[] = {
        {IconEvent::LeftPress, 0},    {IconEvent::LeftRelease, 1}, {IconEvent::RightPress, 0},
        {IconEvent::RightRelease, 0}, {IconEvent::MiddleClick, 0}, {IconEvent::DoubleClick, 0},
        {IconEvent::Enter, 0},        {IconEvent::Move, 0},        {IconEvent::Leave, 0},
    };
    for (auto [event, shows] : cases) {
        const int before = w.seen.show_count();
        on_icon_event(*w.handle, event);
        EXPECT_EQ(w.seen.show_count() - before, shows) << static_cast<int>(event);
    }
}

// The path from the icon backend to the window: init installs the icon handler and the
// activation item, so the desktop's clicks and AppIndicator's middle click reach the tray.
TEST(TrayActions, IconClicksFromTheBackendReachTheWindow) {
    TrayWorld w;
    w.init_alone();
    EXPECT_EQ(w.fake->activate_item, "tray.open");
    for (auto [event, shows] :
         {std::pair{IconEvent::RightRelease, 0}, std::pair{IconEvent::Move, 0},
          std::pair{IconEvent::LeftPress, 0}, std::pair{IconEvent::LeftRelease, 1}}) {
        const int before = w.seen.show_count();
        EXPECT_TRUE(w.fake->icon_event(event));
        EXPECT_EQ(w.seen.show_count() - before, shows) << static_cast<int>(event);
    }
    // The secondary activation chooses the open entry, which survives a menu replacement.
    ASSERT_TRUE(w.call("tray_set_labels", {{"labels", {{"open", "Show"}}}}).first);
    ASSERT_EQ(w.fake->menu_updates, 2);
    const int before = w.seen.show_count();
    EXPECT_TRUE(w.fake->secondary_activate());
    EXPECT_EQ(w.seen.show_count() - before, 1);
    EXPECT_TRUE(w.seen.take_events().empty());
}

TEST(TrayActions, LockEngagesAndAnnouncesOnlyWhenTheWorkspaceLocked) {
    TrayWorld w;
    w.init_alone();
    ASSERT_NE(shell::tray::find_item(w.fake->menu, "tray.lock"), nullptr);
    // Chosen in the menu: the action runs as a task on the runtime.
    ASSERT_TRUE(w.fake->activate("tray.lock"));
    ASSERT_TRUE(test::eventually([&] {
        auto model = w.shown_model();
        return model && !model->unlocked;
    }));
    EXPECT_TRUE(w.state->app_lock.is_locked());
    EXPECT_EQ(w.fake->menu_updates, 2);
    EXPECT_EQ(w.seen.take_events(), std::vector<std::string>{"app-lock-engaged null"});
    EXPECT_EQ(shell::tray::find_item(w.fake->menu, "tray.lock"), nullptr);
    EXPECT_EQ(shell::tray::find_item(w.fake->menu, "tray.ai-control"), nullptr);
    EXPECT_EQ(w.seen.show_count(), 0);
}

TEST(TrayActions, LockAfterTheLockWasRemovedFailsWithoutTheEvent) {
    TrayWorld w(Lock::None);
    w.init_alone();
    run_backend_action(*w.handle, LockWorkspace{});
    EXPECT_FALSE(w.state->app_lock.is_locked());
    EXPECT_EQ(w.seen.take_events(), std::vector<std::string>{});
    EXPECT_EQ(w.log.count("tray action refused: Set an app-lock passphrase before locking the "
                          "workspace."),
              1u);
    EXPECT_EQ(w.seen.show_count(), 1);
    // The menu is rebuilt from fresh state whatever the outcome.
    EXPECT_EQ(w.fake->menu_updates, 2);
}

TEST(TrayActions, StartAtLoginTogglesThroughTheSettingsSaveAndIsAnnounced) {
    TrayWorld w;
    w.init_alone();
    const auto entry = w.log.home() / ".config" / "autostart" / "Kelvantrim.desktop";
    run_backend_action(*w.handle, ToggleStartAtLogin{});
    EXPECT_TRUE(w.stored_start_at_login());
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(w.seen.announced, std::vector<bool>{true});
    EXPECT_TRUE(has(w.menu(), "tray.start-at-login*"));
    run_backend_action(*w.handle, ToggleStartAtLogin{});
    EXPECT_FALSE(w.stored_start_at_login());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(w.seen.announced, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.seen.show_count(), 0);

    // A failed save is reported, nothing is announced and the window comes up.
    w.handle->save_settings = [](AppState&,
                                 AppSettings) -> std::expected<AppSettings, DomainError> {
        return std::unexpected(DomainError::validation("start_at_login", "login entry refused"));
    };
    run_backend_action(*w.handle, ToggleStartAtLogin{});
    EXPECT_EQ(w.log.count("tray action refused: login entry refused"), 1u);
    EXPECT_EQ(w.seen.announced.size(), 2u);
    EXPECT_EQ(w.seen.show_count(), 1);
}

TEST(TrayActions, TheGateDecidesWhatRunsWhileLocked) {
    TrayWorld w(Lock::Locked);
    w.with_ai_control();
    {
        std::lock_guard lock(w.ai.mutex);
        w.ai.full_access = true;
    }
    w.init_alone();
    ASSERT_NE(shell::tray::find_item(w.fake->menu, "tray.ai-revoke"), nullptr);
    const std::string refused =
        "tray action refused: Kelvantrim is locked. Unlock the workspace to continue.";

    run_backend_action(*w.handle, ToggleStartAtLogin{});
    EXPECT_FALSE(w.stored_start_at_login());
    EXPECT_TRUE(w.seen.announced.empty());
    EXPECT_EQ(w.log.count(refused), 1u);
    EXPECT_EQ(w.seen.show_count(), 1);

    run_backend_action(*w.handle, ToggleAiControl{});
    EXPECT_TRUE(w.ai.configured.empty());
    EXPECT_EQ(w.log.count(refused), 2u);

    // Revoking is lock-exempt: it runs, and the rebuilt menu drops the entry.
    run_backend_action(*w.handle, RevokeAiFullAccess{});
    EXPECT_EQ(w.ai.revoked, 1);
    EXPECT_EQ(w.log.count(refused), 2u);
    EXPECT_EQ(shell::tray::find_item(w.fake->menu, "tray.ai-revoke"), nullptr);
    EXPECT_EQ(w.seen.show_count(), 2);
}

TEST(TrayActions, AiControlTwiceEndsWhereItStarted) {
    TrayWorld w;
    w.with_ai_control();
    w.init_alone();
    run_backend_action(*w.handle, ToggleAiControl{});
    EXPECT_TRUE(has(w.menu(), "tray.ai-control*"));
    run_backend_action(*w.handle, ToggleAiControl{});
    EXPECT_EQ(w.ai.configured, (std::vector<bool>{true, false}));
    EXPECT_TRUE(has(w.menu(), "tray.ai-control"));
}

}  // namespace
}  // namespace klv::tray

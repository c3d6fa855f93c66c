// The Connect manager over a real AppState (a SQLite file in a temporary folder): the stored
// settings, the status, the three commands through the dispatcher and its lock gate, the ending
// of sessions and calls, the lock watcher and the incoming-call alert.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/desktop_notices.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/page_events.hpp"
#include "base/app_info.hpp"
#include "remote_desktop/connect/commands/commands.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "store/meta.hpp"
#include "support/scoped_log.hpp"

namespace klv::remote_connect {
namespace {

using namespace std::chrono_literals;
using test::make_call;
using test::Sent;

struct Reply {
    bool ok = false;
    nlohmann::json value;
};

struct Event {
    std::string name;
    nlohmann::json payload;
    std::string text;
};

// Every page event, in order.
class Events {
  public:
    Events()
        : sink_([this](std::string_view name, std::string payload,
                       std::optional<std::string_view>) -> Status {
              std::lock_guard lock(mutex_);
              events_.push_back(
                  {std::string(name), nlohmann::json::parse(payload), std::move(payload)});
              return {};
          }) {}
    std::vector<Event> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> named(std::string_view name) {
        std::vector<Event> out;
        for (auto& e : all())
            if (e.name == name) out.push_back(e);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<Event> events_;
    dispatch::page_events::ScopedSink sink_;
};

account::ServiceConfig some_config() {
    return {.origin = "https://connect.example.test", .key = {}};
}

struct Account {
    bool configured = true;
    std::optional<std::string> token = "token-a";
    bool keyring_fails = false;

    AccountSource source() {
        return AccountSource{
            .config = [this]() -> std::optional<account::ServiceConfig> {
                if (!configured) return std::nullopt;
                return some_config();
            },
            .connect_access_token = [this]() -> Result<std::optional<std::string>> {
                if (keyring_fails) return std::unexpected(Error("the keyring is locked"));
                return token;
            }};
    }
};

class ConnectWorld : public ::testing::Test {
  protected:
    void SetUp() override { open(); }

    void open(Timings timings = {}) {
        state = test::open_app_state(dir);
        ASSERT_TRUE(state);
        test::set_locked(*state, false);
        registry = std::make_unique<dispatch::StateRegistry>();
        registry->manage(state);
        manager = std::make_shared<ConnectManager>(account.source(), attention, timings);
        registry->manage(manager);
        dispatch::CommandTable table;
        commands::remote_connect::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), *registry, &runtime));
    }
    void TearDown() override {
        if (manager) manager->inner()->stop_lock_watcher();
    }

    void init() { manager->init(dispatch::AppHandle{registry.get()}); }

    Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait();
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Reply{outcome->ok, nlohmann::json::parse(outcome->json)};
    }

    std::optional<std::string> stored(std::string_view key) {
        auto db = state->db.lock();
        auto value = database::commercial_value_get(*db, key);
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }
    void store(std::string_view key, std::string_view value) {
        auto db = state->db.lock();
        ASSERT_TRUE(database::commercial_value_set(*db, key, value));
    }

    // A running link's queue, so that what the manager sends can be read.
    std::shared_ptr<Queue<std::string>> link() {
        auto queue = std::make_shared<Queue<std::string>>();
        auto guard = manager->inner()->lock();
        manager->inner()->state().signal_out = queue;
        return queue;
    }
    static std::vector<nlohmann::json> drain(Queue<std::string>& queue) {
        std::vector<nlohmann::json> out;
        while (auto text = queue.pop(std::chrono::steady_clock::now()))
            out.push_back(nlohmann::json::parse(*text));
        return out;
    }

    void ring(const std::string& id) {
        auto guard = manager->inner()->lock();
        manager->inner()->state().incoming[id] =
            Incoming{.codecs = {"jpeg"}, .mode = "control", .peer = {}, .viewer_commit = {}};
    }

    test::TempDir dir;
    Account account;
    Attention attention;
    std::shared_ptr<AppState> state;
    std::unique_ptr<dispatch::StateRegistry> registry;
    std::shared_ptr<ConnectManager> manager;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
};

TEST(ConnectTimings, BoundaryRulesInWholeSeconds) {
    struct Case {
        std::chrono::milliseconds current, next;
    };
    for (auto [current, next] :
         std::vector<Case>{{0ms, 1s}, {1s, 2s}, {2s, 4s}, {8s, 16s}, {16s, 30s}, {30s, 30s}})
        EXPECT_EQ(next_backoff(current), next) << current.count();
    EXPECT_FALSE(resets_backoff(60s));
    EXPECT_FALSE(resets_backoff(60s + 999ms));
    EXPECT_TRUE(resets_backoff(61s));
    EXPECT_FALSE(went_silent(75s + 999ms));
    EXPECT_TRUE(went_silent(76s));
    EXPECT_TRUE(viewer_recent(119s + 999ms));
    EXPECT_FALSE(viewer_recent(120s));
}

TEST_F(ConnectWorld, OnlyAStoredOneReadsAsOn) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    for (const auto& [value, on] : std::vector<Case>{{"1", true},
                                                     {"true", false},
                                                     {"01", false},
                                                     {"0", false},
                                                     {"1 ", false},
                                                     {"", false},
                                                     {std::nullopt, false}}) {
        EXPECT_EQ(setting_on(value), on) << value.value_or("(none)");
    }
    store(kAcceptIncomingKey, "1 ");
    store(kAutoAcceptOwnKey, "1");
    init();
    auto status = manager->inner()->status();
    EXPECT_FALSE(status.accept_incoming);
    EXPECT_TRUE(status.auto_accept_own);
}

TEST_F(ConnectWorld, StatusAsThePageReadsIt) {
    account.configured = false;
    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().error = "Signed out of Kelvantrim.";
    }
    EXPECT_EQ(records::write(manager->inner()->status()),
              R"({"available":false,"signed_in":false,"online":false,"accept_incoming":false,)"
              R"("auto_accept_own":false,"host_supported":false,"handle":null,)"
              R"("display_name":null,"device_id":null,"device_name":null,)"
              R"("permissions":{"screen":"not_required","accessibility":"not_required"},)"
              R"("error":"Signed out of Kelvantrim."})");

    account.configured = true;
    auto signed_in = manager->inner()->status();
    EXPECT_TRUE(signed_in.available);
    EXPECT_TRUE(signed_in.signed_in);
    EXPECT_FALSE(signed_in.online);
    EXPECT_FALSE(signed_in.device_id);

    account.keyring_fails = true;
    EXPECT_FALSE(manager->inner()->status().signed_in);
    account.keyring_fails = false;

    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().welcome = Welcome{.device_id = "dev-1",
                                                    .device_name = "laptop",
                                                    .handle = "ops.anna",
                                                    .display_name = std::nullopt};
    }
    auto welcomed = manager->inner()->status();
    EXPECT_TRUE(welcomed.online);
    EXPECT_EQ(welcomed.device_id, "dev-1");
    EXPECT_EQ(welcomed.device_name, "laptop");
    EXPECT_EQ(welcomed.handle, "ops.anna");
    EXPECT_EQ(welcomed.display_name, std::nullopt);
}

TEST_F(ConnectWorld, CheckAvailableTellsTheReasons) {
    account.configured = false;
    auto none = manager->inner()->check_available();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code.view(), "connect.unavailable");
    account.configured = true;
    account.token = std::nullopt;
    auto out = manager->inner()->check_available();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "Sign in to Kelvantrim to use Connect.");
    account.keyring_fails = true;
    auto failed = manager->inner()->check_available();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code.view(), "connect.signed_out");
    EXPECT_NE(failed.error().message.find("the keyring is locked"), std::string::npos);
}

TEST_F(ConnectWorld, PersistingBeforeStartUpIsRefused) {
    auto refused = manager->persist(kAutoAcceptOwnKey, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code.view(), "connect.unavailable");
    EXPECT_EQ(refused.error().message, "Connect is starting.");
    EXPECT_EQ(stored(kAutoAcceptOwnKey), std::nullopt);
}

TEST_F(ConnectWorld, SettingsCommandsStoreEmitAndSurviveANewManager) {
    init();
    Events events;
    auto queue = link();

    auto own = call("connect_set_auto_accept_own", {{"enabled", true}});
    ASSERT_TRUE(own.ok) << own.value.dump();
    EXPECT_TRUE(own.value["auto_accept_own"].get<bool>());
    EXPECT_EQ(stored(kAutoAcceptOwnKey), "1");
    auto emitted = events.named("connect://status");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_TRUE(emitted[0].payload["auto_accept_own"].get<bool>());

    // No host runner here: calls cannot be accepted, and nothing is stored or sent.
    auto on = call("connect_set_accept_incoming", {{"enabled", true}});
    ASSERT_FALSE(on.ok);
    EXPECT_EQ(on.value["code"], "connect.host_unsupported");
    EXPECT_EQ(on.value["message"], "This computer cannot share its screen.");
    EXPECT_EQ(stored(kAcceptIncomingKey), std::nullopt);
    EXPECT_TRUE(drain(*queue).empty());
    EXPECT_EQ(events.named("connect://status").size(), 1u);

    auto off = call("connect_set_accept_incoming", {{"enabled", false}});
    ASSERT_TRUE(off.ok) << off.value.dump();
    EXPECT_EQ(stored(kAcceptIncomingKey), "0");
    auto sent = drain(*queue);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], nlohmann::json({{"type", "presence"}, {"accept_incoming", false}}));

    auto read = call("connect_status");
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.value["auto_accept_own"].get<bool>());
    EXPECT_EQ(events.named("connect://status").size(), 2u);  // the status read emits nothing

    manager->inner()->stop_lock_watcher();
    open();
    init();
    EXPECT_TRUE(manager->inner()->status().auto_accept_own);
}

TEST_F(ConnectWorld, TheCommandsAreRefusedWhileLocked) {
    init();
    Events events;
    auto queue = link();
    test::set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"connect_status", nlohmann::json::object()},
             {"connect_set_auto_accept_own", {{"enabled", true}}},
             {"connect_set_accept_incoming", {{"enabled", false}}}}) {
        auto reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value["code"], "app.locked") << name;
    }
    EXPECT_EQ(stored(kAutoAcceptOwnKey), std::nullopt);
    EXPECT_EQ(stored(kAcceptIncomingKey), std::nullopt);
    EXPECT_TRUE(drain(*queue).empty());
    EXPECT_TRUE(events.all().empty());
}

TEST_F(ConnectWorld, EndAllDeclinesRingingCallsByReason) {
    init();
    {
        test::ScopedLog log;
        Events events;
        manager->inner()->end_all("app_exit");
        EXPECT_TRUE(events.all().empty());
        EXPECT_EQ(log.count("Connect: sessions ended"), 0u);
    }
    struct Case {
        std::string reason, declined;
    };
    for (const auto& [reason, declined] :
         std::vector<Case>{{"app_locked", "locked"}, {"app_lock_reset", "declined"}}) {
        test::ScopedLog log;
        Events events;
        auto queue = link();
        ring("s1");
        ring("s2");
        manager->inner()->end_all(reason);
        auto sent = drain(*queue);
        ASSERT_EQ(sent.size(), 2u) << reason;
        for (const auto& message : sent) {
            EXPECT_EQ(message["type"], "answer");
            EXPECT_FALSE(message["accept"].get<bool>());
            EXPECT_EQ(message["reason"], declined);
        }
        auto closed = events.named("connect://incoming-closed");
        ASSERT_EQ(closed.size(), 2u);
        EXPECT_EQ(closed[0].text, R"({"session_id":"s1","reason":")" + declined + R"("})");
        EXPECT_EQ(log.count("Connect: sessions ended (" + reason + ")"), 1u);
        EXPECT_TRUE(manager->inner()->state().incoming.empty());
    }
}

TEST_F(ConnectWorld, EndQuietlyByKindOfSession) {
    init();
    Events events;
    auto queue = link();
    std::vector<std::string> viewer_events;
    auto live = std::make_shared<Queue<viewer::ViewerCommand>>();
    auto host = std::make_shared<Queue<HostCommand>>();
    {
        auto guard = manager->inner()->lock();
        auto& st = manager->inner()->state();
        st.viewers["pending"] =
            ViewerPending{.key = nullptr, .events = [&](std::string json) -> Status {
                              viewer_events.push_back(std::move(json));
                              return {};
                          }};
        st.viewers["live"] = ViewerLive{live};
        st.hosts["hosted"] = HostEntry{.commands = host};
    }
    ring("ringing");

    EXPECT_TRUE(manager->inner()->end_quietly("pending", "local_ended"));
    auto sent = drain(*queue);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], nlohmann::json({{"type", "cancel"}, {"session_id", "pending"}}));
    ASSERT_EQ(viewer_events.size(), 1u);
    EXPECT_EQ(viewer_events[0],
              R"({"type":"rejected","session_id":"pending","reason":"cancelled"})");

    EXPECT_TRUE(manager->inner()->end_quietly("live", "app_exit"));
    auto command = live->pop(std::chrono::steady_clock::now());
    ASSERT_TRUE(command);
    EXPECT_EQ(std::get<viewer::End>(*command).reason, "app_exit");
    EXPECT_TRUE(manager->inner()->state().viewers.contains("live"));

    EXPECT_TRUE(manager->inner()->end_quietly("hosted", "app_exit"));
    auto hosted = host->pop(std::chrono::steady_clock::now());
    ASSERT_TRUE(hosted);
    EXPECT_EQ(std::get<HostCommand::End>(hosted->value).reason, "app_exit");
    EXPECT_TRUE(manager->inner()->state().hosts.contains("hosted"));

    EXPECT_TRUE(manager->inner()->end_quietly("ringing", "local_ended"));
    auto declined = drain(*queue);
    ASSERT_EQ(declined.size(), 1u);
    EXPECT_EQ(declined[0]["reason"], "declined");
    auto closed = events.named("connect://incoming-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].payload["reason"], "cancelled");

    EXPECT_FALSE(manager->inner()->end_quietly("nobody", "local_ended"));
    auto ended = manager->end("nobody");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code.view(), "connect.no_session");
    EXPECT_EQ(ended.error().message, "This Connect session has ended.");
}

TEST_F(ConnectWorld, ViewerCommandsReachOnlyLiveSessions) {
    init();
    ring("ringing");
    auto live = std::make_shared<Queue<viewer::ViewerCommand>>();
    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().viewers["pending"] = ViewerPending{};
        manager->inner()->state().viewers["live"] = ViewerLive{live};
    }
    for (const char* id : {"ringing", "pending", "unknown"}) {
        auto refused = manager->viewer_command(id, viewer::Clipboard{"x"});
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().code.view(), "connect.no_session") << id;
    }
    EXPECT_TRUE(manager->viewer_command("live", viewer::Clipboard{"x"}));
    live->close();
    EXPECT_FALSE(manager->viewer_command("live", viewer::Clipboard{"y"}));
}

TEST_F(ConnectWorld, WithoutALinkNothingIsSent) {
    init();
    Events events;
    EXPECT_FALSE(manager->inner()->send_signal("{}"));
    ring("ringing");
    manager->inner()->decline("ringing", "busy");
    EXPECT_TRUE(events.all().empty());
}

TEST_F(ConnectWorld, TheLockWatcherEndsSessionsWhileLocked) {
    manager->inner()->stop_lock_watcher();
    Timings fast;
    fast.lock_watch = 20ms;
    open(fast);
    init();
    auto queue = link();
    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().outgoing["r1"] = Outgoing{};
    }
    test::set_locked(*state, true);
    // Only an outgoing request: several ticks pass and nothing is ended.
    const auto ticks = manager->inner()->lock_watch_ticks();
    while (manager->inner()->lock_watch_ticks() < ticks + 3)
        std::this_thread::yield();
    EXPECT_TRUE(drain(*queue).empty());
    EXPECT_TRUE(manager->inner()->state().outgoing.contains("r1"));

    auto host = std::make_shared<Queue<HostCommand>>();
    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().hosts["hosted"] = HostEntry{.commands = host};
    }
    auto command = host->pop(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(command);
    EXPECT_EQ(std::get<HostCommand::End>(command->value).reason, "app_locked");
}

TEST_F(ConnectWorld, TheCallAlertNoticesOnlyWithoutFocus) {
    std::vector<AttentionKind> asked;
    bool focused = true;
    attention.request = [&](AttentionKind kind) { asked.push_back(kind); };
    attention.main_window_focused = [&]() -> std::optional<bool> { return focused; };
    std::vector<std::pair<std::string, std::string>> notices;
    dispatch::desktop_notices::ScopedSink sink(
        [&](std::string_view title, std::string_view body) -> Status {
            notices.emplace_back(title, body);
            return {};
        });
    manager->inner()->stop_lock_watcher();
    open();

    signaling::Peer peer{.handle = "ops.anna",
                         .display_name = "<b>Anna</b> & co",
                         .email = "anna@example.com",
                         .device_name = "laptop"};
    manager->inner()->alert_person(peer, AttentionKind::critical);  // starting: nothing
    EXPECT_TRUE(asked.empty());
    init();
    manager->inner()->alert_person(peer, AttentionKind::critical);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(notices.empty());

    focused = false;
    manager->inner()->alert_person(peer, AttentionKind::informational);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "Kelvantrim Connect");
    // Handed on as chosen: the notice sender escapes body markup once for every caller.
    EXPECT_EQ(notices[0].second, "<b>Anna</b> & co \u00b7 laptop");
    manager->inner()->alert_person(signaling::Peer{.device_name = "desk"}, AttentionKind::critical);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].second, " \u00b7 desk");
}

TEST_F(ConnectWorld, ShutdownEndsSessionsAndRaisesTheGeneration) {
    init();
    auto queue = link();
    ring("ringing");
    manager->touch_viewer();
    EXPECT_TRUE(manager->inner()->wants_signaling());
    const auto before = manager->inner()->generation.get();
    manager->shutdown();
    EXPECT_EQ(manager->inner()->generation.get(), before + 1);
    EXPECT_FALSE(manager->inner()->state().viewer_touched);
    EXPECT_FALSE(manager->inner()->wants_signaling());
    EXPECT_EQ(drain(*queue).at(0)["reason"], "declined");
}

TEST_F(ConnectWorld, TheHelloByteForByte) {
    init();
    EXPECT_EQ(manager->inner()->hello_message(),
              R"({"accept_incoming":false,"app_version":")" + std::string(app_info::kVersion) +
                  R"(","host_supported":false,"platform":"linux","protocol":2,"type":"hello"})");
}

}  // namespace
}  // namespace klv::remote_connect

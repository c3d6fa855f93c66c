// The signalling link against a real WebSocket service on someone else's code (Node's `ws`) over
// loopback TLS: the upgrade and the hello, the welcome, the close codes and refusals, the
// back-off, pings and silence, malformed and oversized messages, the want check, and what a
// dropped link does to calls under way. Limits are shortened so that nothing waits for long.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/page_events.hpp"
#include "base/app_info.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/signaling_client.hpp"
#include "support/connect_service.hpp"
#include "support/scoped_log.hpp"
#include "support/test_ca.hpp"

namespace klv::remote_connect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for the condition itself, checking it often; false when it never held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(SignalUrl, FromOrigin) {
    struct Case {
        const char* origin;
        const char* url;  // or the error
    };
    const Case cases[] = {
        {"https://connect.example.com", "wss://connect.example.com/v1/connect/signal"},
        {"https://connect.example.com:443", "wss://connect.example.com/v1/connect/signal"},
        {"https://connect.example.com:8443", "wss://connect.example.com:8443/v1/connect/signal"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/connect/signal"},
        {"http://svc.example", "ws://svc.example/v1/connect/signal"},
        {"https://svc.example/api/v9?x=1#f", "wss://svc.example/v1/connect/signal"},
        {"ftp://svc.example", "unsupported control plane scheme ftp"},
        {"not a url", "invalid control plane url: not an absolute URL"},
    };
    for (const auto& c : cases) {
        auto url = signaling::url_from_origin(c.origin);
        EXPECT_EQ(url ? url->text() : url.error().display(), c.url) << c.origin;
    }
}

struct Event {
    std::string name;
    nlohmann::json payload;
};

class Signaling : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        state = test::open_app_state(dir);
        ASSERT_TRUE(state);
        test::set_locked(*state, false);
        registry.manage(state);
        account("token-a", "dev-a", "laptop");
    }
    void TearDown() override {
        if (!manager) return;
        set_token(std::nullopt);
        manager->shutdown();
        EXPECT_TRUE(eventually([&] { return manager->inner()->signaling_tasks() == 0; }));
        manager->inner()->stop_lock_watcher();
    }

    void account(const std::string& bearer, const std::string& device, const std::string& name) {
        service.command({{"cmd", "account"},
                         {"token", bearer},
                         {"device_id", device},
                         {"device_name", name},
                         {"handle", "ops.anna"},
                         {"display_name", "Anna"},
                         {"email", "anna@example.com"}});
    }

    // A manager of this device; the link comes up when something wants it.
    void start(Timings timings) {
        AccountSource source{
            .config = [this]() -> std::optional<account::ServiceConfig> {
                return account::ServiceConfig{.origin = service.origin(), .key = {}};
            },
            .connect_access_token = [this]() -> Result<std::optional<std::string>> {
                std::lock_guard lock(token_mutex);
                return token;
            }};
        manager = std::make_shared<ConnectManager>(source, Attention{}, timings);
        signaling::install(*manager->inner());
        registry.manage(manager);
        manager->inner()->set_handle(dispatch::AppHandle{&registry});
    }
    void accept_incoming(bool on) {
        {
            auto guard = manager->inner()->lock();
            manager->inner()->state().accept_incoming = on;
        }
        manager->ensure_signaling();
    }
    void set_token(std::optional<std::string> value) {
        std::lock_guard lock(token_mutex);
        token = std::move(value);
    }

    nlohmann::json requests() {
        nlohmann::json out = nlohmann::json::array();
        for (auto& r : service.requests())
            if (r["target"] == "/v1/connect/signal") out.push_back(r);
        return out;
    }
    nlohmann::json messages() { return service.command({{"cmd", "messages"}})["messages"]; }
    bool linked() { return !service.command({{"cmd", "links"}})["links"].empty(); }
    std::optional<std::string> error() {
        auto guard = manager->inner()->lock();
        return manager->inner()->state().error;
    }
    bool welcomed() {
        auto guard = manager->inner()->lock();
        return manager->inner()->state().welcome.has_value();
    }
    std::vector<Event> named(std::string_view name) {
        std::lock_guard lock(events_mutex);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    void send(const std::string& text) {
        ASSERT_EQ(service.command({{"cmd", "send"}, {"device", "dev-a"}, {"text", text}}),
                  nlohmann::json({{"ok", true}}));
    }
    static Timings fast() {
        Timings t;
        t.backoff_first = 100ms;
        t.backoff_max = 3000ms;
        t.ping_every = 200ms;
        t.want_check = 200ms;
        t.opening = 2s;
        return t;
    }

    test::TempDir dir;
    test::TestCa ca;
    test::TrustedRoots roots{ca.ca_pem()};
    test::ConnectService service{ca};
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    std::mutex token_mutex;
    std::optional<std::string> token = "token-a";
    std::mutex events_mutex;
    std::vector<Event> events;
    dispatch::page_events::ScopedSink sink{[this](std::string_view name, std::string payload,
                                                  std::optional<std::string_view>) -> Status {
        std::lock_guard lock(events_mutex);
        events.push_back({std::string(name), nlohmann::json::parse(payload)});
        return {};
    }};
    std::shared_ptr<ConnectManager> manager;
};

TEST_F(Signaling, TheUpgradeTheHelloAndTheWelcome) {
    start(fast());
    manager->touch_viewer();
    ASSERT_TRUE(manager->wait_online(10s));
    auto upgrades = requests();
    ASSERT_EQ(upgrades.size(), 1u);
    const auto& headers = upgrades[0]["headers"];
    EXPECT_EQ(headers["authorization"], "Bearer token-a");
    EXPECT_EQ(headers["user-agent"], "Kelvantrim/" + std::string(app_info::kVersion));
    EXPECT_EQ(headers["x-kelvantrim-capabilities"], "sync.identities,sync.routes");
    auto sent = messages();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"], manager->inner()->hello_message());
    // The status event follows the state it reports: wait for it rather than read it at once.
    ASSERT_TRUE(eventually([&] {
        auto seen = named("connect://status");
        return !seen.empty() && seen.back().payload["online"] == true;
    }));
    auto status = named("connect://status");
    EXPECT_EQ(status.back().payload["device_id"], "dev-a");
    EXPECT_EQ(status.back().payload["device_name"], "laptop");
    EXPECT_EQ(status.back().payload["handle"], "ops.anna");
    EXPECT_EQ(status.back().payload["display_name"], "Anna");
    EXPECT_EQ(status.back().payload["error"], nullptr);
    // A message the manager queues goes out on the link.
    ASSERT_TRUE(manager->inner()->send_signal(signaling::presence(false)));
    EXPECT_TRUE(eventually([&] { return messages().size() == 2; }));
    EXPECT_EQ(messages()[1]["text"], signaling::presence(false));
}

TEST_F(Signaling, HowALinkEndsIsShownAndLinksAgain) {
    struct Case {
        nlohmann::json close;  // the code, or "drop"
        const char* shown;
    };
    const Case cases[] = {
        {4001, "this device signed in to Connect from another window"},
        {4000, "signaling connection closed"},
        {1000, "signaling connection closed"},
        {"drop", "signaling connection closed"},
    };
    start(fast());
    accept_incoming(true);
    std::size_t upgrades = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(manager->wait_online(10s)) << c.close;
        ASSERT_TRUE(eventually([&] { return linked(); }));
        upgrades = requests().size();
        service.command({{"cmd", "close"}, {"device", "dev-a"}, {"code", c.close}});
        ASSERT_TRUE(eventually([&] { return error() == c.shown; }))
            << c.close << ": " << error().value_or("<none>");
        EXPECT_FALSE(welcomed());
        // After the back-off, a new upgrade and a new welcome; the error goes with the hello.
        ASSERT_TRUE(eventually([&] { return requests().size() == upgrades + 1 && welcomed(); }))
            << c.close;
        EXPECT_EQ(error(), std::nullopt);
    }
}

TEST_F(Signaling, RefusalsAndSignOutTellTheirReasons) {
    start(fast());
    accept_incoming(true);
    ASSERT_TRUE(manager->wait_online(10s));
    // A revoked token: 4401, and with the token gone no new attempt follows.
    set_token(std::nullopt);
    service.command({{"cmd", "revoke"}, {"token", "token-a"}});
    ASSERT_TRUE(eventually([&] { return error() == "Signed out of Kelvantrim."; }));
    ASSERT_TRUE(eventually([&] { return !manager->inner()->signaling_running(); }));
    const auto after_revoke = requests().size();

    struct Case {
        std::optional<int> refused;  // the status every upgrade gets; none: an unknown bearer
        const char* shown;
    };
    const Case cases[] = {
        {std::nullopt, "Signed out of Kelvantrim."},
        {403, "signaling connection failed: HTTP 403"},
        {503, "signaling connection failed: HTTP 503"},
    };
    std::size_t seen = after_revoke;
    for (const auto& c : cases) {
        service.command({{"cmd", "refuse_upgrades"},
                         {"status", c.refused ? nlohmann::json(*c.refused) : nlohmann::json()}});
        set_token("token-unknown");
        manager->ensure_signaling();
        ASSERT_TRUE(eventually([&] { return requests().size() > seen && error() == c.shown; }))
            << c.shown << ": " << error().value_or("<none>");
        set_token(std::nullopt);
        ASSERT_TRUE(eventually([&] { return !manager->inner()->signaling_running(); }));
        seen = requests().size();
    }
    EXPECT_EQ(requests()[after_revoke - 1]["headers"]["authorization"], "Bearer token-a");
}

TEST_F(Signaling, AttemptsBackOffByDoubling) {
    start(fast());
    service.command({{"cmd", "refuse_upgrades"}, {"status", 403}});
    accept_incoming(true);
    const std::vector<int> waits = {100, 200, 400, 800, 1600, 3000, 3000};
    ASSERT_TRUE(eventually([&] { return requests().size() >= waits.size() + 1; }, 30s));
    auto upgrades = requests();
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const int gap = upgrades[i + 1]["at"].get<int>() - upgrades[i]["at"].get<int>();
        // The attempt itself comes on top of the wait; it takes far less than a doubling.
        EXPECT_GE(gap, waits[i] - 5) << "attempt " << i + 2;
        EXPECT_LT(gap, waits[i] + 90) << "attempt " << i + 2;
    }
}

TEST_F(Signaling, EnsureEndsAWaitButNotALink) {
    Timings timings = fast();
    timings.backoff_first = 20s;
    start(timings);
    service.command({{"cmd", "refuse_upgrades"}, {"status", 403}});
    accept_incoming(true);
    ASSERT_TRUE(eventually([&] { return error() == "signaling connection failed: HTTP 403"; }));
    service.command({{"cmd", "refuse_upgrades"}, {"status", nullptr}});
    // Far sooner than the 20 s wait.
    manager->ensure_signaling();
    ASSERT_TRUE(manager->wait_online(5s));
    EXPECT_EQ(requests().size(), 2u);
    // While linked it starts nothing and stores no wake-up for later.
    for (int i = 0; i < 3; ++i)
        manager->ensure_signaling();
    ASSERT_TRUE(eventually([&] { return linked(); }));
    service.command({{"cmd", "close"}, {"device", "dev-a"}, {"code", 4000}});
    ASSERT_TRUE(eventually([&] { return error() == "signaling connection closed"; }));
    const auto closed = Clock::now();
    // The next attempt waits its back-off (20 s doubled): nothing comes within a few seconds.
    EXPECT_FALSE(eventually([&] { return requests().size() > 2; }, 1500ms));
    EXPECT_GE(Clock::now() - closed, 1500ms);
}

// The directory commands touch the viewer and then ensure the link: the second call comes while
// the link is opening, and the link itself serves it.
TEST_F(Signaling, AWakeUpWhileOpeningLeavesTheNextBackOffWhole) {
    Timings timings = fast();
    timings.backoff_first = 1500ms;
    start(timings);
    manager->touch_viewer();
    manager->ensure_signaling();
    ASSERT_TRUE(manager->wait_online(10s));
    ASSERT_TRUE(eventually([&] { return linked(); }));
    service.command({{"cmd", "close"}, {"device", "dev-a"}, {"code", 4000}});
    ASSERT_TRUE(eventually([&] { return error() == "signaling connection closed"; }));
    const auto closed = Clock::now();
    EXPECT_FALSE(eventually([&] { return requests().size() > 1; }, 1000ms));
    EXPECT_GE(Clock::now() - closed, 1000ms);
    EXPECT_TRUE(eventually([&] { return requests().size() == 2; }));
}

TEST_F(Signaling, PongsKeepTheLinkAndSilenceEndsIt) {
    Timings timings = fast();
    timings.silent_after = 1s;
    start(timings);
    accept_incoming(true);
    ASSERT_TRUE(manager->wait_online(10s));
    // The service's own pings are 25 s apart: only the pongs to ours are heard.
    const auto linked_at = Clock::now();
    EXPECT_FALSE(eventually([&] { return error().has_value(); }, 2500ms));
    EXPECT_GE(Clock::now() - linked_at, 2500ms);
    EXPECT_EQ(requests().size(), 1u);
    service.command({{"cmd", "silence"}, {"device", "dev-a"}});
    ASSERT_TRUE(eventually([&] { return error() == "signaling connection went silent"; }, 10s));
}

TEST_F(Signaling, MalformedMessagesAreLoggedAndTooLargeOnesEndTheLink) {
    test::ScopedLog log;
    start(fast());
    accept_incoming(true);
    ASSERT_TRUE(manager->wait_online(10s));
    send("{}");
    send("not JSON at all");
    // A welcome after them still arrives: the link stayed up.
    send(R"({"type":"welcome","device_id":"dev-a","device_name":"renamed","user":{}})");
    ASSERT_TRUE(eventually([&] {
        auto guard = manager->inner()->lock();
        auto& w = manager->inner()->state().welcome;
        return w && w->device_name == "renamed";
    }));
    EXPECT_EQ(log.count("Connect: ignored a malformed signaling message: "), 2u);
    EXPECT_EQ(requests().size(), 1u);
    send(std::string(65'537, 'x'));
    ASSERT_TRUE(eventually([&] { return error().has_value(); }));
    EXPECT_EQ(error(), "The WebSocket message exceeded the locally configured limit");
}

TEST_F(Signaling, NoLongerWantedClosesWithoutErrorOrReturn) {
    Timings timings = fast();
    timings.viewer_activity = 300ms;
    start(timings);
    manager->touch_viewer();
    // The link may come up and close again within the viewer's short activity window, before a
    // wait on its present state would look: it was up once the page was told so.
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& e : named("connect://status"))
                if (e.payload["online"] == true) return true;
            return false;
        },
        10s));
    ASSERT_TRUE(eventually([&] { return !manager->inner()->signaling_running(); }));
    EXPECT_FALSE(linked());
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(named("connect://status").back().payload["online"], false);
}

TEST_F(Signaling, SignOutClosesCleanly) {
    start(fast());
    accept_incoming(true);
    ASSERT_TRUE(manager->wait_online(10s));
    ASSERT_TRUE(eventually([&] { return linked(); }));
    set_token(std::nullopt);
    manager->shutdown();
    ASSERT_TRUE(eventually([&] { return !manager->inner()->signaling_running(); }));
    EXPECT_FALSE(linked());
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(requests().size(), 1u);
    // A new sign-in brings the link back without a new manager.
    set_token("token-a");
    manager->ensure_signaling();
    EXPECT_TRUE(manager->wait_online(10s));
}

TEST_F(Signaling, ADroppedLinkFailsRequestsAndClosesRingingCalls) {
    start(fast());
    accept_incoming(true);
    ASSERT_TRUE(manager->wait_online(10s));
    auto reply = std::make_shared<Queue<OutgoingReply>>();
    std::vector<std::string> viewer_events;
    std::mutex viewer_mutex;
    {
        auto guard = manager->inner()->lock();
        auto& s = manager->inner()->state();
        s.outgoing["r1"] = Outgoing{.events = {}, .frames = {}, .key = nullptr, .reply = reply};
        s.incoming["ring-1"] =
            Incoming{.codecs = {"jpeg"}, .mode = "control", .peer = {}, .viewer_commit = {}};
        s.viewers["pending-1"] =
            ViewerPending{.key = nullptr, .events = [&](std::string json) -> Status {
                              std::lock_guard lock(viewer_mutex);
                              viewer_events.push_back(std::move(json));
                              return {};
                          }};
    }
    service.command({{"cmd", "close"}, {"device", "dev-a"}, {"code", "drop"}});
    auto got = reply->pop(Clock::now() + 10s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->code.view(), "connect.offline");
    EXPECT_EQ(got->error->message, "Connect went offline.");
    ASSERT_TRUE(eventually([&] { return !named("connect://incoming-closed").empty(); }));
    EXPECT_EQ(named("connect://incoming-closed")[0].payload,
              nlohmann::json({{"session_id", "ring-1"}, {"reason", "offline"}}));
    {
        std::lock_guard lock(viewer_mutex);
        ASSERT_EQ(viewer_events.size(), 1u);
        EXPECT_EQ(viewer_events[0],
                  R"({"type":"rejected","session_id":"pending-1","reason":"offline"})");
    }
    // No "answer" went out for the ringing call.
    for (auto& m : messages())
        EXPECT_EQ(m["text"].get<std::string>().find("ring-1"), std::string::npos);
}

}  // namespace
}  // namespace klv::remote_connect

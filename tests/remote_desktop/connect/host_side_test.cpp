// What the manager does with the signalling messages it is handed and the host side of an
// answered call, over a real AppState and audit log, with a recording host runner and viewer
// runner in place of the media. Messages go through the wire decoder, as the link hands them on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/page_events.hpp"
#include "base/time.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"
#include "vault_crypto/channel.hpp"

namespace klv::remote_connect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

struct Event {
    std::string name;
    json payload;
    std::string text;
};

// The viewer's half of a call: its key and what it commits to.
struct Caller {
    vault_crypto::channel::EphemeralKey key = *vault_crypto::channel::EphemeralKey::generate();
    std::string commit() const {
        return signaling::key_b64(vault_crypto::channel::commit(key.public_key, key.nonce));
    }
    std::string reveal(const std::string& id) const {
        return json({{"type", "reveal"},
                     {"session_id", id},
                     {"viewer_key", signaling::key_b64(key.public_key)},
                     {"viewer_nonce", signaling::key_b64(key.nonce)}})
            .dump();
    }
};

// A device of one account: its sync account key and the own-account proof it gives a call.
struct Account {
    vault_crypto::Key32 secret;
    explicit Account(std::uint8_t fill) { std::fill(secret.begin(), secret.end(), fill); }
    vault_crypto::Key32 key() const { return vault_crypto::channel::own_account_key(secret); }
    std::string proof(const std::string& commit_b64) const {
        const auto commit = signaling::key_from_b64(commit_b64);
        if (!commit) return "";
        return signaling::key_b64(vault_crypto::channel::own_account_proof(key(), *commit));
    }
};

json incoming(const std::string& id, const std::string& commit, bool same_account = false,
              const std::string& mode = "control", json codecs = {"jpeg", "h264"},
              const std::string& device = "laptop",
              const std::optional<std::string>& proof = std::nullopt,
              const std::string& expires_at = "2099-12-28T18:00:00Z") {
    json m = {{"type", "incoming"},
              {"session_id", id},
              {"expires_at", expires_at},
              {"mode", mode},
              {"from",
               {{"handle", "ops.bo"},
                {"display_name", "Bo"},
                {"email", "ops@example.com"},
                {"device_name", device},
                {"platform", "linux"},
                {"same_account", same_account}}},
              {"viewer_commit", commit},
              {"codecs", codecs}};
    if (proof) m["account_proof"] = *proof;
    return m;
}

class ConnectCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("DISPLAY", ":99")
            .set("WAYLAND_DISPLAY", std::nullopt)
            .set("XDG_SESSION_TYPE", std::nullopt);
        state = test::open_app_state(dir);
        ASSERT_TRUE(state);
        test::set_locked(*state, false);
        test::audit_into(state);
        registry.manage(state);
        AccountSource source{
            .config = []() -> std::optional<account::ServiceConfig> {
                return account::ServiceConfig{.origin = "https://connect.example.test", .key = {}};
            },
            .connect_access_token = []() -> Result<std::optional<std::string>> {
                return std::optional<std::string>("token-a");
            },
            .own_account_key =
                [this](const dispatch::AppHandle&) -> std::optional<vault_crypto::Key32> {
                if (!holds_account_key) return std::nullopt;
                return own_account.key();
            }};
        Timings timings;
        timings.reveal = 300ms;
        manager = std::make_shared<ConnectManager>(source, Attention{}, timings);
        registry.manage(manager);
        inner().set_handle(dispatch::AppHandle{&registry});
        link = std::make_shared<Queue<std::string>>();
        auto guard = inner().lock();
        inner().state().signal_out = link;
        inner().state().accept_incoming = true;
    }
    void TearDown() override {
        // Hosted sessions still waiting for a reveal end now.
        inner().end_all("app_exit");
        EXPECT_TRUE(eventually([&] {
            auto guard = inner().lock();
            return inner().state().hosts.empty() && inner().state().viewers.empty();
        }));
        inner().stop_lock_watcher();
    }

    Inner& inner() { return *manager->inner(); }
    void on(const json& message) { on(message.dump()); }
    void on(const std::string& text) {
        auto decoded = signaling::decode(text);
        ASSERT_TRUE(decoded) << decoded.error().display();
        inner().on_signal(*decoded);
    }
    std::vector<json> sent() {
        std::vector<json> out;
        while (auto text = link->pop(Clock::now()))
            out.push_back(json::parse(*text));
        return out;
    }
    std::vector<Event> named(std::string_view name) {
        std::lock_guard lock(events_mutex);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    void install_runner(std::function<std::string(HostRun)> body = {}) {
        inner().set_host_runner([this, body](HostRun run) {
            // The runner owns the direct listener.
            if (run.listener >= 0) ::close(std::exchange(run.listener, -1));
            {
                std::lock_guard lock(runs_mutex);
                runs.push_back(run);
            }
            return body ? body(std::move(run)) : std::string("local_ended");
        });
    }
    std::vector<HostRun> host_runs() {
        std::lock_guard lock(runs_mutex);
        return runs;
    }
    bool hosted(const std::string& id) {
        auto guard = inner().lock();
        return inner().state().hosts.contains(id);
    }
    std::size_t ringing() {
        auto guard = inner().lock();
        return inner().state().incoming.size();
    }

    // This device's account, and whether it holds its key (sync on here).
    Account own_account{0x41};
    bool holds_account_key = true;
    test::ScopedEnv env;
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    std::shared_ptr<ConnectManager> manager;
    std::shared_ptr<Queue<std::string>> link;
    std::mutex events_mutex;
    std::vector<Event> events;
    dispatch::page_events::ScopedSink sink{[this](std::string_view name, std::string payload,
                                                  std::optional<std::string_view>) -> Status {
        std::lock_guard lock(events_mutex);
        events.push_back({std::string(name), json::parse(payload), payload});
        return {};
    }};
    std::mutex runs_mutex;
    std::vector<HostRun> runs;
};

TEST(ConnectPeerEnd, ReasonsMapExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {"failed", "failed"},
        {"Failed", "peer_ended"},
        {"app_locked", "peer_locked"},
        {"capture_failed", "capture_failed"},
        {"connection_lost", "connection_lost"},
        {"connection_failed", "connection_failed"},
        {"verification_failed", "verification_failed"},
        {"local_ended", "peer_ended"},
        {"", "peer_ended"},
    };
    for (const auto& [received, local] : cases)
        EXPECT_EQ(peer_end_reason(received), local) << received;
}

TEST(ConnectCodec, TheBestOfferedOne) {
    using V = std::vector<std::string>;
    EXPECT_EQ(choose_codec(V{"jpeg", "h264"}), "h264");
    EXPECT_EQ(choose_codec(V{"vp9", "jpeg"}), "jpeg");
    EXPECT_EQ(choose_codec(V{"vp9"}), std::nullopt);
    EXPECT_EQ(choose_codec(V{}), std::nullopt);
}

// The first failing screen decides; a declined call is never shown.
TEST_F(ConnectCalls, IncomingCallsAreScreenedInOrder) {
    struct Case {
        const char* name;
        bool accept = true;
        bool runner = true;
        bool good_commit = true;
        bool locked = false;
        int already_ringing = 0;
        bool hosting = false;
        bool auto_own = false;
        bool same_account = false;
        const char* declined;  // nullptr: stored and shown; "auto": answered by itself
        bool proven = false;   // the caller proves it holds this account's key
    };
    const Case cases[] = {
        {"off beats locked and busy", false, true, true, true, 3, true, false, false, "declined"},
        {"bad commitment, no host", true, false, false, false, 0, false, false, false,
         "unsupported"},
        {"no host runner", true, false, true, false, 0, false, false, false, "unsupported"},
        {"locked", true, true, true, true, 0, false, false, false, "locked"},
        {"third ringing call", true, true, true, false, 2, false, false, false, nullptr},
        {"fourth ringing call", true, true, true, false, 3, false, false, false, "busy"},
        {"while hosting", true, true, true, false, 0, true, false, false, "busy"},
        {"own device, automatic", true, true, true, false, 0, false, true, true, "auto", true},
        {"other account, automatic on", true, true, true, false, 0, false, true, false, nullptr},
    };
    const Caller caller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto guard = inner().lock();
            auto& s = inner().state();
            s.incoming.clear();
            s.hosts.clear();
            s.accept_incoming = c.accept;
            s.auto_accept_own = c.auto_own;
            for (int i = 0; i < c.already_ringing; ++i)
                s.incoming["waiting-" + std::to_string(i)] = Incoming{};
            if (c.hosting) s.hosts["hosted"] = HostEntry{};
        }
        if (c.runner)
            install_runner();
        else
            inner().set_host_runner({});
        test::set_locked(*state, c.locked);
        {
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        (void)sent();
        const std::string commit = c.good_commit ? caller.commit() : "short";
        on(incoming("call", commit, c.same_account, "control", {"jpeg", "h264"}, "laptop",
                    c.proven ? std::optional(own_account.proof(commit)) : std::nullopt));
        auto out = sent();
        auto shown = named("connect://incoming");
        if (c.declined == nullptr) {
            EXPECT_TRUE(out.empty());
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(
                shown[0].text,
                R"({"session_id":"call","expires_at":"2099-12-28T18:00:00Z","mode":"control","from":{"handle":"ops.bo","display_name":"Bo","email":"ops@example.com","device_name":"laptop","platform":"linux","same_account":)" +
                    std::string(c.same_account ? "true" : "false") + "}}");
            EXPECT_EQ(ringing(), static_cast<std::size_t>(c.already_ringing) + 1);
        } else if (std::string(c.declined) == "auto") {
            EXPECT_TRUE(shown.empty());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]["type"], "answer");
            EXPECT_EQ(out[0]["accept"], true);
            EXPECT_EQ(out[0]["permissions"], json({{"clipboard", false}, {"control", true}}));
            EXPECT_TRUE(hosted("call"));
            inner().end_all("app_exit");
            EXPECT_TRUE(eventually([&] { return !hosted("call"); }));
        } else {
            EXPECT_TRUE(shown.empty());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], json({{"type", "answer"},
                                    {"session_id", "call"},
                                    {"accept", false},
                                    {"reason", c.declined}}));
            auto guard = inner().lock();
            EXPECT_FALSE(inner().state().incoming.contains("call"));
        }
    }
    test::set_locked(*state, false);
    auto guard = inner().lock();
    inner().state().hosts.clear();
    inner().state().incoming.clear();
}

// The service's "same_account" is its word alone: a call is answered without asking, and shown
// as from this account, only when the caller proves over this call's commitment that it holds
// this account's key. Every other call rings with the dialog as any call does.
TEST_F(ConnectCalls, OnlyAProvenCallCountsAsFromThisAccount) {
    const Caller caller;
    const Caller other_call;
    const Account stranger{0x42};
    const std::string commit = caller.commit();
    struct Case {
        const char* name;
        bool service_says_same;
        std::optional<std::string> proof;
        bool auto_own = true;
        bool holds_key = true;
        bool answered = false;      // answered by itself with control, no dialog
        bool shown_as_own = false;  // the dialog's "same_account"
    };
    const std::vector<Case> cases = {
        {"the service says same account, no proof (an older caller)", true, std::nullopt},
        {"a proof with this account's key", true, own_account.proof(commit), true, true, true,
         true},
        {"a proof decides even when the service says otherwise", false, own_account.proof(commit),
         true, true, true, true},
        {"a proof with another account's key", true, stranger.proof(commit)},
        {"a proof over another call's commitment", true, own_account.proof(other_call.commit())},
        {"a proof that is not 32 bytes", true, std::string("c2hvcnQ")},
        {"an empty proof", true, std::string()},
        {"a good proof on a device without the account key", true, own_account.proof(commit), true,
         false},
        {"a good proof with automatic answers off", true, own_account.proof(commit), false, true,
         false, true},
    };
    install_runner();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto guard = inner().lock();
            inner().state().incoming.clear();
            inner().state().auto_accept_own = c.auto_own;
        }
        holds_account_key = c.holds_key;
        {
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        (void)sent();
        on(incoming("call", commit, c.service_says_same, "control", {"jpeg"}, "laptop", c.proof));
        auto out = sent();
        auto shown = named("connect://incoming");
        if (c.answered) {
            EXPECT_TRUE(shown.empty());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]["accept"], true);
            EXPECT_EQ(out[0]["permissions"], json({{"clipboard", false}, {"control", true}}));
            EXPECT_TRUE(hosted("call"));
            inner().end_all("app_exit");
            EXPECT_TRUE(eventually([&] { return !hosted("call"); }));
        } else {
            EXPECT_TRUE(out.empty()) << json(out).dump();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].payload["from"]["same_account"], c.shown_as_own);
            EXPECT_EQ(ringing(), 1u);
            EXPECT_FALSE(hosted("call"));
        }
    }
    holds_account_key = true;
    auto guard = inner().lock();
    inner().state().incoming.clear();
}

TEST_F(ConnectCalls, AHostedCallRunsWithTheAgreedKeysAndEnds) {
    install_runner();
    const Caller caller;
    on(incoming("s1", caller.commit(), false, "view"));
    // The user grants control; a call asked for viewing only still gets none.
    ASSERT_TRUE(inner().answer("s1", true, true, true, "declined"));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["codec"], "h264");
    EXPECT_EQ(out[0]["permissions"], json({{"clipboard", true}, {"control", false}}));
    EXPECT_EQ(out[0]["host_key"].get<std::string>().size(), 43u);
    auto connecting = named("connect://host-session");
    ASSERT_EQ(connecting.size(), 1u);
    EXPECT_EQ(connecting[0].payload["state"], "connecting");
    EXPECT_EQ(connecting[0].payload["sas"], "");
    EXPECT_EQ(connecting[0].payload["view_only"], true);
    EXPECT_EQ(named("connect://incoming-closed").at(0).payload["reason"], "accepted");

    on(caller.reveal("s1"));
    ASSERT_TRUE(eventually([&] { return !hosted("s1"); }));
    auto run = host_runs();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_TRUE(run[0].view_only);
    EXPECT_EQ(run[0].codec, media::Codec::h264);
    EXPECT_EQ(run[0].permissions, (HostPermissions{false, true}));
    // Both sides derive the same code from the two keys.
    const auto host_key = signaling::key_from_b64(out[0]["host_key"].get<std::string>());
    ASSERT_TRUE(host_key);
    auto viewer = Caller(caller);
    auto viewer_keys =
        std::move(viewer.key)
            .derive(true, *host_key, {reinterpret_cast<const std::uint8_t*>("s1"), 2});
    ASSERT_TRUE(viewer_keys);
    // Each side's sealer is the other's opener.
    EXPECT_TRUE(std::ranges::equal(run[0].sealer.key, viewer_keys->opener.key));
    EXPECT_TRUE(std::ranges::equal(run[0].opener.key, viewer_keys->sealer.key));
    auto host_events = named("connect://host-session");
    ASSERT_EQ(host_events.size(), 3u);
    EXPECT_EQ(host_events[1].payload["sas"], signaling::sas_text(viewer_keys->code));
    EXPECT_EQ(host_events[2].payload["state"], "ended");
    EXPECT_EQ(host_events[2].payload["reason"], "local_ended");
    EXPECT_EQ(
        sent(),
        (std::vector<json>{{{"type", "hangup"}, {"session_id", "s1"}, {"reason", "local_ended"}}}));
}

TEST_F(ConnectCalls, WhatTheRunnerReportsReachesThePage) {
    std::promise<void> reported;
    install_runner([&](HostRun run) {
        run.on_update({.path = "relay", .permissions = std::nullopt});
        run.on_update({.path = std::nullopt, .permissions = HostPermissions{false, false}});
        reported.set_value();
        // Ends when told to.
        auto command = run.commands->pop(Clock::now() + 10s);
        return command ? std::get<HostCommand::End>(command->value).reason : std::string("none");
    });
    const Caller caller;
    on(incoming("s1", caller.commit()));
    ASSERT_TRUE(inner().answer("s1", true, true, true, "declined"));
    // A permission change before the reveal is where the runner starts.
    {
        auto guard = inner().lock();
        (void)inner().state().hosts.at("s1").commands->push(
            HostCommand{HostCommand::SetPermissions{true, false}});
    }
    on(caller.reveal("s1"));
    reported.get_future().wait();
    EXPECT_EQ(host_runs().at(0).permissions, (HostPermissions{true, false}));
    auto active = named("connect://host-session");
    ASSERT_GE(active.size(), 4u);
    EXPECT_EQ(active[2].payload["state"], "active");
    EXPECT_EQ(active[2].payload["path"], "relay");
    EXPECT_EQ(active[3].payload["permissions"], json({{"control", false}, {"clipboard", false}}));
    // The viewer hung up through the service.
    on(json{{"type", "hangup"}, {"session_id", "s1"}, {"reason", "app_locked"}});
    ASSERT_TRUE(eventually([&] { return !hosted("s1"); }));
    EXPECT_EQ(named("connect://host-session").back().payload["reason"], "peer_locked");
}

TEST_F(ConnectCalls, ARevealThatDoesNotVerifyEndsTheSession) {
    install_runner();
    const Caller caller, stranger;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> reveal;
    };
    const Case cases[] = {
        {"late", [](const std::string&) {}},
        {"another key", [&](const std::string& id) { on(stranger.reveal(id)); }},
        {"not a key",
         [&](const std::string& id) {
             on(json{{"type", "reveal"},
                     {"session_id", id},
                     {"viewer_key", "not-a-key"},
                     {"viewer_nonce", signaling::key_b64(caller.key.nonce)}});
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "v" + std::to_string(++n);
        on(incoming(id, caller.commit()));
        ASSERT_TRUE(inner().answer(id, true, false, true, "declined"));
        (void)sent();
        c.reveal(id);
        ASSERT_TRUE(eventually([&] { return !hosted(id); }));
        EXPECT_EQ(sent(), (std::vector<json>{{{"type", "hangup"},
                                              {"session_id", id},
                                              {"reason", "verification_failed"}}}));
        EXPECT_EQ(named("connect://host-session").back().payload["reason"], "verification_failed");
    }
    EXPECT_TRUE(host_runs().empty());
    // A reveal after the end finds nothing.
    on(caller.reveal("v1"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectCalls, AnswersThatCannotGoOn) {
    install_runner([](HostRun run) {
        auto command = run.commands->pop(Clock::now() + 10s);
        return command ? std::get<HostCommand::End>(command->value).reason : std::string("none");
    });
    const Caller caller;
    // Nothing ringing under that id.
    auto gone = inner().answer("nobody", true, false, true, "declined");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code.view(), "connect.no_session");
    // No common codec.
    on(incoming("c1", caller.commit(), false, "control", {"vp9"}));
    auto codec = inner().answer("c1", true, false, true, "declined");
    ASSERT_FALSE(codec);
    EXPECT_EQ(codec.error().code.view(), "connect.host_unsupported");
    EXPECT_EQ(sent().back()["reason"], "unsupported");
    EXPECT_FALSE(hosted("c1"));
    // A second accepted call while one is hosted.
    on(incoming("h1", caller.commit()));
    ASSERT_TRUE(inner().answer("h1", true, false, true, "declined"));
    on(incoming("h2", caller.commit()));
    EXPECT_EQ(sent().back()["reason"], "busy");  // screened while hosting
    {
        auto guard = inner().lock();
        inner().state().incoming["h2"] = Incoming{.codecs = {"jpeg"}, .mode = "control"};
    }
    auto busy = inner().answer("h2", true, false, true, "declined");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code.view(), "connect.busy");
    EXPECT_EQ(busy.error().message, "This computer is already shared with someone.");
    EXPECT_EQ(named("connect://incoming-closed").back().payload["reason"], "busy");
    inner().end_all("app_exit");
    ASSERT_TRUE(eventually([&] { return !hosted("h1"); }));
    // No link at answer time: no "connecting" for it.
    {
        auto guard = inner().lock();
        inner().state().signal_out.reset();
        inner().state().incoming["o1"] = Incoming{.codecs = {"jpeg"}, .mode = "control"};
    }
    const auto before = named("connect://host-session").size();
    auto offline = inner().answer("o1", true, false, true, "declined");
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().code.view(), "connect.offline");
    EXPECT_EQ(offline.error().message, "Connect went offline.");
    EXPECT_FALSE(hosted("o1"));
    EXPECT_EQ(named("connect://host-session").size(), before);
    // Declining tells the service with the given reason.
    {
        auto guard = inner().lock();
        inner().state().signal_out = link;
        inner().state().incoming["d1"] = Incoming{.codecs = {"jpeg"}, .mode = "control"};
    }
    ASSERT_TRUE(inner().answer("d1", false, false, false, "declined"));
    EXPECT_EQ(
        sent().back(),
        json(
            {{"type", "answer"}, {"session_id", "d1"}, {"accept", false}, {"reason", "declined"}}));
}

// A call rings until the time the service gave it: an Accept after that connects nothing, the
// caller is told it went unanswered, and the missed call is on record.
TEST_F(ConnectCalls, AnAcceptAfterTheCallRangOutConnectsNothing) {
    install_runner();
    const Caller caller;
    const auto stamp = [](std::chrono::seconds from_now) {
        return time::format_rfc3339(std::chrono::system_clock::now() + from_now,
                                    time::Fraction::kMillis, time::Offset::kZ);
    };
    struct Case {
        const char* name;
        std::string expires_at;
        bool connects;
    };
    const Case cases[] = {
        {"rang out a minute ago", stamp(-60s), false},
        {"rang out just past the grace", stamp(-kRingGrace - 5s), false},
        {"still ringing", stamp(60s), true},
        {"no time the clock can read", "later", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("r{}", ++n);
        on(incoming(id, caller.commit(), false, "control", {"jpeg"}, fmt::format("device-{}", n),
                    std::nullopt, c.expires_at));
        (void)sent();
        auto answered = inner().answer(id, true, false, true, "declined");
        EXPECT_EQ(answered.has_value(), c.connects);
        EXPECT_EQ(hosted(id), c.connects);
        if (c.connects) {
            inner().end_all("app_exit");
            ASSERT_TRUE(eventually([&] { return !hosted(id); }));
            continue;
        }
        EXPECT_EQ(answered.error().code.view(), "connect.expired");
        EXPECT_EQ(answered.error().message, "This call was not answered in time.");
        const auto out = sent();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), json({{"type", "answer"},
                                    {"session_id", id},
                                    {"accept", false},
                                    {"reason", "expired"}}));
        EXPECT_EQ(named("connect://incoming-closed").back().payload["reason"], "expired");
    }
    std::vector<test::AuditRow> missed;
    for (auto& r : test::audit_rows(*state))
        if (r.action == "remote_connect.incoming" && r.detail == "not answered in time")
            missed.push_back(r);
    ASSERT_EQ(missed.size(), 2u);
    EXPECT_EQ(missed[0].outcome, "denied");
}

TEST_F(ConnectCalls, AnsweredCallsAreAudited) {
    install_runner();
    const Caller caller;
    on(incoming("a1", caller.commit(), false, "control"));
    ASSERT_TRUE(inner().answer("a1", true, false, true, "declined"));
    on(incoming("a2", caller.commit(), false, "view"));
    inner().end_all("app_exit");
    ASSERT_TRUE(eventually([&] { return !hosted("a1"); }));
    // a2 was declined by end_all, not answered: no row. Answer a third as view, then decline one.
    // Another device, so that the log does not merge it with the first.
    on(incoming("a3", caller.commit(), false, "view", {"jpeg"}, "tablet"));
    ASSERT_TRUE(inner().answer("a3", true, false, true, "declined"));
    inner().end_all("app_exit");
    ASSERT_TRUE(eventually([&] { return !hosted("a3"); }));
    on(incoming("a4", caller.commit(), false, "control", {"jpeg"}, "phone"));
    ASSERT_TRUE(inner().answer("a4", false, false, false, "declined"));
    auto rows = test::audit_rows(*state);
    std::vector<test::AuditRow> connect_rows;
    for (auto& r : rows)
        if (r.action == "remote_connect.incoming") connect_rows.push_back(r);
    ASSERT_EQ(connect_rows.size(), 3u);
    EXPECT_EQ(connect_rows[0].outcome, "ok");
    EXPECT_EQ(connect_rows[0].detail, "control");
    EXPECT_EQ(connect_rows[1].detail, "view");
    // The operator's decline is a decision, recorded as such.
    EXPECT_EQ(connect_rows[2].outcome, "denied");
    EXPECT_EQ(connect_rows[2].detail, "declined");
    auto db = state->db.lock();
    auto q = db->prepare("SELECT target FROM audit_log WHERE action = 'remote_connect.incoming'");
    ASSERT_TRUE(q);
    auto row = q->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(q->column_text(0), "ops@example.com (laptop)");
}

// The viewer's side of the messages: the service's replies to this device's own call.
TEST_F(ConnectCalls, TheViewerSideOfACall) {
    std::mutex mutex;
    std::vector<std::string> page;
    std::vector<ViewerRun> viewer_runs;
    std::promise<void> ran;
    inner().set_viewer_runner([&](ViewerRun run) {
        std::lock_guard lock(mutex);
        viewer_runs.push_back(run);
        ran.set_value();
        return std::string("local_ended");
    });
    auto channel = [&](std::string json) -> Status {
        std::lock_guard lock(mutex);
        page.push_back(std::move(json));
        return {};
    };
    auto key = std::make_shared<vault_crypto::channel::EphemeralKey>(
        *vault_crypto::channel::EphemeralKey::generate());
    auto reply = std::make_shared<Queue<OutgoingReply>>();
    {
        auto guard = inner().lock();
        inner().state().outgoing["r1"] =
            Outgoing{.events = channel, .frames = {}, .key = key, .reply = reply};
    }
    // A ringing for another request changes nothing.
    on(json{
        {"type", "ringing"}, {"request_id", "r9"}, {"session_id", "s1"}, {"expires_at", "later"}});
    EXPECT_TRUE(page.empty());
    on(json{
        {"type", "ringing"}, {"request_id", "r1"}, {"session_id", "s1"}, {"expires_at", "later"}});
    auto got = reply->pop(Clock::now());
    ASSERT_TRUE(got && got->session_id == "s1");
    // The host answers with 20 candidates, the third unusable.
    auto host = *vault_crypto::channel::EphemeralKey::generate();
    json candidates = json::array();
    for (int i = 1; i <= 20; ++i)
        candidates.push_back(i == 3 ? std::string("nonsense")
                                    : "192.168.1." + std::to_string(i) + ":4000");
    on(json{{"type", "answer"},
            {"session_id", "s1"},
            {"accept", true},
            {"host_key", signaling::key_b64(host.public_key)},
            {"codec", "jpeg"},
            {"permissions", {{"control", true}, {"clipboard", false}}},
            {"candidates", candidates},
            {"host", {{"device_name", "desk"}, {"platform", nullptr}}},
            {"relay", {{"url", "wss://relay.example/v1/connect/relay"}, {"token", "tok-9"}}}});
    ran.get_future().wait();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["type"], "reveal");
    EXPECT_EQ(out[0]["viewer_key"], signaling::key_b64(key->public_key));
    std::lock_guard lock(mutex);
    ASSERT_EQ(viewer_runs.size(), 1u);
    const auto& run = viewer_runs[0];
    ASSERT_EQ(run.candidates.size(), 16u);
    EXPECT_EQ(run.candidates[0], "192.168.1.1:4000");
    EXPECT_EQ(run.candidates[2], "192.168.1.4:4000");
    EXPECT_EQ(run.candidates[15], "192.168.1.17:4000");
    EXPECT_EQ(run.relay, (signaling::Relay{"wss://relay.example/v1/connect/relay", "tok-9"}));
    auto host_keys = std::move(host).derive(false, key->public_key,
                                            {reinterpret_cast<const std::uint8_t*>("s1"), 2});
    ASSERT_TRUE(host_keys && run.keys);
    EXPECT_EQ(run.keys->code, host_keys->code);
    EXPECT_EQ(run.sas, signaling::sas_text(host_keys->code));
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0], R"({"type":"ringing","session_id":"s1","expires_at":"later"})");
    EXPECT_EQ(page[1], R"({"type":"connecting","session_id":"s1","sas":")" + run.sas +
                           R"(","host":{"device_name":"desk","platform":null}})");
    EXPECT_EQ(page[2], R"({"type":"permissions","control":true,"clipboard":false})");
}

TEST_F(ConnectCalls, ViewerRepliesThatEndTheAttempt) {
    struct Case {
        const char* name;
        json message;
        const char* page;     // what the page's channel gets
        const char* hangup;   // the reason of a hang-up sent, if any
        const char* audited;  // the detail of the caller's denied row, if one is written
    };
    const Case cases[] = {
        {"declined",
         {{"type", "answer"}, {"session_id", "p"}, {"accept", false}},
         R"({"type":"rejected","session_id":"p","reason":"declined"})",
         nullptr,
         "declined"},
        {"declined as busy",
         {{"type", "answer"}, {"session_id", "p"}, {"accept", false}, {"reason", "busy"}},
         R"({"type":"rejected","session_id":"p","reason":"busy"})",
         nullptr,
         "busy"},
        {"no host key",
         {{"type", "answer"}, {"session_id", "p"}, {"accept", true}},
         R"({"type":"rejected","session_id":"p","reason":"failed"})",
         "failed",
         nullptr},
        {"an error for the session",
         {{"type", "error"}, {"session_id", "p"}, {"code", "busy"}, {"message", "Busy."}},
         R"({"type":"rejected","session_id":"p","reason":"busy"})",
         nullptr,
         nullptr},
    };
    auto denied_rows = [&] {
        std::vector<test::AuditRow> out;
        for (auto& r : test::audit_rows(*state))
            if (r.action == "remote_connect.outgoing" && r.outcome == "denied") out.push_back(r);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> page;
        const std::size_t denied_before = denied_rows().size();
        {
            auto guard = inner().lock();
            inner().state().viewers["p"] =
                ViewerPending{.key = std::make_shared<vault_crypto::channel::EphemeralKey>(
                                  *vault_crypto::channel::EphemeralKey::generate()),
                              .events = [&](std::string json) -> Status {
                                  page.push_back(std::move(json));
                                  return {};
                              },
                              .audit_target = "ops@example.com (desk)"};
        }
        on(c.message);
        EXPECT_EQ(page, std::vector<std::string>{c.page});
        const auto denied = denied_rows();
        ASSERT_EQ(denied.size(), denied_before + (c.audited ? 1 : 0));
        if (c.audited) {
            EXPECT_EQ(denied.back().detail, std::optional<std::string>(c.audited));
            EXPECT_EQ(denied.back().target, std::optional<std::string>("ops@example.com (desk)"));
        }
        auto out = sent();
        if (c.hangup) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0],
                      json({{"type", "hangup"}, {"session_id", "p"}, {"reason", c.hangup}}));
        } else {
            EXPECT_TRUE(out.empty());
        }
        auto guard = inner().lock();
        EXPECT_FALSE(inner().state().viewers.contains("p"));
    }
    // A call request the service refuses with a code it does not list.
    auto reply = std::make_shared<Queue<OutgoingReply>>();
    {
        auto guard = inner().lock();
        inner().state().outgoing["r1"] = Outgoing{.reply = reply};
    }
    on(json{{"type", "error"}, {"request_id", "r1"}, {"code", "weird"}, {"message", "Odd."}});
    auto got = reply->pop(Clock::now());
    ASSERT_TRUE(got && got->error);
    EXPECT_EQ(got->error->code.view(), "connect.invalid");
    EXPECT_EQ(got->error->message, "Odd.");
    // A cancel for a call no longer ringing does nothing.
    on(json{{"type", "cancelled"}, {"session_id", "answered"}});
    EXPECT_TRUE(named("connect://incoming-closed").empty());
}

}  // namespace
}  // namespace klv::remote_connect

// The Connect session commands through the dispatcher and its lock gate, over a real AppState:
// what each refuses before anything reaches a session, what it hands to the session's queue,
// and the outgoing call with its audit entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/memory_channel.hpp"
#include "remote_desktop/connect/commands/commands.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/start.hpp"
#include "support/audit_trail.hpp"

namespace klv::remote_connect {
namespace {

using namespace std::chrono_literals;
using test::make_call;
using test::Sent;

struct Reply {
    bool ok = false;
    nlohmann::json value;
};

class SessionCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        state = test::open_app_state(dir);
        ASSERT_TRUE(state);
        test::set_locked(*state, false);
        test::audit_into(state);
        registry = std::make_unique<dispatch::StateRegistry>();
        registry->manage(state);
        registry->manage(channels.opener());
        manager = std::make_shared<ConnectManager>(source(), Attention{}, Timings{});
        registry->manage(manager);
        dispatch::CommandTable table;
        commands::remote_connect::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), *registry, &runtime));
    }
    void TearDown() override { manager->inner()->stop_lock_watcher(); }

    AccountSource source() {
        return AccountSource{
            .config = []() -> std::optional<account::ServiceConfig> {
                return account::ServiceConfig{.origin = "https://connect.example.test", .key = {}};
            },
            .connect_access_token = [this]() -> Result<std::optional<std::string>> {
                return token;
            }};
    }

    Reply call(const std::string& name, nlohmann::json args) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait();
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Reply{outcome->ok, nlohmann::json::parse(outcome->json)};
    }

    // A live view and a hosted session, each with the queue the run would read.
    std::shared_ptr<Queue<viewer::ViewerCommand>> view(const std::string& id) {
        auto q = std::make_shared<Queue<viewer::ViewerCommand>>();
        auto guard = manager->inner()->lock();
        manager->inner()->state().viewers[id] = ViewerLive{q};
        return q;
    }
    std::shared_ptr<Queue<HostCommand>> host(const std::string& id, bool view_only) {
        auto q = std::make_shared<Queue<HostCommand>>();
        auto guard = manager->inner()->lock();
        HostEntry entry;
        entry.commands = q;
        entry.view_only = view_only;
        manager->inner()->state().hosts[id] = entry;
        return q;
    }
    // A call ringing on this computer, as the signalling link stores it.
    void ring(const std::string& id) {
        auto guard = manager->inner()->lock();
        manager->inner()->state().incoming[id] = Incoming{.codecs = {"jpeg"}, .mode = "control"};
    }
    // A running link whose queue the test reads, welcomed.
    std::shared_ptr<Queue<std::string>> online() {
        auto q = std::make_shared<Queue<std::string>>();
        {
            auto guard = manager->inner()->lock();
            manager->inner()->state().signal_out = q;
        }
        manager->inner()->online.set(true);
        return q;
    }
    template <class T>
    static std::vector<T> drain(Queue<T>& q) {
        std::vector<T> out;
        while (auto v = q.pop(std::chrono::steady_clock::now()))
            out.push_back(std::move(*v));
        return out;
    }
    static nlohmann::json input_events(std::size_t n, std::size_t text_bytes = 0) {
        auto events = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i)
            events.push_back({{"t", "mouse_move"}, {"x", 1}, {"y", 2}});
        if (text_bytes > 0) events.back() = {{"t", "text"}, {"text", std::string(text_bytes, 'x')}};
        return events;
    }
    std::vector<test::AuditRow> outgoing_rows() {
        std::vector<test::AuditRow> rows;
        for (auto& r : test::audit_rows(*state))
            if (r.action == "remote_connect.outgoing") rows.push_back(r);
        return rows;
    }

    test::TempDir dir;
    std::optional<std::string> token = "token-a";
    std::shared_ptr<AppState> state;
    std::unique_ptr<dispatch::StateRegistry> registry;
    test::MemoryChannels channels;
    std::shared_ptr<ConnectManager> manager;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
};

TEST_F(SessionCommands, BoundsAreCheckedBeforeAnythingReachesTheView) {
    auto q = view("s-1");
    struct Case {
        const char* name;
        const char* command;
        nlohmann::json args;
        const char* refused_field;  // none: passed on
    };
    const Case cases[] = {
        {"a mebibyte of clipboard",
         "connect_clipboard",
         {{"sessionId", "s-1"}, {"text", std::string(1'048'576, 'a')}},
         nullptr},
        {"a byte more",
         "connect_clipboard",
         {{"sessionId", "s-1"}, {"text", std::string(1'048'577, 'a')}},
         "text"},
        {"512 events",
         "connect_input",
         {{"sessionId", "s-1"}, {"events", input_events(512)}},
         nullptr},
        {"513 events",
         "connect_input",
         {{"sessionId", "s-1"}, {"events", input_events(513)}},
         "events"},
        {"a 4,096-byte text",
         "connect_input",
         {{"sessionId", "s-1"}, {"events", input_events(3, 4096)}},
         nullptr},
        {"a 4,097-byte text",
         "connect_input",
         {{"sessionId", "s-1"}, {"events", input_events(3, 4097)}},
         "events"},
        {"a control",
         "connect_control",
         {{"sessionId", "s-1"}, {"control", {{"t", "display"}, {"index", 2}}}},
         nullptr},
        {"an acknowledgement",
         "connect_frame_ack",
         {{"sessionId", "s-1"}, {"frameId", 9}, {"decodeMs", 3}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.command, c.args);
        auto queued = drain(*q);
        if (c.refused_field) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value["code"], "validation.invalid_value");
            EXPECT_EQ(reply.value["context"]["field"], c.refused_field) << reply.value.dump();
            EXPECT_TRUE(queued.empty());
        } else {
            EXPECT_TRUE(reply.ok) << reply.value.dump();
            ASSERT_EQ(queued.size(), 1u);
        }
    }
    // The whole list goes on: the view itself keeps the first 512.
    call("connect_input", {{"sessionId", "s-1"}, {"events", input_events(512)}});
    auto one = drain(*q);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(std::get<viewer::Input>(one[0]).events.size(), 512u);

    auto gone = call("connect_clipboard", {{"sessionId", "s-2"}, {"text", "x"}});
    EXPECT_EQ(gone.value["code"], "connect.no_session");
    EXPECT_EQ(gone.value["message"], "This Connect session has ended.");
}

TEST_F(SessionCommands, ControlGrantedInAViewOnlySessionIsStoredAsOff) {
    for (bool view_only : {true, false}) {
        SCOPED_TRACE(view_only ? "view only" : "control");
        auto q = host("h-1", view_only);
        auto reply =
            call("connect_host_permissions",
                 {{"sessionId", "h-1"}, {"permissions", {{"control", true}, {"clipboard", true}}}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        auto sent = drain(*q);
        ASSERT_EQ(sent.size(), 1u);
        // The session gets what was asked; it applies the view-only rule itself.
        auto& p = std::get<HostCommand::SetPermissions>(sent[0].value);
        EXPECT_TRUE(p.control);
        auto guard = manager->inner()->lock();
        EXPECT_EQ(manager->inner()->state().hosts["h-1"].control, !view_only);
        EXPECT_TRUE(manager->inner()->state().hosts["h-1"].clipboard);
    }
}

TEST_F(SessionCommands, PrivacySettingsAlwaysRefuseHere) {
    auto screen = call("connect_open_privacy_settings", {{"kind", "screen"}});
    EXPECT_FALSE(screen.ok);
    EXPECT_EQ(screen.value["message"], "privacy settings for \"screen\" only exist on macOS");
    auto camera = call("connect_open_privacy_settings", {{"kind", "camera"}});
    EXPECT_EQ(camera.value["code"], "validation.invalid_value");
    EXPECT_EQ(camera.value["message"], "unknown privacy setting");
    EXPECT_EQ(camera.value["context"]["field"], "kind");
}

TEST_F(SessionCommands, WhileLockedNoSessionIsStartedOrSteered) {
    auto link = online();
    auto v = view("s-1");
    auto h = host("h-1", false);
    test::set_locked(*state, true);
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"connect_start",
         {{"user", "ana"},
          {"deviceId", "d-1"},
          {"mode", "control"},
          {"codecs", {"jpeg"}},
          {"events", "ev-1"},
          {"frames", "fr-1"}}},
        {"connect_input", {{"sessionId", "s-1"}, {"events", input_events(1)}}},
        {"connect_frame_ack", {{"sessionId", "s-1"}, {"frameId", 1}, {"decodeMs", 1}}},
        {"connect_control", {{"sessionId", "s-1"}, {"control", {{"t", "keyframe"}}}}},
        {"connect_clipboard", {{"sessionId", "s-1"}, {"text", "x"}}},
        {"connect_host_permissions",
         {{"sessionId", "h-1"}, {"permissions", {{"control", true}, {"clipboard", true}}}}},
        {"connect_cancel", {{"sessionId", "s-1"}}},
        {"connect_end", {{"sessionId", "h-1"}}},
        {"connect_open_privacy_settings", {{"kind", "screen"}}},
        {"connect_answer",
         {{"sessionId", "r-1"},
          {"accept", true},
          {"permissions", {{"control", true}, {"clipboard", true}}}}},
    };
    ring("r-1");
    for (const auto& [name, args] : calls) {
        auto reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value["code"], "app.locked") << name;
    }
    EXPECT_TRUE(drain(*link).empty());
    EXPECT_TRUE(drain(*v).empty());
    EXPECT_TRUE(drain(*h).empty());
    EXPECT_TRUE(outgoing_rows().empty());
    auto guard = manager->inner()->lock();
    EXPECT_TRUE(manager->inner()->state().incoming.contains("r-1"));
}

// The dialog's answer reaches the ringing call; an answer to nothing is the ended-session error.
TEST_F(SessionCommands, AnsweringARingingCall) {
    auto link = online();
    ring("r-1");
    auto declined =
        call("connect_answer", {{"sessionId", "r-1"},
                                {"accept", false},
                                {"permissions", {{"control", true}, {"clipboard", true}}}});
    EXPECT_TRUE(declined.ok) << declined.value.dump();
    auto out = drain(*link);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(
        nlohmann::json::parse(out[0]),
        (nlohmann::json{
            {"type", "answer"}, {"session_id", "r-1"}, {"accept", false}, {"reason", "declined"}}));
    {
        auto guard = manager->inner()->lock();
        EXPECT_FALSE(manager->inner()->state().incoming.contains("r-1"));
    }
    auto gone =
        call("connect_answer", {{"sessionId", "r-1"},
                                {"accept", true},
                                {"permissions", {{"control", false}, {"clipboard", false}}}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value["code"], "connect.no_session");
    EXPECT_TRUE(drain(*link).empty());
    // The permissions object is required.
    ring("r-2");
    auto malformed = call("connect_answer", {{"sessionId", "r-2"}, {"accept", true}});
    EXPECT_FALSE(malformed.ok);
    EXPECT_TRUE(drain(*link).empty());
}

TEST_F(SessionCommands, StartingACall) {
    struct Case {
        const char* name;
        const char* mode;
        std::vector<std::string> codecs;
        bool signed_in;
        const char* code;  // none: the service answers with a session id
        const char* message;
        std::vector<std::string> sent_codecs;
    };
    const Case cases[] = {
        {"mode in another case",
         "Control",
         {"jpeg"},
         true,
         "connect.invalid",
         "mode must be control or view",
         {}},
        {"only unknown codecs",
         "view",
         {"vp9", "av1"},
         true,
         "connect.invalid",
         "no supported video codec",
         {}},
        {"signed out",
         "control",
         {"jpeg"},
         false,
         "connect.signed_out",
         "Sign in to Kelvantrim to use Connect.",
         {}},
        {"answered", "control", {"vp9", "jpeg", "jpeg"}, true, nullptr, nullptr, {"jpeg", "jpeg"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token = c.signed_in ? std::optional<std::string>("token-a") : std::nullopt;
        auto link = online();
        const std::string suffix = std::to_string(++n);
        std::thread service;
        if (!c.code) {
            // The service rings the device: the reply slot gets the session id.
            service = std::thread([&] {
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < until) {
                    {
                        auto guard = manager->inner()->lock();
                        auto& outgoing = manager->inner()->state().outgoing;
                        if (!outgoing.empty()) {
                            outgoing.begin()->second.reply->push(
                                OutgoingReply{std::string("sess-42"), std::nullopt});
                            return;
                        }
                    }
                    std::this_thread::sleep_for(5ms);
                }
            });
        }
        auto reply = call("connect_start", {{"user", "  ana  "},
                                            {"deviceId", "d-7"},
                                            {"mode", c.mode},
                                            {"codecs", c.codecs},
                                            {"events", "ev-" + suffix},
                                            {"frames", "fr-" + suffix}});
        if (service.joinable()) service.join();
        auto sent = drain(*link);
        if (c.code) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value["code"], c.code);
            EXPECT_EQ(reply.value["message"], c.message);
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_TRUE(reply.ok) << reply.value.dump();
            EXPECT_EQ(reply.value["session_id"], "sess-42");
            ASSERT_EQ(sent.size(), 1u);
            auto call_message = nlohmann::json::parse(sent[0]);
            EXPECT_EQ(call_message["type"], "connect");
            EXPECT_EQ(call_message["target_user"], "ana");
            EXPECT_EQ(call_message["target_device_id"], "d-7");
            EXPECT_EQ(call_message["codecs"], nlohmann::json(c.sent_codecs));
            EXPECT_EQ(call_message["viewer_commit"].get<std::string>().size(), 43u);
        }
        auto guard = manager->inner()->lock();
        EXPECT_TRUE(manager->inner()->state().outgoing.empty());
    }
    // Every outcome is audited, the refusals too (repeats within seconds share one entry).
    std::int64_t audited = 0;
    bool succeeded = false;
    for (const auto& r : outgoing_rows()) {
        audited += r.count;
        if (r.outcome == "ok") succeeded = r.detail == std::optional<std::string>("control");
    }
    EXPECT_EQ(audited, 4);
    EXPECT_TRUE(succeeded);
}

// A call proves its account over its own commitment when this device holds the account key;
// without the key it carries no proof at all, as an older release's call.
TEST_F(SessionCommands, ACallProvesItsAccountOnlyWithTheAccountKey) {
    vault_crypto::Key32 secret;
    std::fill(secret.begin(), secret.end(), std::uint8_t{0x41});
    for (const bool holds : {true, false}) {
        SCOPED_TRACE(holds);
        AccountSource with = source();
        with.own_account_key =
            [&, holds](const dispatch::AppHandle&) -> std::optional<vault_crypto::Key32> {
            if (!holds) return std::nullopt;
            return vault_crypto::channel::own_account_key(secret);
        };
        auto caller = std::make_shared<ConnectManager>(with, Attention{}, Timings{});
        caller->inner()->set_handle(dispatch::AppHandle{registry.get()});
        auto link = std::make_shared<Queue<std::string>>();
        {
            auto guard = caller->inner()->lock();
            caller->inner()->state().signal_out = link;
        }
        caller->inner()->online.set(true);
        StartRequest request{"ana", "d-1", "control", {"jpeg"}, nullptr, nullptr};
        ASSERT_FALSE(start_call(*caller, request, StartLimits{.online = 1s, .reply = 50ms}));
        auto sent = drain(*link);
        ASSERT_EQ(sent.size(), 1u);
        const auto message = nlohmann::json::parse(sent[0]);
        if (holds) {
            const auto commit =
                signaling::key_from_b64(message.at("viewer_commit").get<std::string>());
            ASSERT_TRUE(commit);
            const auto key = vault_crypto::channel::own_account_key(secret);
            EXPECT_EQ(message.at("account_proof"),
                      signaling::key_b64(vault_crypto::channel::own_account_proof(key, *commit)));
        } else {
            EXPECT_FALSE(message.contains("account_proof")) << message.dump();
        }
        caller->inner()->stop_lock_watcher();
    }
}

TEST_F(SessionCommands, AServiceThatNeverAnswersLeavesNoRequestBehind) {
    auto link = online();
    StartRequest request{"ana", "d-1", "view", {"jpeg"}, nullptr, nullptr};
    auto started = start_call(*manager, request, StartLimits{.online = 1s, .reply = 300ms});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "The Connect service did not answer.");
    EXPECT_EQ(drain(*link).size(), 1u);
    auto guard = manager->inner()->lock();
    EXPECT_TRUE(manager->inner()->state().outgoing.empty());
}

}  // namespace
}  // namespace klv::remote_connect

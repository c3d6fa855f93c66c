// The Connect directory through the dispatcher against the fake account service on loopback
// HTTPS: what is sent, what the checks refuse before any request, and how replies read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/page_events.hpp"
#include "remote_desktop/connect/api.hpp"
#include "remote_desktop/connect/commands/commands.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "support/fake_account_service.hpp"

namespace klv::remote_connect {
namespace {

using test::make_call;
using test::Sent;

struct Reply {
    bool ok = false;
    nlohmann::json value;
    std::string text;
};

class Directory : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        state = test::open_app_state(dir);
        ASSERT_TRUE(state);
        test::set_locked(*state, false);
        registry.manage(state);
        AccountSource source = AccountSource::from_account_client();
        source.connect_access_token = [this]() -> Result<std::optional<std::string>> {
            return token;
        };
        manager = std::make_shared<ConnectManager>(source);
        registry.manage(manager);
        manager->inner()->set_handle(dispatch::AppHandle{&registry});
        dispatch::CommandTable table;
        commands::remote_connect::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }

    Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait();
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Reply{outcome->ok, nlohmann::json::parse(outcome->json), outcome->json};
    }

    test::FakeAccountService fake;
    std::unique_ptr<test::FakeAccountService::Use> use = fake.use();
    std::optional<std::string> token = "tok-a";
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    std::shared_ptr<ConnectManager> manager;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
};

TEST_F(Directory, LookupSendsTheTrimmedTextFormEncodedWithTheBearer) {
    fake.script(
        "GET", "/v1/connect/lookup",
        {.body =
             R"({"user":{"handle":"ops.anna","display_name":null},"devices":[)"
             R"({"device_id":"d2","device_name":"desk","platform":"linux","is_self":false},)"
             R"({"device_id":"d1","device_name":"laptop","platform":"linux","is_self":true}]})"});
    auto found = call("connect_lookup", {{"user", "  Ops Anna "}});
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_EQ(found.text,
              R"({"user":{"handle":"ops.anna","display_name":null},"devices":[)"
              R"({"device_id":"d2","device_name":"desk","platform":"linux","is_self":false},)"
              R"({"device_id":"d1","device_name":"laptop","platform":"linux","is_self":true}]})");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/connect/lookup?user=Ops+Anna");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-a");
    EXPECT_TRUE(manager->inner()->state().viewer_touched);
}

TEST_F(Directory, ChecksRefuseBeforeAnyRequest) {
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string code;
    };
    const std::string h33(33, 'a');
    std::vector<Case> cases = {
        {"connect_lookup", {{"user", ""}}, "connect.not_found"},
        {"connect_lookup", {{"user", "   "}}, "connect.not_found"},
        {"connect_lookup", {{"user", "an\tna"}}, "connect.not_found"},
        {"connect_lookup", {{"user", std::string(255, 'x')}}, "connect.not_found"},
        {"connect_set_profile", {{"handle", "an"}}, "connect.invalid_handle"},
        {"connect_set_profile", {{"handle", "-anna"}}, "connect.invalid_handle"},
        {"connect_set_profile", {{"handle", "anna_"}}, "connect.invalid_handle"},
        {"connect_set_profile", {{"handle", "an na"}}, "connect.invalid_handle"},
        {"connect_set_profile", {{"handle", h33}}, "connect.invalid_handle"},
        {"connect_set_profile", {{"handle", "j\u00f6rg"}}, "connect.invalid_handle"},
        {"connect_set_profile",
         {{"handle", "anna"}, {"displayName", std::string(65, 'n')}},
         "connect.invalid"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.args.dump();
        EXPECT_EQ(reply.value["code"], c.code) << c.args.dump();
    }
    EXPECT_EQ(fake.request_count(), 0u);
    // The lookup marks viewer activity before it checks its text.
    EXPECT_TRUE(manager->inner()->state().viewer_touched);
}

TEST_F(Directory, ProfileSaveNormalisesAndUpdatesTheWelcome) {
    fake.script("PUT", "/v1/connect/profile",
                {.body = R"({"handle":"ops.anna","display_name":"<b>Anna</b>"})"});
    fake.script("PUT", "/v1/connect/profile", {.body = R"({})"});
    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().welcome = Welcome{.device_id = "d1"};
    }
    std::vector<std::string> statuses;
    dispatch::page_events::ScopedSink sink(
        [&](std::string_view name, std::string payload, std::optional<std::string_view>) -> Status {
            if (name == "connect://status") statuses.push_back(std::move(payload));
            return {};
        });
    const std::string name64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "\u00e9";
        return s;
    }();
    auto saved = call("connect_set_profile",
                      {{"handle", " Ops.Anna "}, {"displayName", "  " + name64 + " "}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, R"({"handle":"ops.anna","display_name":"<b>Anna</b>"})");
    auto sent = nlohmann::json::parse(fake.requests().at(0).body);
    EXPECT_EQ(sent, nlohmann::json({{"display_name", name64}, {"handle", "ops.anna"}}));
    EXPECT_EQ(fake.requests().at(0).body.find("\"display_name\""), 1u);
    EXPECT_EQ(manager->inner()->state().welcome->handle, "ops.anna");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find(R"("handle":"ops.anna")"), std::string::npos);

    {
        auto guard = manager->inner()->lock();
        manager->inner()->state().welcome.reset();
    }
    auto blank = call("connect_set_profile", {{"handle", "anna"}, {"displayName", "   "}});
    ASSERT_TRUE(blank.ok) << blank.text;
    EXPECT_EQ(blank.text, R"({"handle":null,"display_name":null})");
    EXPECT_EQ(nlohmann::json::parse(fake.requests().at(1).body)["display_name"], nullptr);
    EXPECT_EQ(statuses.size(), 2u);  // emitted without a welcome too
}

TEST_F(Directory, RepliesAndErrorsAsTheServiceGivesThem) {
    struct Case {
        test::ScriptedReply reply;
        std::string code;
        std::string message;  // empty: not compared
    };
    std::vector<Case> cases = {
        {{.body = R"({"user":{}})"},
         "connect.invalid",
         "The Connect service sent an invalid answer."},
        {{.body = R"({"user":{},"devices":[{"device_id":"d","device_name":"n","platform":"p"}]})"},
         "connect.invalid",
         ""},
        {{.body = R"({"user":{},"devices":[]} x)"}, "connect.invalid", ""},
        {{.body = R"({"user":{},"user":{},"devices":[]})"}, "connect.invalid", ""},
        {{.body = R"([{},[]])"}, "connect.invalid", ""},
        {{.status = 401, .body = R"({"error":{"code":"expired","message":"Token expired."}})"},
         "connect.signed_out",
         "Token expired."},
        {{.status = 429, .body = R"({"error":{"code":"rate_limited","message":"Slow down."}})"},
         "connect.rate_limited",
         "Slow down."},
        {{.status = 404, .body = R"({"error":{"code":"not_found","message":"No such user."}})"},
         "connect.not_found",
         "No such user."},
        {{.status = 409, .body = R"({"error":{"code":"BUSY","message":"x"}})"},
         "connect.invalid",
         "x"},
        {{.status = 503, .body = ""}, "connect.invalid", "commercial service returned HTTP 503"},
        {{.body = std::string(131'073, ' ')}, "connect.offline", ""},
    };
    for (const auto& c : cases) {
        fake.script("GET", "/v1/connect/lookup", c.reply);
        auto reply = call("connect_lookup", {{"user", "anna"}});
        EXPECT_FALSE(reply.ok) << c.reply.body.substr(0, 80);
        EXPECT_EQ(reply.value["code"], c.code) << c.reply.body.substr(0, 80);
        if (!c.message.empty()) {
            EXPECT_EQ(reply.value["message"], c.message) << c.reply.body.substr(0, 80);
        }
        EXPECT_EQ(reply.value["retryable"].get<bool>(),
                  c.code == "connect.rate_limited" || c.code == "connect.offline");
    }
    fake.script("GET", "/v1/connect/profile", {.body = R"({"handle":null})"});
    auto profile = call("connect_get_profile");
    ASSERT_TRUE(profile.ok) << profile.text;
    EXPECT_EQ(profile.text, R"({"handle":null,"display_name":null})");
}

TEST_F(Directory, WithoutATokenOrServiceNothingIsSent) {
    token = std::nullopt;
    auto out = call("connect_get_profile");
    EXPECT_EQ(out.value["code"], "connect.signed_out");
    EXPECT_EQ(out.value["message"], "Sign in to Kelvantrim to use Connect.");
    EXPECT_FALSE(manager->inner()->state().viewer_touched);
    use.reset();
    token = "tok-a";
    auto none = call("connect_get_profile");
    EXPECT_EQ(none.value["code"], "connect.unavailable");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Directory, RefusedWhileLocked) {
    test::set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"connect_lookup", {{"user", "anna"}}},
             {"connect_set_profile", {{"handle", "anna"}}},
             {"connect_get_profile", nlohmann::json::object()}}) {
        auto reply = call(name, args);
        EXPECT_EQ(reply.value["code"], "app.locked") << name;
    }
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_FALSE(manager->inner()->state().viewer_touched);
}

}  // namespace
}  // namespace klv::remote_connect

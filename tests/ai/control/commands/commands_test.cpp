// The AI Control commands through the real dispatcher and lock gate, over a real AppState with
// its audit log, a private data folder and the in-memory keyring; the endpoint on real sockets.
#include <gtest/gtest.h>

#include "account/sign_in.hpp"
#include "ai/control/ai_world.hpp"
#include "ai/control/commands/commands.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/command_world.hpp"
#include "store/keyring/keyring.hpp"
#include "support/audit_trail.hpp"

namespace klv::test::ai {
namespace {

using nlohmann::json;

class Commands : public DispatchTest {
  protected:
    void SetUp() override {
        ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{});
        open_state();
        audit_into(state);
        control = ai_control::AiControl::create({.data_folder = data.path(),
                                                 .notifier = events.notifier(),
                                                 .clock = &stepping,
                                                 .runtime = &runtime});
        registry.manage(control);
        commands::ai_control::install(control);
        dispatch::CommandTable table;
        commands::ai_control::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override {
        commands::app_lock::reactions::clear();
        control.reset();
        ai_control::testing::set_fallback_ports(std::nullopt);
    }
    std::string token() {
        auto items = keyring->items();
        return items.contains("ai-control::token") ? items.at("ai-control::token") : "";
    }
    std::vector<std::string> configure_details() {
        std::vector<std::string> out;
        for (const auto& row : audit_rows(*state))
            if (row.action == "ai_control.configure") out.push_back(row.detail.value_or(""));
        return out;
    }

    TempDir data;
    vault::platform::ScopedMemoryKeyring keyring;
    clock::testing::ManualClock stepping;  // nothing here waits out a limit
    Events events;
    std::shared_ptr<ai_control::AiControl> control;
};

TEST_F(Commands, SwitchingOnAndOffFollowsTheTable) {
    const std::uint16_t p = free_port();
    auto on = call("ai_control_configure", {{"enabled", true}, {"port", p}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(on.value["running"], true);
    EXPECT_EQ(on.value["url"], "http://127.0.0.1:" + std::to_string(p) + "/mcp");
    // Every key of the status, in its order, nulls written.
    EXPECT_EQ(on.text.find("{\"enabled\":true,\"running\":true,\"port\":"), 0u) << on.text;
    EXPECT_NE(on.text.find("\"error\":null,\"claude_code\":null,\"moved_from_port\":null}"),
              std::string::npos)
        << on.text;
    const std::string first = token();
    EXPECT_EQ(first.size(), 43u);

    auto again = call("ai_control_configure", {{"enabled", true}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(token(), first) << "the token is kept";
    EXPECT_EQ(control->listening_port(), p);

    auto bad = call("ai_control_configure", {{"enabled", false}, {"port", 80}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.field(), "port");
    EXPECT_EQ(bad.message(), "the AI Control port must be between 1024 and 65535");
    EXPECT_EQ(control->listening_port(), p) << "nothing was stopped";

    auto too_big = call("ai_control_configure", {{"enabled", true}, {"port", 70000}});
    EXPECT_FALSE(too_big.ok) << "refused by the argument decoding";

    auto off = call("ai_control_configure", {{"enabled", false}, {"port", 50000}});
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_EQ(off.value["running"], false);
    EXPECT_EQ(off.value["port"], 50000);
    EXPECT_FALSE(answers(p));
    auto status = call("ai_control_status");
    EXPECT_EQ(status.value, off.value);

    // Repeats within ten seconds share one audit row: the first detail stands for them.
    const auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().detail, "enabled \u00b7 port " + std::to_string(p));
}

struct DetailCase {
    const char* name;
    std::vector<json> calls;  // {"command", args}
    std::string detail;
};

class AuditDetail : public Commands, public ::testing::WithParamInterface<DetailCase> {};

// A port of 0 in a case stands for a free port of this run, and "{port}" in its detail for that
// port: switching on at the default port would wait for it whenever another process holds it.
TEST_P(AuditDetail, IsWrittenForTheChange) {
    const std::string port = std::to_string(free_port());
    for (auto c : GetParam().calls) {
        if (c[1].value("port", -1) == 0) c[1]["port"] = std::stoi(port);
        (void)call(c[0].get<std::string>(), c[1]);
    }
    std::string detail = GetParam().detail;
    if (auto at = detail.find("{port}"); at != std::string::npos) detail.replace(at, 6, port);
    auto details = configure_details();
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details.front(), detail);
}

INSTANTIATE_TEST_SUITE_P(
    Each, AuditDetail,
    ::testing::Values(
        DetailCase{"enabled",
                   {json{"ai_control_configure", {{"enabled", true}, {"port", 0}}}},
                   "enabled \u00b7 port {port}"},
        DetailCase{"disabled",
                   {json{"ai_control_configure", {{"enabled", false}, {"port", 50000}}}},
                   "disabled"},
        DetailCase{
            "token", {json{"ai_control_regenerate_token", json::object()}}, "token regenerated"},
        DetailCase{"permissions",
                   {json{"ai_control_permissions_set",
                         {{"permissions", {{"read", "allow"}, {"read_operator_sessions", true}}}}}},
                   "permissions \u00b7 read=allow input=ask open=ask run=ask files=allow "
                   "close=allow production_always_ask=true read_operator_sessions=true"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, PermissionsAreStoredSealedAndReadBack) {
    auto set = call("ai_control_permissions_set", {{"permissions", {{"read", "allow"}}}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text,
              R"({"read":"allow","input":"ask","open":"ask","run":"ask","files":"allow",)"
              R"("close":"allow","production_always_ask":true,"read_operator_sessions":false})");
    auto array =
        call("ai_control_permissions_set",
             {{"permissions", {"deny", "allow", "ask", "ask", "deny", "ask", false, true}}});
    ASSERT_TRUE(array.ok) << array.text;
    EXPECT_EQ(array.value["read"], "deny");
    EXPECT_EQ(array.value["read_operator_sessions"], true);

    const auto before = configure_details().size();
    auto refused = call("ai_control_permissions_set", {{"permissions", {{"read", "always"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(configure_details().size(), before) << "nothing audited";

    auto got = call("ai_control_permissions_get");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value["permissions"]["read"], "deny");
    EXPECT_TRUE(got.value["keyring_error"].is_null());
    // A new AiControl over the same folder reads them sealed.
    auto again = ai_control::AiControl::create({.data_folder = data.path(), .runtime = &runtime});
    ASSERT_TRUE(again->trusted_key());
    EXPECT_EQ(again->permissions().read, ai_control::Mode::deny);
}

TEST_F(Commands, AKeyringThatNeverAnswersIsWaitedForThirtySecondsAtMost) {
    const std::uint16_t p = free_port();
    keyring->hold_reads(true);
    // No token yet: switching on fails at the limit, before anything changes.
    std::optional<Answer> refused;
    std::thread first([&] {
        refused = call("ai_control_configure", {{"enabled", true}, {"port", p}});
    });
    ASSERT_TRUE(stepping.await_waiters(1));
    stepping.advance(std::chrono::seconds(30));
    first.join();
    ASSERT_TRUE(refused && !refused->ok);
    EXPECT_EQ(
        refused->message(),
        "The OS keyring did not respond within 30 seconds; it may be waiting to be unlocked.");
    EXPECT_FALSE(control->status().enabled);
    EXPECT_FALSE(std::filesystem::exists(data / "ai-control.json"));
    // The page's permission view waits as long, then asks for everything.
    std::optional<Answer> got;
    std::thread second([&] { got = call("ai_control_permissions_get"); });
    ASSERT_TRUE(stepping.await_waiters(1));
    stepping.advance(std::chrono::seconds(30));
    second.join();
    ASSERT_TRUE(got && got->ok);
    EXPECT_EQ(got->value["permissions"]["files"], "ask");
    EXPECT_EQ(
        got->value["keyring_error"],
        "The OS keyring did not respond within 30 seconds; it may be waiting to be unlocked.");
    // With the token cached only the seal key waits: AI Control comes on all the same.
    control->set_token(std::string(43, 't'));
    std::optional<Answer> on;
    std::thread third([&] { on = call("ai_control_configure", {{"enabled", true}, {"port", p}}); });
    ASSERT_TRUE(stepping.await_waiters(1));
    stepping.advance(std::chrono::seconds(30));
    third.join();
    ASSERT_TRUE(on && on->ok) << (on ? on->text : "");
    EXPECT_EQ(on->value["running"], true);
    keyring->hold_reads(false);
}

TEST_F(Commands, PermissionsReadWithoutTheKeyringAskForEverything) {
    keyring->fail_with("the keyring is locked");
    auto got = call("ai_control_permissions_get");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.value["permissions"],
              json::parse(records::write(ai_control::Permissions::ask_everything())));
    EXPECT_FALSE(got.value["keyring_error"].get<std::string>().empty());
}

TEST_F(Commands, RegeneratingRefusesTheOldTokenOnAnOpenConnection) {
    auto off = call("ai_control_regenerate_token");
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_EQ(off.value["running"], false) << "regenerating while off starts nothing";
    const std::string made_while_off = token();
    ASSERT_EQ(made_while_off.size(), 43u);

    const std::uint16_t p = free_port();
    ASSERT_TRUE(call("ai_control_configure", {{"enabled", true}, {"port", p}}).ok);
    EXPECT_EQ(token(), made_while_off);
    const int conn = connect_to(p);
    send_all(conn, get("/mcp", {"Authorization: Bearer " + made_while_off}));
    ASSERT_EQ(read_reply(conn)->status, 503);
    ASSERT_TRUE(call("ai_control_regenerate_token").ok);
    const std::string fresh = token();
    EXPECT_NE(fresh, made_while_off);
    send_all(conn, get("/mcp", {"Authorization: Bearer " + made_while_off}));
    EXPECT_EQ(read_reply(conn)->status, 401);
    send_all(conn, get("/mcp", {"Authorization: Bearer " + fresh}));
    EXPECT_EQ(read_reply(conn)->status, 503);
    ::close(conn);
}

TEST_F(Commands, WhileLockedEveryCommandIsRefusedWithoutAudit) {
    set_locked(*state, true);
    const auto before = configure_details().size();
    // A tab answer that comes while locked reaches no waiting call.
    const auto waiting = control->expect_tab("req");
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"ai_control_configure", {{"enabled", true}}},
             {"ai_control_status", json::object()},
             {"ai_control_regenerate_token", json::object()},
             {"ai_control_permissions_set", {{"permissions", json::object()}}},
             {"ai_control_permissions_get", json::object()},
             {"ai_control_monitor", json::object()},
             {"ai_control_connection_command", json::object()},
             {"ai_control_headers_file", json::object()},
             {"ai_control_open_result", {{"requestId", "req"}, {"tabId", "T1"}}}}) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.code(), "app.locked") << name;
        // Behind the gate and in the handler's own check.
        EXPECT_EQ(call(name, args, true).code(), "app.locked") << name;
    }
    EXPECT_EQ(configure_details().size(), before);
    EXPECT_FALSE(keyring->items().contains("ai-control::token"));
    EXPECT_FALSE(waiting->answer);
}

TEST_F(Commands, MonitorRightAfterStartUp) {
    auto m = call("ai_control_monitor");
    ASSERT_TRUE(m.ok) << m.text;
    EXPECT_EQ(m.text, R"({"running":false,"client":null,"pending_approvals":0,"full_access":false,)"
                      R"("refused":null,"sessions":[],"activity":[]})");
}

TEST_F(Commands, TheResetSwitchesOffForgetsTheSecretsAndDropsThePermissions) {
    commands::ai_control::register_reactions();
    const std::uint16_t p = free_port();
    ASSERT_TRUE(call("ai_control_configure", {{"enabled", true}, {"port", p}}).ok);
    ASSERT_TRUE(call("ai_control_permissions_set", {{"permissions", {{"read", "allow"}}}}).ok);
    const std::string old = token();
    // What the reset's wipe does to the keyring, then its reactions.
    ASSERT_TRUE(vault::platform::delete_secret("ai-control::token"));
    ASSERT_TRUE(vault::platform::delete_secret("ai-control::permissions-key"));
    commands::app_lock::reactions::run_reset();
    EXPECT_FALSE(answers(p));
    EXPECT_EQ(control->status().enabled, false);
    auto file = json::parse(read_file(data / "ai-control.json"));
    EXPECT_FALSE(file.contains("permissions"));
    EXPECT_FALSE(file.contains("permissions_mac"));
    EXPECT_EQ(file["port"], p);

    ASSERT_TRUE(call("ai_control_configure", {{"enabled", true}}).ok);
    const std::string fresh = token();
    EXPECT_EQ(fresh.size(), 43u);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(http_exchange(p, get("/mcp", {"Authorization: Bearer " + old}))->status, 401);
    EXPECT_EQ(http_exchange(p, get("/mcp", {"Authorization: Bearer " + fresh}))->status, 503);
    EXPECT_EQ(control->permissions(), ai_control::Permissions::ask_everything());
}

TEST_F(Commands, LockAndSignOutEndFullAccessAndSignOutDeclinesWaitingApprovals) {
    commands::ai_control::register_reactions();
    ASSERT_TRUE(control->set_full_access(true, std::nullopt));
    commands::app_lock::reactions::run_engaged();
    EXPECT_FALSE(control->approvals().full_access());
    EXPECT_EQ(events.of("ai-control://full-access"), (std::vector<std::string>{"true", "false"}));
    commands::app_lock::reactions::run_engaged();
    EXPECT_EQ(events.of("ai-control://full-access").size(), 2u) << "nothing more to end";

    std::optional<ai_control::approval::Decision> decision;
    std::thread asking(
        [&] { decision = control->approvals().ask(control->approval_hooks(), {.title = "t"}); });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    commands::license::reactions::run_ending();
    asking.join();
    EXPECT_EQ(decision, ai_control::approval::Decision::declined);
    std::vector<std::string> ended;
    for (const auto& row : audit_rows(*state))
        if (row.detail && row.detail->starts_with("full access ended"))
            ended.push_back(*row.detail);
    EXPECT_EQ(ended, std::vector<std::string>{"full access ended \u00b7 workspace locked"});
}

}  // namespace
}  // namespace klv::test::ai

namespace klv::test::ai {
namespace {

class Approving : public Commands {
  protected:
    // An approval request waiting in its own thread, as a tool call's would.
    std::thread waiting(std::optional<ai_control::approval::Decision>& decision) {
        const auto before = control->approvals().count();
        std::thread t([this, &decision] {
            decision = control->approvals().ask(
                control->approval_hooks(),
                {.title = "List your saved servers", .detail = "list_servers"});
        });
        EXPECT_TRUE(eventually([&] { return control->approvals().count() > before; }));
        return t;
    }
    std::string pending_id() { return control->approvals().pending().back().id; }
};

TEST_F(Approving, AnAnswerCountsOnceAndALateOneIsFalse) {
    std::optional<ai_control::approval::Decision> d;
    auto t = waiting(d);
    const auto list = call("ai_control_pending_approvals");
    ASSERT_TRUE(list.ok) << list.text;
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0].at("title"), "List your saved servers");
    const std::string id = pending_id();
    EXPECT_EQ(call("ai_control_approval_respond", {{"requestId", id}, {"approved", true}}).text,
              "true");
    t.join();
    EXPECT_EQ(d, ai_control::approval::Decision::approved);
    EXPECT_EQ(call("ai_control_approval_respond", {{"requestId", id}, {"approved", false}}).text,
              "false");
    EXPECT_EQ(call("ai_control_approval_respond", {{"requestId", "nope"}, {"approved", true}}).text,
              "false");
}

TEST_F(Approving, FullAccessIsGrantedOnceRevokedOnceAndRefusedWhileOff) {
    auto refused = call("ai_control_full_access", {{"enabled", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.field(), "enabled");
    EXPECT_EQ(call("ai_control_full_access", {{"enabled", false}}).text, "false");
    EXPECT_TRUE(configure_details().empty());

    ASSERT_TRUE(call("ai_control_configure", {{"enabled", true}, {"port", free_port()}}).ok);
    std::optional<ai_control::approval::Decision> d;
    auto t = waiting(d);
    EXPECT_EQ(call("ai_control_full_access", {{"enabled", true}, {"requestId", pending_id()}}).text,
              "true");
    t.join();
    EXPECT_EQ(d, ai_control::approval::Decision::approved);
    EXPECT_EQ(events.of("ai-control://full-access").size(), 1u);
    // Already on: still true, nothing more audited.
    EXPECT_EQ(call("ai_control_full_access", {{"enabled", true}}).text, "true");

    // The revoke works while locked; the other three are refused.
    set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"ai_control_pending_approvals", json::object()},
             {"ai_control_approval_respond", {{"requestId", "x"}, {"approved", true}}},
             {"ai_control_full_access", {{"enabled", false}}}}) {
        EXPECT_EQ(call(name, args).code(), "app.locked") << name;
    }
    EXPECT_TRUE(control->approvals().full_access());
    auto revoked = call("ai_control_revoke_full_access", json::object(), true);
    EXPECT_TRUE(revoked.ok) << revoked.text;
    EXPECT_EQ(revoked.text, "false");
    EXPECT_FALSE(control->approvals().full_access());
    set_locked(*state, false);

    // A second revoke finds nothing to end: one event for the one change.
    EXPECT_EQ(call("ai_control_revoke_full_access").text, "false");
    EXPECT_EQ(events.of("ai-control://full-access").size(), 2u);
    // The switch, the grant and the revoke are audited once each, each in a row of its own: a
    // change of access never folds into the one before it.
    std::vector<AuditRow> configured, approvals;
    for (const auto& row : audit_rows(*state)) {
        if (row.action == "ai_control.configure") configured.push_back(row);
        if (row.action == "ai_control.approval") approvals.push_back(row);
    }
    ASSERT_EQ(configured.size(), 3u) << ::testing::PrintToString(configured);
    EXPECT_TRUE(configured[0].detail->starts_with("enabled")) << configured[0];
    for (const auto& row : configured)
        EXPECT_EQ(row.count, 1) << row;
    EXPECT_NE(configured[1].detail, configured[2].detail) << "full access granted, revoked";
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].outcome, "ok");
    EXPECT_TRUE(approvals[0].detail->ends_with(" \u00b7 full access")) << approvals[0];
}

}  // namespace
}  // namespace klv::test::ai

// Switching AI Control on and off on real loopback sockets, with real socat processes holding
// the ports it wants, injected fall-back ports and clocks that no test waits out.
#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "ai/control/claude_code.hpp"
#include "ai_world.hpp"
#include "support/scoped_log.hpp"

namespace klv::test::ai {
namespace {

using ai_control::AiConfig;
namespace config = ai_control::config;

class Lifecycle : public ControlTest {
  protected:
    // No task of the runtime's waiting lane is running (a retry task has ended).
    bool lane_idle() const {
        return runtime.idle_waiting_thread_count() == runtime.waiting_thread_count();
    }
    std::uint16_t stored_port() {
        return static_cast<std::uint16_t>(
            nlohmann::json::parse(read_file(dir / "ai-control.json"))["port"].get<int>());
    }
    clock::testing::SteppingClock stepping;
};

TEST_F(Lifecycle, BusyPortMovesToAFallBackAndASecondMoveKeepsTheFirstPort) {
    ScopedLog log;
    HeldPort busy(free_port());
    const std::uint16_t fallback = free_port();
    ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{busy.port(), fallback});
    make(&stepping);
    ASSERT_TRUE(control->configure(true, busy.port()));
    auto s = control->status();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.port, fallback);
    EXPECT_EQ(s.url, "http://127.0.0.1:" + std::to_string(fallback) + "/mcp");
    EXPECT_EQ(s.moved_from_port, busy.port());
    EXPECT_FALSE(s.error);
    EXPECT_EQ(stored_port(), fallback);
    EXPECT_EQ(log.count("AI Control: port " + std::to_string(busy.port()) +
                        " is unavailable, listening on " + std::to_string(fallback) + " instead"),
              1u);

    // The fall-back port is taken in turn while nothing listens: the next start moves again,
    // and the port first configured stays the one the status names.
    control->stop();
    HeldPort second(fallback);
    ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{0});
    ASSERT_TRUE(control->configure(true, std::nullopt));
    s = control->status();
    EXPECT_TRUE(s.running);
    EXPECT_NE(s.port, fallback);
    EXPECT_NE(s.port, busy.port());
    EXPECT_EQ(s.moved_from_port, busy.port());
    EXPECT_EQ(stored_port(), s.port) << "port 0 binds a port of the system's choice, kept";
    EXPECT_TRUE(answers(s.port));
}

TEST_F(Lifecycle, WaitsForABusyPortAndListensOnceItFrees) {
    auto busy = std::make_unique<HeldPort>(free_port());
    const std::uint16_t p = busy->port();
    make(&stepping);
    ASSERT_TRUE(control->configure(true, p));
    auto s = control->status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.error, "Port " + std::to_string(p) +
                           " is used by another program (or another Kelvantrim window). "
                           "Retrying\u2026");
    EXPECT_EQ(stored_port(), p);
    // AI Control's retry may take the port as soon as socat lets it go.
    busy->release(false);
    ASSERT_TRUE(eventually([&] { return control->listening_port() == p; }));
    EXPECT_TRUE(eventually([&] {
        auto all = events.of("ai-control://status");
        return !all.empty() && nlohmann::json::parse(all.back())["running"] == true;
    }));
    EXPECT_FALSE(control->status().error);
}

TEST_F(Lifecycle, ARetryThatWakesAfterSwitchingOffBindsNothing) {
    auto busy = std::make_unique<HeldPort>(free_port());
    const std::uint16_t p = busy->port();
    make(&stepping);
    ASSERT_TRUE(control->configure(true, p));
    ASSERT_FALSE(control->status().running);
    ASSERT_TRUE(control->configure(false, std::nullopt));
    busy.reset();
    ASSERT_TRUE(eventually([&] { return lane_idle(); }));
    EXPECT_FALSE(answers(p));
    EXPECT_FALSE(control->status().running);
}

// On the system clock: the stepping clock would give the keyring read of switching on only its
// real moment before jumping past the read's limit, and a busy machine then fails the switch.
// A retry or a fall-back, were there one, shows all the same: a waiting task that never ends, or
// a server running on the fall-back's port.
TEST_F(Lifecycle, OtherBindFailuresAreRecordedWithoutRetryOrFallBack) {
    const std::uint16_t p = free_port();
    ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{0});
    ai_control::testing::fail_binds_with(EACCES, p);
    make();
    ASSERT_TRUE(control->configure(true, p));
    auto s = control->status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.port, p);
    EXPECT_EQ(s.error,
              "could not listen on 127.0.0.1:" + std::to_string(p) + ": " + std::strerror(EACCES));
    // The keyring read's task may still be on its way back to the idle threads.
    EXPECT_TRUE(eventually([&] { return lane_idle(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(control->status().running);
}

TEST_F(Lifecycle, SwitchingOnAgainKeepsTheEndpointAndAnotherPortMovesIt) {
    make(&stepping);
    const std::uint16_t p = free_port();
    ASSERT_TRUE(control->configure(true, p));
    const int kept = connect_to(p);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(control->configure(true, std::nullopt));
    ASSERT_TRUE(control->configure(true, p));
    send_all(kept, get("/mcp", {bearer()}));
    auto r = read_reply(kept);
    ASSERT_TRUE(r) << "the first endpoint still serves its connection";
    EXPECT_EQ(r->status, 503);
    ::close(kept);

    const std::uint16_t q = free_port();
    ASSERT_TRUE(control->configure(true, q));
    EXPECT_EQ(control->listening_port(), q);
    EXPECT_TRUE(eventually([&] { return !answers(p); }));
    EXPECT_EQ(events.of("ai-control://status").size(), 4u);
}

TEST_F(Lifecycle, SwitchingOffEndsEverythingAndAnnouncesIt) {
    clock::testing::ManualClock manual;  // the waiting approval must not lapse
    make(&manual);
    const std::uint16_t p = free_port();
    ASSERT_TRUE(control->configure(true, p));
    ASSERT_TRUE(http_exchange(p, get("/mcp", {bearer()})));
    write_file(dir / ai_control::claude_code::headers_file_name(p), "{}");
    write_file(dir / "ai-control-claude-headers-x.json", "not ours");
    const auto halt = control->halt_token();
    std::optional<ai_control::approval::Decision> decision;
    std::thread asking([&] {
        decision = control->approvals().ask(control->approval_hooks(),
                                            {.title = "t", .detail = "d", .reasons = {}});
    });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    ASSERT_TRUE(control->set_full_access(true, std::nullopt));
    ASSERT_TRUE(control->configure(false, 50000));
    asking.join();
    EXPECT_EQ(decision, ai_control::approval::Decision::declined);
    EXPECT_TRUE(halt.stop_requested());
    EXPECT_FALSE(control->approvals().full_access());
    EXPECT_FALSE(std::filesystem::exists(dir / ai_control::claude_code::headers_file_name(p)));
    EXPECT_TRUE(std::filesystem::exists(dir / "ai-control-claude-headers-x.json"));
    EXPECT_FALSE(answers(p));
    auto last = nlohmann::json::parse(events.of("ai-control://status").back());
    EXPECT_EQ(last["running"], false);
    EXPECT_EQ(last["enabled"], false);
    EXPECT_EQ(last["port"], 50000);
    EXPECT_TRUE(last["claude_code"].is_null());
    EXPECT_TRUE(last["moved_from_port"].is_null());
    EXPECT_TRUE(last["error"].is_null());
    EXPECT_EQ(last["url"], "http://127.0.0.1:50000/mcp");
    EXPECT_FALSE(control->monitor().client) << "the last-seen time is cleared";
    EXPECT_EQ(config::load(dir.path(), std::nullopt),
              (AiConfig{false, 50000, ai_control::Permissions::ask_everything()}));
}

// A tool call waiting for the operator is an exchange still open: switching off declines it and
// then ends at once, never sitting out the endpoint's grace for busy exchanges (the manual clock
// is never moved, so a wait for that grace would never end).
TEST_F(Lifecycle, SwitchingOffWhileAnApprovalWaitsInACallEndsWithoutTheGrace) {
    clock::testing::ManualClock manual;
    make(&manual);
    struct AskingService final : ai_control::server::McpService {
        std::weak_ptr<ai_control::AiControl> control;
        std::atomic<int> declined{0};
        ai_control::server::Response handle(const ai_control::server::Request&) override {
            return {.status = 404, .headers = {}, .body = "", .streamed = false};
        }
        bool runs_long(const ai_control::server::Request&) const override { return true; }
        ai_control::server::Response handle_long(const ai_control::server::Request&,
                                                 std::stop_token,
                                                 const ai_control::server::Stream&) override {
            const auto owner = control.lock();
            if (!owner) return {.status = 503, .headers = {}, .body = "", .streamed = false};
            const auto d = owner->approvals().ask(owner->approval_hooks(),
                                                  {.title = "t", .detail = "d", .reasons = {}});
            if (d == ai_control::approval::Decision::declined) ++declined;
            return {.status = 200,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = "{}",
                    .streamed = false};
        }
    };
    auto service = std::make_shared<AskingService>();
    service->control = control;
    control->set_mcp_service(service);
    const std::uint16_t p = free_port();
    ASSERT_TRUE(control->configure(true, p));
    std::optional<Reply> reply;
    std::thread agent([&] {
        reply = http_exchange(p, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 2"
                                     "\r\n\r\n{}");
    });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    std::atomic<bool> off{false};
    std::thread switching([&] {
        EXPECT_TRUE(control->configure(false, std::nullopt));
        off = true;
    });
    const bool ended = eventually([&] { return off.load(); });
    if (!ended) manual.advance(std::chrono::seconds(3));  // let the old wait end, then fail
    switching.join();
    agent.join();
    ASSERT_TRUE(ended) << "switching off waited for the grace of a call it had to decline";
    EXPECT_EQ(service->declined, 1);
    EXPECT_FALSE(answers(p));
}

TEST_F(Lifecycle, RegeneratingStartsARegistrationPassOnlyWhileSwitchedOn) {
    make(&stepping);
    std::atomic<int> passes{0};
    control->set_registration([&](std::uint64_t) { ++passes; });
    ASSERT_TRUE(control->regenerate_token());
    const std::string first = token();
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(passes, 0) << "off: nothing to register";
    EXPECT_TRUE(events.of("ai-control://status").empty());

    const std::uint16_t p = free_port();
    ai_control::testing::fail_binds_with(EADDRINUSE, p);
    ASSERT_TRUE(control->configure(true, p));
    ASSERT_TRUE(control->status().error);
    const int after_switch = passes;
    EXPECT_EQ(after_switch, 1);
    ASSERT_TRUE(control->regenerate_token());
    EXPECT_NE(token(), first);
    EXPECT_EQ(passes, after_switch + 1) << "waiting for the port still registers";
    EXPECT_FALSE(control->status().running);
    ASSERT_TRUE(control->configure(false, std::nullopt));  // ends the retry task
    ASSERT_TRUE(eventually([&] { return lane_idle(); }));
}

TEST_F(Lifecycle, StartUpWithAnUnreadableTokenRecordsTheErrorAndListensNowhere) {
    const std::uint16_t p = free_port();
    write_file(dir / "ai-control.json", nlohmann::json{{"enabled", true}, {"port", p}}.dump());
    make(&stepping);
    keyring->fail_with("the keyring is locked");
    control->start_up();
    auto s = control->status();
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.running);
    ASSERT_TRUE(s.error);
    EXPECT_TRUE(s.error->starts_with("could not read the AI Control token from the OS keyring: "))
        << *s.error;
    EXPECT_TRUE(events.of("ai-control://status").empty());
    EXPECT_FALSE(answers(p));

    keyring->fail_with(std::nullopt);
    control->start_up();
    EXPECT_EQ(control->listening_port(), p);
    EXPECT_EQ(token().size(), 43u);
    EXPECT_EQ(events.of("ai-control://status").size(), 1u);
}

TEST_F(Lifecycle, AStuckExchangeIsAbortedThreeSecondsAfterTheStop) {
    clock::testing::ManualClock manual;
    make(&manual);
    const std::uint16_t p = free_port();
    ASSERT_TRUE(control->configure(true, p));
    // A request whose body never comes keeps its exchange open.
    const int stuck = connect_to(p);
    send_all(stuck, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() +
                        "\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return control->monitor().client.has_value(); }));
    std::thread off([&] { ASSERT_TRUE(control->configure(false, std::nullopt)); });
    ASSERT_TRUE(manual.await_waiters(1));
    manual.advance(std::chrono::seconds(3));
    off.join();
    EXPECT_FALSE(answers(p));
    char c;
    EXPECT_LE(::recv(stuck, &c, 1, 0), 0) << "the stuck connection was closed";
    ::close(stuck);
}

}  // namespace
}  // namespace klv::test::ai

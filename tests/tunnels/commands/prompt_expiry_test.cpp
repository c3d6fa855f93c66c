// A pass whose start needs a key passphrase that nobody gives: the prompt reaches the page, and
// its expiry (on the manual clock that the pass and the broker share) ends the start, so the pass
// cannot wait for ever. The askpass client is the real executable.

#include <future>

#include "ssh/askpass_env.hpp"
#include "ssh/auth_fixture.hpp"
#include "ssh/prompt_broker.hpp"
#include "tunnels/commands/tunnel_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;

class PromptInAPass : public TunnelWorld {
  protected:
    void SetUp() override {
        TunnelWorld::SetUp();
        ssh_manager::testing::set_askpass_executable(KLV_EXE);
    }
    void TearDown() override {
        auth_prompt::testing::reset();
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        TunnelWorld::TearDown();
    }
};

TEST_F(PromptInAPass, ThePromptExpiryBoundsThePass) {
    Sshd sshd(SshdOptions{.key_passphrase = "open sesame"});
    trust({&sshd});
    add_server("pp", sshd);
    clock::testing::ManualClock clock;
    serve_tunnels(clock);
    Page page(Page::Act::ignore);
    auth_prompt::testing::set_clock(clock);
    plant_tunnel("t", "pp", "local", free_port(), 9, "failed");
    plant_policy("t", false, true);

    auto pass = std::async(std::launch::async, [&] {
        return tunnel_resilience::reconcile_shared(state->db, *manager, false,
                                                   [] { return false; });
    });
    ASSERT_TRUE(eventually([&] { return page.shown().size() == 1; }, 60s, 1ms));
    // The readiness wait polls and the prompt waits, both on the manual clock. Short of the
    // expiry the start goes on, whatever the readiness limit says.
    ASSERT_TRUE(clock.await_waiters(2));
    clock.advance(auth_prompt::kExpiry - 1s);
    ASSERT_TRUE(clock.await_waiters(2));
    EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(page.resolved().empty());
    EXPECT_EQ(ssh_children().size(), 1u);

    // At the expiry the prompt is declined; ssh gives up and the pass ends. ssh's exit takes real
    // time, so the readiness wait's clock stands still until ssh has ended: moved meanwhile, it
    // would reach the readiness limit first whenever the machine is slow.
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return page.resolved().size() == 1; }, 60s, 1ms));
    ASSERT_TRUE(eventually([&] { return ssh_children().empty(); }, 60s, 1ms));
    ASSERT_TRUE(eventually(
        [&] {
            if (pass.wait_for(0s) == std::future_status::ready) return true;
            if (clock.waiters() >= 1) clock.advance(50ms);
            return false;
        },
        60s, 1ms));
    auto r = pass.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->failed, 1u);
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_NE(r->failures[0].reason.find("SSH tunnel exited during startup"), std::string::npos)
        << r->failures[0].reason;
    EXPECT_EQ(page.resolved(), (std::vector<std::string>{"expired"}));
    EXPECT_EQ(status("t"), "failed");
    EXPECT_TRUE(ssh_children().empty());
}

}  // namespace
}  // namespace klv::test

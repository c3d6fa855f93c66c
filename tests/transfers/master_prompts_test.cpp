// A master's sign-in through the askpass relay, with the real executable as the askpass client:
// time at the prompt is not counted toward the master's wait, and a background run for a server
// whose prompt the user declined neither prompts again nor waits for the user.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "files/access/transport_fixture.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/auth_fixture.hpp"
#include "ssh/prompt_broker.hpp"
#include "store/keyring/memory_backend.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using test::Sshd;

constexpr std::string_view kPassphrase = "open sesame";

class MasterPrompts : public test::TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        ssh_manager::testing::set_askpass_executable(KLV_EXE);
        std::filesystem::permissions(control_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        manager_.emplace(control_.path());
    }
    void TearDown() override {
        manager_.reset();
        auth_prompt::testing::reset();
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        TransportTest::TearDown();
    }

    test::TempDir control_;
    std::optional<TransferManager> manager_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(MasterPrompts, TimeAtThePromptIsNotCountedTowardTheWait) {
    Sshd sshd({.key_passphrase = std::string(kPassphrase)});
    trust(sshd);
    manager_->set_master_wait(3s);
    // The user takes longer than the whole wait to type the passphrase.
    test::Page page([](const std::string& id) {
        std::this_thread::sleep_for(4s);
        (void)auth_prompt::answer(id, kPassphrase);
    });
    const auto server = profile(sshd);
    const auto socket = manager_->master_or_direct_with(server, false);
    ASSERT_EQ(socket, control_.path() / "m0.sock") << log_text();
    EXPECT_EQ(page.shown().size(), 1u);
    auto run = manager_->run_over_master(server, *socket, "echo signed-in-once");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->stdout_text, "signed-in-once\n");
    EXPECT_EQ(page.shown().size(), 1u);
}

TEST_F(MasterPrompts, APolledRunAfterADeclinedPromptRunsUnattended) {
    Sshd sshd({.key_passphrase = std::string(kPassphrase)});
    trust(sshd);
    test::Page page(test::Page::Act::dismiss);
    const auto server = profile(sshd);
    EXPECT_EQ(manager_->master_or_direct_with(server, false), std::nullopt);
    ASSERT_EQ(page.shown().size(), 1u);
    ASSERT_TRUE(auth_prompt::declined_within("srv-1", 600));

    auto run = manager_->run_polled(server, "echo polled");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->exit_code, 255);
    EXPECT_EQ(page.shown().size(), 1u);  // neither the master nor the direct run asked again
}

}  // namespace
}  // namespace klv

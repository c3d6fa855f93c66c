// The access script runner of background passes against a real sshd on loopback: a key login
// runs the script, a password login with nothing stored fails without any prompt (and without a
// sign-in reaching the server), and raising the cancel flag ends a held script.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "os/process_group.hpp"
#include "support/sshd.hpp"
#include "team/access/runner.hpp"
#include "transport_fixture.hpp"

namespace klv::test {
namespace {

class UnattendedRunner : public TransportTest {};

TEST_F(UnattendedRunner, RunsRefusesWithoutPromptingAndStopsWhenTold) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    const auto flag = child_cancel::make_flag();
    const auto runner = team_access::SshRunner::unattended(flag);

    auto ok = runner.run(server, "echo KLV_OK user=klv-alice");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_TRUE(ok->success) << ok->stderr_text;
    EXPECT_EQ(ok->stdout_text, "KLV_OK user=klv-alice\n");
    const int signed_in = sign_ins(sshd);

    auto pw = password_server(sshd.host(), sshd.port(), sshd.user());
    pw.id = "srv-pw";
    auto refused = runner.run(pw, "echo never");
    EXPECT_TRUE(!refused || !refused->success);
    if (refused) {
        EXPECT_EQ(refused->stdout_text, "");
    }
    EXPECT_EQ(sign_ins(sshd), signed_in);

    // The script holds until the flag is raised; the raise waits for the ssh child itself.
    std::thread raise([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ssh_children_to(sshd) == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        flag->store(true);
    });
    auto held = runner.run(server, "sleep 600; echo finished");
    raise.join();
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_FALSE(held->success);
    EXPECT_EQ(held->stdout_text.find("finished"), std::string::npos);
}

}  // namespace
}  // namespace klv::test

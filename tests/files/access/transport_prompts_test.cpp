// The SFTP transport's sign-in through the askpass relay, with the real executable as the askpass
// client: a password server opens with its stored password and no prompt, and the time the user
// spends at a prompt is not taken from the handshake's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "files/access/transport_fixture.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/auth_fixture.hpp"
#include "ssh/prompt_broker.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"

namespace klv::sftp_manager {
namespace {

using namespace std::chrono_literals;
using test::Sshd;

constexpr std::string_view kPassword = "c0rrect-h0rse";
constexpr std::string_view kPassphrase = "open sesame";

class TransportPrompts : public test::TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        ssh_manager::testing::set_askpass_executable(KLV_EXE);
    }
    void TearDown() override {
        auth_prompt::testing::reset();
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        TransportTest::TearDown();
    }

    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(TransportPrompts, APasswordServerOpensWithItsStoredPassword) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    Sshd sshd({.test_account_password = std::string(kPassword)});
    trust(sshd);
    auto server = test::password_server(sshd.host(), sshd.port(), sshd.user());
    server.id = "srv-1";
    server.name = "password server";
    ASSERT_TRUE(vault::platform::set_secret("server::srv-1", kPassword));
    test::Page page(test::Page::Act::dismiss);  // a prompt reaching the window would fail it

    auto session = open_transport(route_to(server), nullptr, shutting_down());
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(*session);
    auto home = (*session)->client().realpath();
    ASSERT_TRUE(home) << home.error().display();
    EXPECT_TRUE(page.shown().empty());
    EXPECT_NE(sshd.log().find("Accepted password for " + sshd.user()), std::string::npos);
}

TEST_F(TransportPrompts, TimeAtAPromptIsNotCountedAgainstTheHandshakeLimit) {
    Sshd sshd({.key_passphrase = std::string(kPassphrase)});
    trust(sshd);
    testing::set_handshake_limit(3s);
    // The user takes longer than the whole limit to type the passphrase.
    test::Page page([](const std::string& id) {
        std::this_thread::sleep_for(4s);
        (void)auth_prompt::answer(id, kPassphrase);
    });
    auto session = open_transport(route_to(profile(sshd)), nullptr, shutting_down());
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(*session) << log_text();
    EXPECT_TRUE((*session)->client().realpath());
    EXPECT_EQ(page.shown().size(), 1u);
}

}  // namespace
}  // namespace klv::sftp_manager

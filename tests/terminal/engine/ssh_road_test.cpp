// SSH terminals through PtyManager::spawn against the loopback sshd: the terminal the remote
// side gets, a stored password typed once and never shown, and bastions whose prompts must not
// get the server's password.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "inventory/host_identity/names.hpp"
#include "ssh/auth_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "terminal/engine/engine_fixture.hpp"
#include "terminal/engine/stream_redactor.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Tr0ub4dor&3";

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SshTerminal : public test::AuthRun {
  protected:
    void TearDown() override {
        pty.shutdown();
        test::AuthRun::TearDown();
    }

    std::shared_ptr<test::Capture> open(const std::string& id, const models::Server& server,
                                        std::optional<std::string> command,
                                        bool username_override = false) {
        auto capture = std::make_shared<test::Capture>();
        auto started = pty.spawn(id, server, username_override, std::move(command), 80, 24,
                                 test::output_to(capture));
        EXPECT_TRUE(started) << started.error().display();
        return capture;
    }

    static models::Server account(const test::Sshd& sshd, const std::string& id,
                                  std::string user = "klvtest") {
        auto s = test::password_server(sshd.host(), sshd.port(), std::move(user));
        s.id = id;
        s.name = "Profile " + id;
        return s;
    }
    static void store(const models::Server& profile, std::string_view password) {
        auto ok = vault::platform::set_secret("server::" + profile.id, password);
        ASSERT_TRUE(ok) << ok.error().display();
    }

    PtyManager pty;
};

class SshPasswordTerminal : public SshTerminal {
  protected:
    void SetUp() override {
        SshTerminal::SetUp();
        if (auto why = test::Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    }
};

TEST_F(SshTerminal, TheRemoteSideGetsOurTerminalAndFollowsResizes) {
    test::Sshd sshd({.extra_config = {"AcceptEnv COLORTERM"}});
    const auto server = trusted_key_server(sshd);
    auto term = open("term", server, "echo $TERM $COLORTERM");
    ASSERT_TRUE(term->wait_for_exit(30s)) << term->snapshot();
    EXPECT_NE(term->snapshot().find("xterm-256color truecolor\r\n"), std::string::npos)
        << term->snapshot();
    EXPECT_EQ(*term->exit, 0u);

    auto sized = open("sized", server, "stty size; read a; stty size");
    ASSERT_TRUE(sized->wait_for_text("24 80\r\n", 30s)) << sized->snapshot();
    ASSERT_TRUE(pty.resize("sized", 100, 40));
    ASSERT_TRUE(pty.write("sized", "\r"));
    ASSERT_TRUE(sized->wait_for_exit(30s));
    EXPECT_NE(sized->snapshot().find("40 100\r\n"), std::string::npos) << sized->snapshot();
}

TEST_F(SshPasswordTerminal, AStoredPasswordIsTypedOnceAndNeverShown) {
    test::Sshd sshd({.test_account_password = std::string(kPassword)});
    trust(sshd);
    const auto server = account(sshd, "pw");
    store(server, kPassword);
    // The remote command prints the password it was given back, so the mask must catch it.
    auto capture =
        open("pw", server, "echo signed-in-as-$(id -un) '" + std::string(kPassword) + "'");
    ASSERT_TRUE(capture->wait_for_exit(30s)) << capture->snapshot();
    const auto text = capture->snapshot();
    EXPECT_NE(text.find("signed-in-as-klvtest " + std::string(kSecretMask)), std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(count(text, "password:"), 1u) << text;
    const auto log = sshd.log();
    EXPECT_EQ(count(log, "Accepted password for klvtest"), 1u) << log;
    EXPECT_EQ(count(log, "Failed password"), 0u) << log;
}

TEST_F(SshPasswordTerminal, AnotherUserNameTypesNoPassword) {
    test::Sshd sshd({.test_account_password = std::string(kPassword)});
    trust(sshd);
    auto server = account(sshd, "other");
    store(server, kPassword);
    auto capture = open("other", server, "id -un", /*username_override=*/true);
    const std::string prompt = "klvtest@127.0.0.1's password: ";
    ASSERT_TRUE(capture->wait_for_text(prompt, 30s)) << capture->snapshot();
    ASSERT_TRUE(pty.write("other", "not-it\r"));
    ASSERT_TRUE(test::eventually([&] { return count(sshd.log(), "Failed password") == 1; }, 20s))
        << sshd.log();
    EXPECT_EQ(count(sshd.log(), "Accepted password"), 0u);
}

// A bastion that falls back to a password prompt on the same terminal: with the server's own
// password stored, only the server's prompt (named by its route name) may get it. Bastion and
// server accounts share the password here, so a password typed at the bastion would let it in.
TEST_F(SshPasswordTerminal, ABastionsPromptNeverGetsTheServersPassword) {
    test::Sshd accounts(
        {.test_account_password = std::string(kPassword), .test_accounts = {"klvtest", "klvhop"}});
    const auto stray = dir_.path() / "stray_key";
    ASSERT_EQ(test::run_process(
                  {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stray.string()})
                  .exit_code,
              0);
    auto bastion = test::key_server(accounts.host(), accounts.port(), "klvhop");
    bastion.id = "bastion-key";
    bastion.private_key_path = stray.string();  // not authorized: the hop falls back
    auto target = account(accounts, "target-pw");
    store(target, kPassword);
    target.route = {models::RouteHop::saved(bastion)};
    trust(accounts);
    trust_via(accounts, target.route);

    auto spec = terminal_spawn_spec(target, false, std::nullopt, 80, 24);
    ASSERT_TRUE(spec) << spec.error().display();
    const auto route_name =
        host_identity::reached_name(accounts.host(), accounts.port(), target.route);
    EXPECT_EQ(spec->prompt_targets, std::vector<std::string>{"klvtest@" + route_name});

    auto capture = open("behind", target, "id -un");
    ASSERT_TRUE(capture->wait_for_text("klvhop@127.0.0.1's password: ", 30s))
        << capture->snapshot();
    // Had the watcher answered, its password would have reached the bastion first.
    ASSERT_TRUE(pty.write("behind", "by-hand\r"));
    ASSERT_TRUE(
        test::eventually([&] { return count(accounts.log(), "Failed password") == 1; }, 20s))
        << accounts.log();
    EXPECT_EQ(count(accounts.log(), "Accepted password"), 0u) << accounts.log();
}

// A key server behind a password bastion: the bastion's stored password answers the bastion's
// own prompt.
TEST_F(SshPasswordTerminal, APasswordBastionIsAnsweredForItsOwnPrompt) {
    test::Sshd accounts(
        {.test_account_password = std::string(kPassword), .test_accounts = {"klvtest", "klvhop"}});
    auto bastion = account(accounts, "bastion-pw", "klvhop");
    store(bastion, kPassword);
    auto target = test::key_server(accounts.host(), accounts.port(), "klvtest");
    target.id = "target-key";
    target.private_key_path = accounts.user_key().string();
    target.route = {models::RouteHop::saved(bastion)};
    trust(accounts);
    trust_via(accounts, target.route);

    auto capture = open("via", target, "id -un");
    ASSERT_TRUE(capture->wait_for_exit(30s)) << capture->snapshot();
    EXPECT_NE(capture->snapshot().find("klvtest\r\n"), std::string::npos) << capture->snapshot();
    EXPECT_EQ(*capture->exit, 0u);
    EXPECT_EQ(count(accounts.log(), "Accepted password for klvhop"), 1u) << accounts.log();
}

}  // namespace
}  // namespace klv

// Real ssh logins through a run's askpass relay: password logins to sshd test accounts whose
// password the test knows (the stored-password routing answers exactly the prompt of the
// profile the password belongs to), bastions in front of them, and prompts the user leaves
// unanswered, dismisses, or whose run is cancelled.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/host_identity/names.hpp"
#include "ssh/auth_fixture.hpp"
#include "ssh/prompt_broker.hpp"
#include "ssh/run_fixture.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::string_view kPassword = "Tr0ub4dor&3";

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A profile of the test account `user` of `sshd` that signs in with a password.
models::Server account(const test::Sshd& sshd, const std::string& id,
                       std::string user = "klvtest") {
    auto s = test::password_server(sshd.host(), sshd.port(), std::move(user));
    s.id = id;
    s.name = "Profile " + id;
    return s;
}

// A profile of `sshd`'s own user that signs in with the fixture's key.
models::Server key_login(const test::Sshd& sshd, const std::string& id) {
    auto s = test::key_server(sshd.host(), sshd.port(), sshd.user());
    s.id = id;
    s.name = "Profile " + id;
    s.private_key_path = sshd.user_key().string();
    return s;
}

void store(const models::Server& profile, std::string_view password) {
    auto ok = vault::platform::set_secret("server::" + profile.id, password);
    ASSERT_TRUE(ok) << ok.error().display();
}

class RealLogin : public test::AuthRun {};

// Logins to test accounts, which need a private mount namespace.
class PasswordLogin : public RealLogin {
  protected:
    void SetUp() override {
        RealLogin::SetUp();
        if (auto why = test::Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    }
};

TEST_F(PasswordLogin, StoredPasswordSignsInWithoutAPage) {
    test::Sshd sshd({.test_account_password = std::string(kPassword)});
    trust(sshd);
    struct Case {
        std::string what;
        std::string stored;
        bool unattended;
        int exit_code;
        std::string out;
        std::size_t accepted, failed;  // password attempts the server saw
    };
    const Case cases[] = {
        {"attended", std::string(kPassword), false, 0, "klvtest\n", 1, 0},
        {"unattended", std::string(kPassword), true, 0, "klvtest\n", 1, 0},
        // Refused once, the password is not tried again.
        {"wrong stored password", "Tr0ub4dor&4", false, 255, "", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(auth_prompt::hooks_installed());
        const auto server = account(sshd, "srv-pw");
        store(server, c.stored);
        const std::string log_before = sshd.log();
        auto run = login(server, c.unattended, "id -un");
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->status.exit_code, c.exit_code) << run->err << sshd.log();
        EXPECT_EQ(run->out, c.out);
        EXPECT_EQ(run->err.find(c.stored), std::string::npos) << run->err;
        const std::string log = sshd.log().substr(log_before.size());
        EXPECT_EQ(count(log, "Accepted password for klvtest"), c.accepted) << log;
        EXPECT_EQ(count(log, "Failed password for klvtest"), c.failed) << log;
        EXPECT_FALSE(std::filesystem::exists(run->socket_folder));
    }
}

// The bastion's stored password goes to the bastion's own prompt, named by its host as the
// first hop and by its route name as a later one, and never to the target, even when the
// target is the very same account with the very same password.
TEST_F(PasswordLogin, BastionPasswordIsGivenToItsHopAndNeverToTheTarget) {
    test::Sshd keys;
    test::Sshd accounts({.test_account_password = std::string(kPassword)});
    const auto bastion = account(accounts, "bastion-pw");
    store(bastion, kPassword);
    const auto entry = key_login(keys, "entry-key");
    const ssh_manager::Route first{models::RouteHop::saved(bastion)};
    const ssh_manager::Route second{models::RouteHop::saved(entry),
                                    models::RouteHop::saved(bastion)};
    trust(keys);
    trust(accounts);
    trust_via(accounts, {models::RouteHop::saved(entry)});
    trust_via(keys, first);
    trust_via(keys, second);
    trust_via(accounts, first);

    struct Case {
        std::string what;
        models::Server target;
        ssh_manager::Route route;
        int exit_code;
        Strings shown;
        std::size_t accepted;
    };
    const Case cases[] = {
        {"first hop", key_login(keys, "target-key"), first, 0, {}, 1},
        {"second hop", key_login(keys, "target-key"), second, 0, {}, 1},
        {"the target's own prompt",
         account(accounts, "target-pw"),
         first,
         255,
         {"klvtest@" + host_identity::reached_name(accounts.host(), accounts.port(), first) +
          "'s password: "},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::Page page(test::Page::Act::dismiss);
        auto target = c.target;
        target.route = c.route;
        const std::string log_before = accounts.log();
        auto run = login(target, false);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->status.exit_code, c.exit_code) << run->err << accounts.log();
        EXPECT_EQ(run->out, c.exit_code == 0 ? "signed-in\n" : "");
        EXPECT_EQ(run->err.find(kPassword), std::string::npos) << run->err;
        EXPECT_EQ(page.shown(), c.shown);
        // The bastion signed in by password once; the target was never sent one.
        const std::string log = accounts.log().substr(log_before.size());
        EXPECT_EQ(count(log, "Accepted password for klvtest"), c.accepted) << log;
        EXPECT_EQ(count(log, "Failed password"), 0u) << log;
    }
}

// The bastion signs in as another account than the one whose password is stored. Both accounts
// have the same password, so a password given to the wrong prompt would pass unnoticed: only
// the page seeing the bastion's prompt shows that it was not answered automatically.
TEST_F(PasswordLogin, BastionAskingAsAnotherAccountGoesToThePage) {
    test::Sshd accounts(
        {.test_account_password = std::string(kPassword), .test_accounts = {"klvtest", "klvaux"}});
    auto target = account(accounts, "target-pw");
    store(target, kPassword);
    const auto bastion = account(accounts, "bastion-aux", "klvaux");
    target.route = {models::RouteHop::saved(bastion)};
    trust(accounts);
    trust_via(accounts, target.route);

    test::Page page{std::string(kPassword)};
    auto run = login(target, false, "id -un");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->status.exit_code, 0) << run->err << accounts.log();
    EXPECT_EQ(run->out, "klvtest\n");
    EXPECT_EQ(page.shown(), Strings{"klvaux@127.0.0.1's password: "});
    EXPECT_EQ(page.resolved(), Strings{"answered"});
}

// A run that may not prompt and has no stored password for a password profile fails with the
// launcher's error before ssh starts: the server never sees a connection.
TEST_F(RealLogin, UnattendedWithoutStoredPasswordNeverStartsSsh) {
    test::Sshd sshd({.password_login = true});
    trust(sshd);
    auto direct = test::password_server(sshd.host(), sshd.port(), sshd.user());
    direct.name = "Web 01";
    auto bastion = test::password_server(sshd.host(), sshd.port(), sshd.user());
    bastion.id = "bastion-1";
    bastion.name = "Jump box";
    auto behind = key_login(sshd, "behind");
    behind.route = {models::RouteHop::saved(bastion)};
    struct Case {
        models::Server server;
        std::string error;
    };
    const Case cases[] = {
        {direct, "No stored password for Web 01; save it in the server profile"},
        {behind, "No stored password for Jump box; save it in the server profile"},
    };
    // The fixture's readiness probe connected once; sshd logs it in its own time.
    ASSERT_TRUE(test::eventually([&] { return count(sshd.log(), "Connection from") == 1; }, 20s))
        << sshd.log();
    const std::size_t connections = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.name);
        auto run = login(c.server, true);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().display(), c.error);
    }
    EXPECT_EQ(count(sshd.log(), "Connection from"), connections) << sshd.log();
    // The same run attended does reach the server (and is refused: nobody answers).
    auto attended = login(direct, false);
    ASSERT_TRUE(attended) << attended.error().display();
    EXPECT_EQ(attended->status.exit_code, 255);
    EXPECT_EQ(count(sshd.log(), "Connection from"), connections + 1) << sshd.log();
}

// A key passphrase the user never gives: dismissed, expired, or its run cancelled. Only the
// first two count as the user's decline.
TEST_F(RealLogin, UnansweredPromptFailsTheLoginAndIsRememberedOnlyWhenDeclined) {
    test::Sshd sshd({.key_passphrase = "correct horse"});
    trust(sshd);
    auto server = key_login(sshd, "srv-passphrase");

    enum class Act { dismiss, expire, cancel };
    struct Case {
        std::string what;
        Act act;
        std::string outcome;
        bool declined;
        Strings audited;  // the audit records' details
    };
    const Case cases[] = {
        {"dismissed", Act::dismiss, "declined", true, {"secret declined"}},
        {"expired", Act::expire, "expired", true, {"secret expired"}},
        {"cancelled", Act::cancel, "withdrawn", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stop = child_cancel::make_flag();
        test::Page page([&](const std::string& id) {
            if (c.act == Act::dismiss) (void)auth_prompt::dismiss(id);
            if (c.act == Act::cancel) stop->store(true);
        });
        if (c.act == Act::expire) auth_prompt::testing::set_expiry(1000ms);
        server.id = "srv-" + c.what;
        auto run = login(server, false, "echo signed-in", stop);
        ASSERT_TRUE(run) << run.error().display();
        if (c.act == Act::cancel) {
            EXPECT_EQ(run->note, ssh_manager::StopNote::cancelled);
        } else {
            EXPECT_EQ(run->status.exit_code, 255) << run->err;
        }
        EXPECT_EQ(run->out, "");
        ASSERT_EQ(page.shown().size(), 1u);
        EXPECT_TRUE(page.shown()[0].starts_with("Enter passphrase for key")) << page.shown()[0];
        EXPECT_EQ(page.resolved(), Strings{c.outcome});
        EXPECT_FALSE(std::filesystem::exists(run->socket_folder));
        EXPECT_EQ(auth_prompt::declined_within(server.id, 600), c.declined);
        EXPECT_FALSE(auth_prompt::declined_within(server.id, 0));
        Strings details;
        for (const auto& record : page.audited()) {
            details.push_back(record.detail);
            EXPECT_EQ(record.server_id, server.id);
            EXPECT_EQ(record.failed, c.act == Act::expire);
        }
        EXPECT_EQ(details, c.audited);
    }
}

}  // namespace
}  // namespace klv

// The command line in a terminal without a desktop keyring: once on a session bus where no
// Secret Service runs (a private dbus-daemon without gnome-keyring, which nothing activates), once
// with no session bus at all (no address, no display to autolaunch one from, no bus in the runtime
// folder). What needs no secret works as it does beside a keyring; what needs one says that the
// keyring cannot be reached, and why, and changes nothing.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_fixture.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

[[maybe_unused]] auto* const g_bus = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::BusOnly));

using Env = std::map<std::string, std::optional<std::string>>;

const std::string kKeyringText =
    "kelvantrim: the desktop keyring (Secret Service) cannot be reached: ";

struct World {
    const char* name;
    // Why the keyring cannot be reached, as the message says it.
    const char* reason;
};

void PrintTo(const World& world, std::ostream* out) {
    *out << world.name;
}

class WithoutAKeyring : public CommandLine, public ::testing::WithParamInterface<World> {
  protected:
    void SetUp() override {
        auto c = make_database();
        db_ = std::make_unique<database::Connection>(std::move(c));
        // A folder whose servers sign in with a password identity: a server added to it keeps a
        // copy of that password in the keyring.
        ASSERT_TRUE(
            db_->exec("INSERT INTO identities (id, name, username, auth_type, created_at, "
                      "updated_at) VALUES ('vault-ident', 'vault', 'dba', 'password', "
                      "'c', 'u');"
                      "INSERT INTO group_defaults (group_name, identity_id, updated_at) "
                      "VALUES ('databases', 'vault-ident', 'u');"));
        if (std::string(GetParam().name) == "no_session_bus")
            env_ = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                    {"XDG_RUNTIME_DIR", runtime_.path().string()}};
        else
            env_ = {{"DBUS_SESSION_BUS_ADDRESS", test::SecretServiceEnvironment::peer().address()}};
    }

    std::int64_t count(const std::string& sql) { return db_->query_int64(sql).value_or(-1); }

    test::TempDir runtime_;  // an XDG runtime folder with no bus in it
    Env env_;
    std::unique_ptr<database::Connection> db_;
};

TEST_P(WithoutAKeyring, KeyServersAreSavedListedAndOpenedAndPasswordsAreRefused) {
    test::Sshd sshd;
    auto added = run(add_args("web01", sshd), env_);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(added.out,
              "Saved web01 (" + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + ").\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'server.save' AND outcome = "
                    "'ok' AND detail = 'command line'"),
              1);

    // A server of the password folder needs the keyring: refused with the reason, nothing saved.
    auto refused =
        run({"add", "--name", "db01", "--host", "db01.example", "--group", "databases"}, env_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with(kKeyringText + GetParam().reason)) << refused.err;
    EXPECT_NE(refused.err.find("start a Secret Service"), std::string::npos) << refused.err;
    // One line, and no internal error behind it.
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE name = 'db01'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM credentials"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'server.save' AND outcome = "
                    "'ok'"),
              1);

    auto listed = run({"list", "--json"}, env_);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto servers = nlohmann::json::parse(listed.out);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["name"], "web01");

    trust(sshd, "[127.0.0.1]:" + std::to_string(sshd.port()));
    Env dry_env = env_;
    dry_env["KELVANTRIM_CLI_DRY_RUN"] = "";
    auto dry = run({"ssh", "web01"}, dry_env);
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_TRUE(dry.out.starts_with("ssh ")) << dry.out;

    // A real session in a pseudo-terminal.
    test::ProcessOptions o;
    o.env = {{"HOME", home_.path().string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    for (const auto& [k, v] : env_)
        o.env[k] = v;
    o.stdin_data = "echo no-keyring-$((6*7)); exit 3\n";
    const std::string exe = KLV_EXE;
    auto session =
        test::run_process({"/usr/bin/script", "-qec", exe + " ssh web01", "/dev/null"}, o);
    EXPECT_EQ(session.exit_code, 3) << session.out << session.err;
    EXPECT_NE(session.out.find("no-keyring-42"), std::string::npos) << session.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, WithoutAKeyring,
    ::testing::Values(World{"bus_without_secret_service",
                            "no program provides it on this session's D-Bus"},
                      World{"no_session_bus", "there is no D-Bus session bus to reach it through"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv

// kelvantrim add and kelvantrim ssh as a user types them: the real executable, a real database
// in a fixture home, and a real loopback sshd (with a second one as bastion). The interactive
// session runs in a real pseudo-terminal under script(1).

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "cli/cli_fixture.hpp"
#include "inventory/host_identity/names.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv {
namespace {

[[maybe_unused]] auto* const g_keyring = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

class AddAndConnect : public CommandLine {
  protected:
    void SetUp() override {
        auto c = make_database();
        db_ = std::make_unique<database::Connection>(std::move(c));
    }

    std::string text(const std::string& sql) {
        auto st = db_->prepare(sql);
        if (!st || !st->step().value_or(false)) return "<no row>";
        return st->is_null(0) ? "<null>" : st->column_text(0);
    }
    std::int64_t count(const std::string& sql) { return db_->query_int64(sql).value_or(-1); }

    std::unique_ptr<database::Connection> db_;
};

TEST_F(AddAndConnect, AddSavesTheServerWithItsBastionAndListShowsIt) {
    test::Sshd bastion;
    auto saved_bastion =
        run({"add", "--name", "bastion", "--host", "127.0.0.1", "--port",
             std::to_string(bastion.port()), "--key", bastion.user_key().string()});
    ASSERT_EQ(saved_bastion.exit_code, 0) << saved_bastion.err;
    // Without --user the server signs in with this account's name, as ssh would.
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    EXPECT_EQ(saved_bastion.out,
              "Saved bastion (" + me + "@127.0.0.1:" + std::to_string(bastion.port()) + ").\n");

    auto r =
        run({"add", "--name", "web01", "--host", "127.0.0.1", "--port", "2222", "--tag", "prod",
             "--tag", "web", "--key", bastion.user_key().string(), "--jump", "bastion"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Saved web01 (" + me + "@127.0.0.1:2222).\n");
    auto listed = run({"list", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto servers = nlohmann::json::parse(listed.out);
    ASSERT_EQ(servers.size(), 2u);
    const auto& web = servers[1]["name"] == "web01" ? servers[1] : servers[0];
    EXPECT_EQ(web["port"], 2222);
    EXPECT_EQ(web["tags"], nlohmann::json::parse(R"(["prod","web"])"));
    EXPECT_EQ(text("SELECT private_key_path FROM servers WHERE name = 'web01'"),
              bastion.user_key().string());
    EXPECT_EQ(text("SELECT overrides_json FROM servers WHERE name = 'web01'"),
              R"(["identity","port"])");
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_route_hops h JOIN servers s ON s.id = "
                    "h.server_id WHERE s.name = 'web01'"),
              1);
    // The audit rows were written by the tool itself, at once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'server.save' AND outcome = "
                    "'ok' AND detail = 'command line'"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'server_route.save'"), 1);
}

TEST_F(AddAndConnect, AddRefusals) {
    ASSERT_EQ(run({"add", "--name", "web", "--host", "a.example"}).exit_code, 0);
    test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"add", "--name", " Web ", "--host", "b.example"},
         "kelvantrim: a server named \"web\" already exists\n"},
        {{"add", "--name", "x", "--host", "b.example", "--key", dir.path().string()},
         "kelvantrim: --key " + dir.path().string() + ": no such file\n"},
        {{"add", "--name", "x", "--host", "b.example", "--jump", "nowhere"},
         "kelvantrim: no saved server matches \"nowhere\" (try kelvantrim --list)\n"},
        {{"add", "--name", "x", "--host", "-oProxyCommand=id"},
         "kelvantrim: host must not start with '-'\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM servers"), 1);
}

TEST_F(AddAndConnect, ConnectChecksTheHostKeyThenRunsARealSession) {
    test::Sshd sshd;
    ASSERT_EQ(run(add_args("web01", sshd)).exit_code, 0);

    // Not trusted yet: refused, nothing run, the refusal audited.
    auto refused = run({"ssh", "web01"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("SSH host identity is not trusted"), std::string::npos)
        << refused.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);

    trust(sshd, "[127.0.0.1]:" + std::to_string(sshd.port()));
    const auto audited = count("SELECT COUNT(*) FROM audit_log");
    auto dry = run({"ssh", "web01"}, {{"KELVANTRIM_CLI_DRY_RUN", ""}});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_TRUE(dry.out.starts_with("ssh ")) << dry.out;
    EXPECT_NE(dry.out.find(" -tt "), std::string::npos) << dry.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audited);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);

    // A real session in a pseudo-terminal: the typed command runs and its exit code comes back.
    const std::string exe = KLV_EXE;
    auto session = test::run_process({"/usr/bin/script", "-qec", exe + " ssh web01", "/dev/null"},
                                     {.env = {{"HOME", home_.path().string()},
                                              {"XDG_DATA_HOME", std::nullopt},
                                              {"DISPLAY", std::nullopt},
                                              {"WAYLAND_DISPLAY", std::nullopt}},
                                      .stdin_data = "echo typed-$((6*7)); exit 7\n"});
    EXPECT_EQ(session.exit_code, 7) << session.out << session.err;
    EXPECT_NE(session.out.find("typed-42"), std::string::npos) << session.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE protocol = 'ssh' AND ended_at IS NOT "
                    "NULL"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'terminal.open' AND outcome "
                    "= 'ok'"),
              1);
}

// A server whose key is a synced key file missing on this device: the dry run puts it back from
// its sealed copy (the account key in the real Secret Service) before it prints the command.
TEST_F(AddAndConnect, ConnectRestoresAMissingSyncedKeyFile) {
    namespace vc = vault_crypto;
    test::Sshd sshd;
    ASSERT_EQ(run(add_args("web01", sshd)).exit_code, 0);
    trust(sshd, "[127.0.0.1]:" + std::to_string(sshd.port()));
    const fs::path runtime = home_ / "run";
    const std::string item = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    const fs::path key = runtime / "kelvantrim" / "keys" / item / "id_ed25519";
    vc::Key32 secret, vault_key;
    random_bytes(std::as_writable_bytes(std::span(secret.data(), 32)));
    random_bytes(std::as_writable_bytes(std::span(vault_key.data(), 32)));
    ASSERT_TRUE(
        vault::platform::set_secret("sync::account-key", base64::encode(secret.data(), 32, true)));
    auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret));
    sync_store::Binding b{
        "user-1", "vault-1", 1, base64::encode(pair.public_key.data(), 32, true), {}};
    b.sealed_vault_key = *vc::wrap::seal_vault_key(pair, pair.public_key,
                                                   {"vault-1", "user-1", "user-1", 1}, vault_key);
    ASSERT_TRUE(sync_store::bind(*db_, b));
    const std::string plain = nlohmann::json{
        {"type", "ssh_key"},
        {"v", 1},
        {"data",
         {{"label", "id_ed25519"},
          {"private_key", test::read_file(sshd.user_key())},
          {"public_key",
           nullptr}}}}.dump();
    auto sealed = vc::item::seal_item(
        vault_key, "vault-1", item, 1, 1,
        vc::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    ASSERT_TRUE(sealed);
    auto st = db_->prepare(
        "INSERT INTO sync_items (item_id, local_table, local_id, revision, ciphertext, updated_at) "
        "VALUES (?1, 'ssh_keys', ?2, 1, ?3, 'x')");
    ASSERT_TRUE(st && st->bind(1, item) && st->bind(2, key.string()) && st->bind_blob(3, *sealed) &&
                st->run());
    ASSERT_TRUE(db_->exec("UPDATE servers SET private_key_path = '" + key.string() + "'"));
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    auto dry = run({"ssh", "web01"},
                   {{"KELVANTRIM_CLI_DRY_RUN", ""}, {"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_NE(dry.out.find(key.string()), std::string::npos) << dry.out;
    EXPECT_EQ(test::read_file(key), test::read_file(sshd.user_key()));
    auto login = test::run_process(test::strict_login_argv(sshd, sshd.known_hosts(), key));
    EXPECT_EQ(login.exit_code, 0) << login.err;
}

TEST_F(AddAndConnect, ConnectThroughABastion) {
    test::Sshd bastion;
    test::Sshd inner;
    ASSERT_EQ(run(add_args("bastion", bastion)).exit_code, 0);
    auto args = add_args("inner", inner);
    args.insert(args.end(), {"--jump", "bastion"});
    ASSERT_EQ(run(args).exit_code, 0);
    trust(bastion, "[127.0.0.1]:" + std::to_string(bastion.port()));
    const std::vector<host_identity::Endpoint> hops = {{"127.0.0.1", bastion.port()}};
    trust(inner, host_identity::route_name(hops, "127.0.0.1", inner.port()));

    const std::string exe = KLV_EXE;
    auto session = test::run_process({"/usr/bin/script", "-qec", exe + " ssh inner", "/dev/null"},
                                     {.env = {{"HOME", home_.path().string()},
                                              {"XDG_DATA_HOME", std::nullopt},
                                              {"DISPLAY", std::nullopt},
                                              {"WAYLAND_DISPLAY", std::nullopt}},
                                      .stdin_data = "echo behind-$((6*7)); exit 0\n"});
    EXPECT_EQ(session.exit_code, 0) << session.out << session.err;
    EXPECT_NE(session.out.find("behind-42"), std::string::npos) << session.out;
}

TEST_F(AddAndConnect, ConnectRefusals) {
    test::Sshd sshd;
    ASSERT_EQ(run(add_args("web01", sshd)).exit_code, 0);
    trust(sshd, "[127.0.0.1]:" + std::to_string(sshd.port()));
    // No ssh on PATH: the program cannot be started; the session row is still opened and closed.
    test::TempDir empty;
    auto missing = run({"ssh", "web01"}, {{"PATH", empty.path().string()}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.ends_with(
        "kelvantrim: could not run ssh: No such file or directory (is OpenSSH installed?)\n"))
        << missing.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);

    ASSERT_TRUE(db_->exec("UPDATE servers SET protocols_json = '[\"sftp\"]'"));
    auto no_ssh = run({"ssh", "web01"});
    EXPECT_EQ(no_ssh.exit_code, 1);
    EXPECT_TRUE(no_ssh.err.ends_with("kelvantrim: web01 has no SSH profile\n")) << no_ssh.err;
}

}  // namespace
}  // namespace klv

// Server passwords against a real Secret Service (gnome-keyring on a private bus): what the
// commands save is in the keyring as secret-tool sees it, and in no byte of the database files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "inventory/commands/server_fixture.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

std::string lookup(const std::string& reference) {
    return SecretServiceEnvironment::peer()
        .secret_tool({"lookup", "service", "com.kelvantrim.desktop", "username", reference})
        .out;
}

// The database file with its journal files, after a checkpoint, as one run of bytes.
std::string database_bytes(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) all += read_file(entry.path());
    return all;
}

class ServerKeyring : public CommandWorld {
    void SetUp() override {
        CommandWorld::SetUp();
        commands::servers::install_server_runtime({});
    }
};

TEST_F(ServerKeyring, PasswordsGoToTheSecretServiceAndNeverIntoTheDatabase) {
    const std::string first = "Kv-first-7f3a9c";
    const std::string second = "Kv-second-1d8e42";
    const std::string shared = "Kv-identity-55b0";
    const std::string id = save(server(
        "web", {{"auth_type", "password"}, {"private_key_path", nullptr}, {"secret", first}}));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(lookup("server::" + id), first);
    save(server("web", {{"id", id},
                        {"auth_type", "password"},
                        {"private_key_path", nullptr},
                        {"secret", second}}));
    EXPECT_EQ(lookup("server::" + id), second);

    // A bulk edit that links a password identity copies its password into the server's entry.
    const std::string other = save(server("db"));
    auto identity = call("identity_save", {{"input",
                                            {{"name", "shared"},
                                             {"username", "ops"},
                                             {"auth_type", "password"},
                                             {"secret", shared}}}});
    ASSERT_TRUE(identity.ok) << identity.value.dump();
    auto edited = call(
        "servers_bulk_edit",
        {{"serverIds", {other}}, {"edit", {{"identity_id", identity.value["identity"]["id"]}}}});
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(lookup("server::" + other), shared);
    (void)audit_rows(*state);

    {
        auto c = state->db.lock();
        ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    const std::string bytes = database_bytes(db_dir.path());
    ASSERT_NE(bytes.find("server::" + id), std::string::npos);  // the reference is stored
    for (const auto& secret : {first, second, shared})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

    ASSERT_TRUE(call("server_delete", {{"id", id}}).ok);
    EXPECT_EQ(lookup("server::" + id), "");
}

}  // namespace
}  // namespace klv::test

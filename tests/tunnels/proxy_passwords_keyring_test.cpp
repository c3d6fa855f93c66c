// forget_if_unused against a real Secret Service (gnome-keyring on a private bus) and a real
// database file: the entry really goes once no row uses it, and stays while a row is unreadable.

#include <gtest/gtest.h>

#include "models/ssh_options.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/rows/servers.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/proxy_passwords.hpp"

namespace klv {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

TEST(ProxyPasswordsSecretService, DeletesOnlyWhenNoRowMayUseTheProxy) {
    test::TempDir dir;
    auto c = database::open(dir.path());
    ASSERT_TRUE(c) << c.error().display();
    SharedDatabase db(std::move(*c));

    const models::SshProxy proxy{
        .kind = models::ProxyKind::http, .host = "Squid.Example", .port = 3128, .username = "ops"};
    const std::string ref = *proxy.secret_ref();
    ASSERT_EQ(ref, "proxy::http://ops@squid.example:3128");
    ASSERT_TRUE(vault::platform::set_secret(ref, "s3cret-proxy-pw"));

    models::ServerInput in;
    in.name = "web";
    in.host = "web.example";
    in.port = 22;
    in.protocols = {"ssh"};
    in.auth_type = "key";
    in.ssh_options = models::SshOptions{};
    std::string id;
    {
        auto lock = db.lock();
        auto saved = database::upsert_server(*lock, in);
        ASSERT_TRUE(saved) << saved.error().display();
        id = *saved;
        ASSERT_TRUE(database::execute(*lock,
                                      "UPDATE servers SET ssh_options_json = ?2 WHERE id = ?1",
                                      {id, "{\"forward_agent\":tr"}));
    }

    ::testing::internal::CaptureStderr();
    proxy_tunnel::forget_if_unused(db, proxy);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("could not remove the password of a proxy no server uses any more"),
              std::string::npos);
    EXPECT_EQ(warning.find("s3cret-proxy-pw"), std::string::npos);
    auto kept = vault::platform::get_secret(ref);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, "s3cret-proxy-pw");

    {
        auto lock = db.lock();
        ASSERT_TRUE(database::execute(
            *lock, "UPDATE servers SET ssh_options_json = ?2 WHERE id = ?1", {id, "{}"}));
    }
    proxy_tunnel::forget_if_unused(db, proxy);
    auto gone = vault::platform::get_secret(ref);
    ASSERT_TRUE(gone) << gone.error().display();
    EXPECT_EQ(*gone, std::nullopt);
    const auto listed = test::SecretServiceEnvironment::peer().secret_tool(
        {"search", "--all", "service", "com.kelvantrim.desktop"});
    EXPECT_EQ((listed.out + listed.err).find("squid.example"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace klv

// Proxy password bookkeeping against a real database file: which references are in use, and when
// forget_if_unused may delete a keyring entry.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/ssh_options.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/proxy_passwords.hpp"

namespace klv {
namespace {

using models::ProxyKind;
using models::SshProxy;

SshProxy proxy(std::string host, std::optional<std::string> user = "alice",
               ProxyKind kind = ProxyKind::socks5, std::uint16_t port = 1080) {
    return SshProxy{.kind = kind, .host = std::move(host), .port = port, .username = user};
}

class ProxyPasswords : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = database::open(dir_.path());
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::make_unique<SharedDatabase>(std::move(*c));
    }

    std::string save(const std::string& name, std::optional<SshProxy> p) {
        models::ServerInput in;
        in.name = name;
        in.host = name + ".example";
        in.port = 22;
        in.protocols = {"ssh"};
        in.auth_type = "key";
        models::SshOptions options;
        options.proxy = std::move(p);
        in.ssh_options = options;
        auto lock = db_->lock();
        auto id = database::upsert_server(*lock, in);
        EXPECT_TRUE(id) << id.error().display();
        return id.value_or("");
    }

    void set_raw(std::string_view table, std::string_view key_column, std::string_view key,
                 std::string_view json) {
        auto lock = db_->lock();
        const std::string sql = std::string("UPDATE ") + std::string(table) +
                                " SET ssh_options_json = ?2 WHERE " + std::string(key_column) +
                                " = ?1";
        auto n = database::execute(*lock, sql, {key, json});
        ASSERT_TRUE(n) << n.error().display();
        ASSERT_EQ(*n, 1);
    }

    void add_group_default(std::string_view group, const SshProxy& p) {
        models::SshOptions options;
        options.proxy = p;
        auto lock = db_->lock();
        auto n = database::execute(
            *lock,
            "INSERT INTO group_defaults (group_name, ssh_options_json, updated_at) "
            "VALUES (?1, ?2, '2026-01-01T00:00:00+00:00')",
            {group, records::write(options)});
        ASSERT_TRUE(n) << n.error().display();
    }

    std::vector<std::string> refs() {
        auto lock = db_->lock();
        auto r = proxy_tunnel::secret_refs(*lock);
        EXPECT_TRUE(r) << r.error().display();
        return r.value_or(std::vector<std::string>{});
    }

    bool stored(const SshProxy& p) { return keyring_->items().contains(*p.secret_ref()); }

    void plant(const SshProxy& p) {
        ASSERT_TRUE(vault::platform::set_secret(*p.secret_ref(), "proxy-pw"));
    }

    test::TempDir dir_;
    std::unique_ptr<SharedDatabase> db_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(ProxyPasswords, SecretRefsAreSortedDistinctAndSkipUnusableRows) {
    save("a", proxy("Proxy.Example"));
    save("b", proxy("proxy.example"));  // the same reference: host is lower-cased
    save("c", proxy("p2", "bob", ProxyKind::http, 3128));
    save("d", proxy("p3", std::nullopt));  // no user name, no reference
    save("e", std::nullopt);
    const std::string broken = save("f", std::nullopt);
    set_raw("servers", "id", broken, "{\"proxy\": not json");
    add_group_default("prod", proxy("gp", "carol"));
    EXPECT_EQ(refs(), (std::vector<std::string>{"proxy::http://bob@p2:3128",
                                                "proxy::socks5://alice@proxy.example:1080",
                                                "proxy::socks5://carol@gp:1080"}));
}

TEST_F(ProxyPasswords, StoredProxyReadsAbsentForEveryFailure) {
    const std::string with = save("with", proxy("p"));
    const std::string without = save("without", std::nullopt);
    const std::string broken = save("broken", proxy("p"));
    set_raw("servers", "id", broken, "[oops");
    auto lock = db_->lock();
    EXPECT_EQ(proxy_tunnel::stored_proxy(*lock, with), proxy("p"));
    EXPECT_EQ(proxy_tunnel::stored_proxy(*lock, without), std::nullopt);
    EXPECT_EQ(proxy_tunnel::stored_proxy(*lock, broken), std::nullopt);
    EXPECT_EQ(proxy_tunnel::stored_proxy(*lock, "no-such-id"), std::nullopt);
}

TEST_F(ProxyPasswords, SharedEntryIsKeptUntilTheLastUserDropsIt) {
    const SshProxy p = proxy("Proxy.Example");
    const std::string a = save("a", p);
    const std::string b = save("b", proxy("proxy.example"));
    plant(p);

    // a drops the proxy; b still uses the same reference.
    set_raw("servers", "id", a, "{}");
    proxy_tunnel::forget_if_unused(*db_, p);
    EXPECT_TRUE(stored(p));

    // b drops it too: nobody uses it any more.
    set_raw("servers", "id", b, "{}");
    proxy_tunnel::forget_if_unused(*db_, p);
    EXPECT_FALSE(stored(p));
}

TEST_F(ProxyPasswords, GroupDefaultKeepsTheEntry) {
    const SshProxy p = proxy("gp");
    add_group_default("prod", p);
    plant(p);
    proxy_tunnel::forget_if_unused(*db_, p);
    EXPECT_TRUE(stored(p));
}

TEST_F(ProxyPasswords, UnreadableOptionsKeepTheEntryWithAWarning) {
    const SshProxy p = proxy("proxy.example");
    // Cut short (also before the proxy member), not JSON, or of the wrong shape.
    const char* const damaged_rows[] = {"{\"proxy\":{\"kind\":\"socks5\",\"host\":\"proxy.exa",
                                        "{\"forward_agent\":true,\"keepalive_se", "not json",
                                        "{\"forward_agent\":\"yes\"}"};
    int n = 0;
    for (const char* damaged : damaged_rows) {
        const std::string other = save(fmt::format("other-{}", n++), std::nullopt);
        set_raw("servers", "id", other, damaged);
        plant(p);
        ::testing::internal::CaptureStderr();
        proxy_tunnel::forget_if_unused(*db_, p);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(stored(p)) << damaged;
        EXPECT_NE(err.find("could not remove the password of a proxy no server uses any more: "),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("proxy-pw"), std::string::npos);
        set_raw("servers", "id", other, "{}");
    }
    // Once every row reads again, the unused entry goes.
    proxy_tunnel::forget_if_unused(*db_, p);
    EXPECT_FALSE(stored(p));
}

TEST_F(ProxyPasswords, NothingToDoWithoutAReference) {
    plant(proxy("p"));
    proxy_tunnel::forget_if_unused(*db_, std::nullopt);
    proxy_tunnel::forget_if_unused(*db_, proxy("p", std::nullopt));
    EXPECT_EQ(keyring_->items().size(), 1u);
}

TEST_F(ProxyPasswords, KeyringFailureIsOnlyWarned) {
    const SshProxy p = proxy("p");
    plant(p);
    keyring_->fail_with("the Secret Service is not running");
    ::testing::internal::CaptureStderr();
    proxy_tunnel::forget_if_unused(*db_, p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not remove the password of a proxy no server uses any more: "),
              std::string::npos)
        << err;
    keyring_->fail_with(std::nullopt);
    EXPECT_TRUE(stored(p));
}

TEST_F(ProxyPasswords, DatabaseFailureIsOnlyWarned) {
    const SshProxy p = proxy("p");
    plant(p);
    {
        auto lock = db_->lock();
        ASSERT_TRUE(lock->exec("DROP TABLE group_defaults"));
    }
    ::testing::internal::CaptureStderr();
    proxy_tunnel::forget_if_unused(*db_, p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not remove the password of a proxy no server uses any more: "),
              std::string::npos)
        << err;
    EXPECT_TRUE(stored(p));
}

}  // namespace
}  // namespace klv

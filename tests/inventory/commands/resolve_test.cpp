// A server's effective login from its own values, its identity and its folder defaults, and the
// rewrite of the servers an identity change touches, over a real SQLite file and the in-memory
// keyring (which can fail on demand).

#include "inventory/commands/identity_resolve.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inventory/identities.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace ci = klv::commands::identities;
namespace ids = klv::identities;

models::ServerInput own_profile(std::string id, std::string name = "web") {
    models::ServerInput in;
    in.id = std::move(id);
    in.name = std::move(name);
    in.host = "web.example";
    in.port = 22;
    in.username = "own-user";
    in.protocols = {"ssh"};
    in.auth_type = "key";
    in.private_key_path = "/k/own";
    in.group_name = "prod/eu/web";
    in.environment = "own-env";
    return in;
}

class Resolve : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        auto c = database::open(home_.path());
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::make_unique<SharedDatabase>(std::move(*c));
        exec(R"sql(
INSERT INTO identities (id, name, username, auth_type, private_key_path, created_at, updated_at)
VALUES ('ikey', 'key login', 'id-user', 'key', '/k/id', 'c', 'u'),
       ('ipw', 'password login', 'pw-user', 'password', NULL, 'c', 'u'),
       ('ifolder', 'folder login', 'folder-id-user', 'key', NULL, 'c', 'u');
INSERT INTO group_defaults (group_name, username, port, identity_id, environment, updated_at)
VALUES ('prod', 'prod-user', 2200, NULL, 'production', 'u'),
       ('prod/eu', NULL, 2201, 'ifolder', NULL, 'u');
)sql");
        ASSERT_TRUE(vault::platform::set_secret("identity::ipw", "pw-secret"));
    }

    void exec(const std::string& sql) {
        auto c = db_->lock();
        auto st = c->exec(sql);
        ASSERT_TRUE(st) << st.error().display();
    }
    void save_row(const models::ServerInput& in, const ids::ServerLinks& links = {}) {
        auto c = db_->lock();
        ASSERT_TRUE(database::upsert_server(*c, in));
        ASSERT_TRUE(ids::set_links(*c, *in.id, links));
    }

    std::expected<ids::ServerLinks, DomainError> resolve(models::ServerInput& in,
                                                         const ids::ServerLinks& links,
                                                         bool reload) {
        return ci::resolve(*db_, sync_secrets::OsSecrets(), in, links, reload);
    }

    TempDir home_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
    std::unique_ptr<SharedDatabase> db_;
};

TEST_F(Resolve, OwnValuesIdentityAndTheDeepestFolderFieldByField) {
    struct Case {
        const char* name;
        std::optional<std::string> group;
        ids::ServerLinks links;
        std::string username;
        std::uint16_t port;
        std::string environment;
        std::string auth_type;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"no folder, no identity", std::nullopt, {}, "own-user", 22, "own-env", "key", "/k/own"},
        {"folder outside any defaults", "dev/web", {}, "own-user", 22, "own-env", "key", "/k/own"},
        // prod gives user, port and environment; prod/eu overrides the port and names an
        // identity, whose user name wins over the folder's.
        {"everything inherited",
         "prod/eu/web",
         {},
         "folder-id-user",
         2201,
         "production",
         "key",
         std::nullopt},
        {"own login fields",
         "prod/eu/web",
         {{}, {"environment", "port", "username"}},
         "own-user",
         22,
         "own-env",
         "key",
         std::nullopt},
        {"own identity kept",
         "prod/eu/web",
         {"ikey", {"identity"}},
         "id-user",
         2201,
         "production",
         "key",
         "/k/id"},
        {"own identity without keeping it: the folder's wins",
         "prod/eu/web",
         {"ikey", {}},
         "folder-id-user",
         2201,
         "production",
         "key",
         std::nullopt},
        {"no identity kept: the folder user",
         "prod/eu/web",
         {{}, {"identity"}},
         "prod-user",
         2201,
         "production",
         "key",
         "/k/own"},
        {"shallow folder only",
         "prod",
         {"ikey", {}},
         "id-user",
         2200,
         "production",
         "key",
         "/k/id"},
        {"folder lookup is case-sensitive",
         "Prod/eu",
         {},
         "own-user",
         22,
         "own-env",
         "key",
         "/k/own"},
    };
    for (const auto& c : cases) {
        auto in = own_profile("s-new");
        in.group_name = c.group;
        auto links = resolve(in, c.links, false);
        ASSERT_TRUE(links) << c.name << ": " << links.error().message();
        EXPECT_EQ(in.username, c.username) << c.name;
        EXPECT_EQ(in.port, c.port) << c.name;
        EXPECT_EQ(in.environment, c.environment) << c.name;
        EXPECT_EQ(in.auth_type, c.auth_type) << c.name;
        EXPECT_EQ(in.private_key_path, c.key) << c.name;
        // What is stored is the server's own link, never the identity it inherits.
        EXPECT_EQ(links->identity_id, c.links.identity_id) << c.name;
        EXPECT_EQ(links->overrides, c.links.overrides) << c.name;
    }
}

TEST_F(Resolve, UnknownOverrideNamesAreNotStored) {
    auto in = own_profile("s1");
    in.group_name.reset();
    auto links = resolve(in, {std::nullopt, {"port", "bogus"}}, false);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->overrides, (std::vector<std::string>{"port"}));
}

TEST_F(Resolve, ThePasswordIsReadWhenAskedOrWhenTheIdentityIsNew) {
    auto stored = own_profile("linked");
    stored.group_name.reset();
    save_row(stored, {"ipw", {}});
    auto unlinked = own_profile("unlinked");
    unlinked.group_name.reset();
    save_row(unlinked);

    struct Case {
        const char* name;
        std::optional<std::string> id;
        bool reload;
        bool keyring_fails;
        std::optional<std::string> secret;  // nothing: not read
        std::string error_code;
    };
    const Case cases[] = {
        {"already linked, flag off: no read", "linked", false, true, std::nullopt, ""},
        {"already linked, flag on: read", "linked", true, false, "pw-secret", ""},
        {"newly linked: read", "unlinked", false, false, "pw-secret", ""},
        {"new server: read", std::nullopt, false, false, "pw-secret", ""},
        {"keyring failure when it must read", "unlinked", false, true, std::nullopt,
         "internal.unexpected"},
    };
    for (const auto& c : cases) {
        keyring_->fail_with(c.keyring_fails ? std::optional<std::string>("keyring is down")
                                            : std::nullopt);
        auto in = own_profile("x");
        in.id = c.id;
        in.group_name.reset();
        auto links = resolve(in, {"ipw", {}}, c.reload);
        keyring_->fail_with(std::nullopt);
        if (!c.error_code.empty()) {
            ASSERT_FALSE(links) << c.name;
            EXPECT_EQ(links.error().code(), c.error_code) << c.name;
            continue;
        }
        ASSERT_TRUE(links) << c.name << ": " << links.error().message();
        EXPECT_EQ(in.secret, c.secret) << c.name;
        EXPECT_EQ(in.auth_type, "password") << c.name;
        EXPECT_EQ(in.username, "pw-user") << c.name;
        EXPECT_EQ(in.private_key_path, std::nullopt) << c.name;
    }
}

TEST_F(Resolve, MissingIdentityAndMissingPassword) {
    auto in = own_profile("s1");
    in.group_name.reset();
    auto gone = resolve(in, {"i-gone", {}}, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "validation.invalid_value");
    EXPECT_EQ(gone.error().message(),
              "the identity this server uses no longer exists; choose another");

    ASSERT_TRUE(vault::platform::delete_secret("identity::ipw"));
    auto no_password = resolve(in, {"ipw", {}}, true);
    ASSERT_FALSE(no_password);
    EXPECT_EQ(no_password.error().message(),
              "the identity's password is not stored in the OS keyring; set it again on the "
              "identity");
}

TEST_F(Resolve, RewriteReportsTheFailedServerAndSavesTheOthers) {
    for (int n = 1; n <= 5; ++n) {
        auto in = own_profile("s" + std::to_string(n), "server " + std::to_string(n));
        in.group_name.reset();
        save_row(in, {"ipw", {}});
    }
    // The second one holds options that no longer validate.
    exec(R"(UPDATE servers SET ssh_options_json = '{"keepalive_secs":1}' WHERE id = 's2')");

    sync_worker::Worker worker;
    auto report = ci::rewrite_servers(*db_, &worker, {"s1", "s2", "s3", "s4", "s5"});
    {
        // What was saved again is sync's news.
        std::lock_guard lock(worker.schedule_mutex);
        EXPECT_TRUE(worker.schedule.nudge_at.has_value());
    }
    EXPECT_EQ(report.updated, (std::vector<std::string>{"s1", "s3", "s4", "s5"}));
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(
        report.failed[0],
        (ci::RewriteFailure{"s2", "server 2", "keepalive must be between 5 and 600 seconds"}));
    EXPECT_EQ(report.summary(), "4 servers updated, 1 not updated");
    EXPECT_EQ(records::write(report),
              R"({"updated":["s1","s3","s4","s5"],"failed":[{"server_id":"s2","name":"server 2",)"
              R"("message":"keepalive must be between 5 and 600 seconds"}]})");

    // The saved ones took the identity's login and a copy of its password.
    auto c = db_->lock();
    for (const char* id : {"s1", "s5"}) {
        auto server = database::load_profile(*c, id);
        ASSERT_TRUE(server && *server) << id;
        EXPECT_EQ((*server)->username, "pw-user") << id;
        EXPECT_EQ((*server)->auth_type, "password") << id;
        EXPECT_EQ(keyring_->items()[std::string("server::") + id], "pw-secret") << id;
    }
    auto failed = database::load_profile(*c, "s2");
    ASSERT_TRUE(failed && *failed);
    EXPECT_EQ((*failed)->username, "own-user");
    EXPECT_FALSE(keyring_->items().contains("server::s2"));
}

TEST(RewriteSummary, Texts) {
    EXPECT_EQ(ci::RewriteReport::summary(0, 0), "0 servers updated");
    EXPECT_EQ(ci::RewriteReport::summary(3, 0), "3 servers updated");
    EXPECT_EQ(ci::RewriteReport::summary(4, 1), "4 servers updated, 1 not updated");
}

TEST_F(Resolve, FolderPathAndGroupProxy) {
    auto path = ci::folder_path("group", " prod / /eu/ ");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "prod/eu");
    auto empty = ci::folder_path("group", " / ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "a group is required");
    auto two_lines = ci::folder_path("target", "a\nb/c");
    ASSERT_FALSE(two_lines);
    EXPECT_EQ(two_lines.error().message(), "the group name must be a single line");

    EXPECT_FALSE(ci::group_proxy(*db_, "prod/eu"));
    exec(R"(UPDATE group_defaults SET ssh_options_json =
        '{"proxy":{"kind":"socks5","host":"proxy.example","port":1080,"username":"pu"}}'
        WHERE group_name = 'prod')");
    auto proxy = ci::group_proxy(*db_, "prod/eu/web");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, "proxy.example");
}

TEST_F(Resolve, ServerNameFallsBackToTheId) {
    auto in = own_profile("s1", "the web one");
    save_row(in);
    EXPECT_EQ(ci::server_name(*db_, "s1"), "the web one");
    EXPECT_EQ(ci::server_name(*db_, "nope"), "nope");
}

}  // namespace
}  // namespace klv::test

// The identity rows and server links over a real SQLite file: the link rules, the validation
// texts, the upsert's time stamps, the list order and what a delete leaves behind.

#include "inventory/identities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/rows/rows_fixture.hpp"

namespace klv::test {
namespace {

namespace ids = klv::identities;

class IdentityRows : public RowsTest {
  protected:
    void plant_identity(const std::string& id, const std::string& name,
                        const std::string& auth = "key") {
        exec(fmt::format(
            "INSERT INTO identities (id, name, username, auth_type, created_at, updated_at) "
            "VALUES ('{}', '{}', 'deploy', '{}', 'c', 'u')",
            id, name, auth));
    }
};

TEST_F(IdentityRows, LinkRules) {
    plant_identity("i1", "deploy");
    plant_server("s1", "web");
    struct Case {
        const char* name;
        std::optional<std::string> stored_identity;
        std::optional<std::string> stored_json;  // written as is, to read back
        ids::ServerLinks expected;
    };
    const Case reads[] = {
        {"nothing stored", std::nullopt, std::nullopt, {}},
        {"identity and list", "i1", R"(["port","username"])", {"i1", {"port", "username"}}},
        {"unknown names are dropped", std::nullopt, R"(["bogus","port",7])", {{}, {"port"}}},
        {"unsorted and repeated names",
         std::nullopt,
         R"(["username","port","username"])",
         {{}, {"port", "username"}}},
        {"unreadable JSON reads as empty", "i1", "[not json", {"i1", {}}},
        {"an object is no list", std::nullopt, R"({"port":1})", {}},
    };
    for (const auto& c : reads) {
        auto st = db_.prepare("UPDATE servers SET identity_id = ?1, overrides_json = ?2");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, c.stored_identity));
        ASSERT_TRUE(st->bind(2, c.stored_json));
        ASSERT_TRUE(st->run());
        auto links = ids::links(db_, "s1");
        ASSERT_TRUE(links) << c.name;
        EXPECT_EQ(*links, c.expected) << c.name;
    }

    auto missing = ids::links(db_, "no-such-server");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, ids::ServerLinks{});

    // Writing: known names sorted by byte order, NULL when none remain.
    ASSERT_TRUE(ids::set_links(
        db_, "s1", ids::ServerLinksInput{"i1", {"username", "ssh_options", "x", "environment"}}));
    EXPECT_EQ(text("SELECT overrides_json FROM servers"),
              R"(["environment","ssh_options","username"])");
    EXPECT_EQ(text("SELECT identity_id FROM servers"), "i1");
    ASSERT_TRUE(ids::set_links(db_, "s1", ids::ServerLinks{std::nullopt, {}}));
    EXPECT_EQ(text("SELECT overrides_json FROM servers"), "<null>");
    EXPECT_EQ(text("SELECT identity_id FROM servers"), "<null>");
    ASSERT_TRUE(ids::set_links(db_, "s1", ids::ServerLinksInput{std::nullopt, {"nope"}}));
    EXPECT_EQ(text("SELECT overrides_json FROM servers"), "<null>");

    auto gone = ids::set_links(db_, "s1", ids::ServerLinks{"i-gone", {"port"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the identity no longer exists");
    EXPECT_EQ(text("SELECT overrides_json FROM servers"), "<null>");
}

TEST_F(IdentityRows, AllLinksListsExactlyTheLinkedServers) {
    plant_identity("i1", "deploy");
    plant_server("plain", "plain");
    plant_server("linked", "linked", ", identity_id", ", 'i1'");
    plant_server("own", "own", ", overrides_json", R"(, '["port"]')");
    plant_server("junk", "junk", ", overrides_json", ", '[\"bogus\"]'");
    auto all = ids::all_links(db_);
    ASSERT_TRUE(all);
    const std::map<std::string, ids::ServerLinks> expected = {{"linked", {"i1", {}}},
                                                              {"own", {std::nullopt, {"port"}}}};
    EXPECT_EQ(*all, expected);
}

TEST(IdentityValidate, FirstFailingRuleWins) {
    auto valid = [] {
        return ids::IdentityInput{.name = "deploy",
                                  .username = "deploy",
                                  .auth_type = "key",
                                  .private_key_path = "/home/ops/.ssh/id_ed25519"};
    };
    struct Case {
        const char* name;
        void (*edit)(ids::IdentityInput&);
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {"valid", [](ids::IdentityInput&) {}, "", ""},
        {"no name", [](ids::IdentityInput& i) { i.name = "  "; }, "name",
         "an identity name is required"},
        {"long name", [](ids::IdentityInput& i) { i.name = std::string(101, 'a'); }, "name",
         "the identity name must be a single line of at most 100 characters"},
        {"100 characters of two bytes are fine",
         [](ids::IdentityInput& i) {
             i.name.clear();
             for (int n = 0; n < 100; ++n)
                 i.name += "é";
         },
         "", ""},
        {"two-line name", [](ids::IdentityInput& i) { i.name = "a\nb"; }, "name",
         "the identity name must be a single line of at most 100 characters"},
        {"no user", [](ids::IdentityInput& i) { i.username.clear(); }, "username",
         "a user name is required"},
        {"option-like user", [](ids::IdentityInput& i) { i.username = "-oProxyCommand=x"; },
         "username", "username must not start with '-'"},
        {"user with a blank", [](ids::IdentityInput& i) { i.username = "a b"; }, "username",
         "username must not contain whitespace or control characters"},
        {"unknown auth", [](ids::IdentityInput& i) { i.auth_type = "agent"; }, "auth_type",
         "the authentication type must be password or key"},
        {"quoted key path", [](ids::IdentityInput& i) { i.private_key_path = "/a\"b"; },
         "private_key_path", "the key file path must be a single line without double quotes"},
        {"blank key path", [](ids::IdentityInput& i) { i.private_key_path = " "; },
         "private_key_path", "the key file path must be 1 to 4096 characters"},
        {"empty key path means none", [](ids::IdentityInput& i) { i.private_key_path = ""; }, "",
         ""},
        {"password in the user name",
         [](ids::IdentityInput& i) {
             i.auth_type = "password";
             i.username = "hunter2x";
             i.secret = "hunter2";
         },
         "secret", "a password must not be copied into identity metadata"},
        {"password in the key path",
         [](ids::IdentityInput& i) {
             i.private_key_path = "/keys/s3cr3t";
             i.secret = "s3cr3t";
         },
         "secret", "a password must not be copied into identity metadata"},
        {"empty secret is none", [](ids::IdentityInput& i) { i.secret = ""; }, "", ""},
    };
    for (const auto& c : cases) {
        auto input = valid();
        c.edit(input);
        auto problem = ids::validate(input);
        EXPECT_EQ(problem ? problem->first : "", c.field) << c.name;
        EXPECT_EQ(problem ? problem->second : "", c.message) << c.name;
    }
    EXPECT_EQ(ids::IdentityInput::persistent_text(valid()),
              "deploy\ndeploy\n/home/ops/.ssh/id_ed25519");
}

TEST_F(IdentityRows, UpsertListGetAndDelete) {
    ids::IdentityInput in{.name = "Zeta",
                          .username = "z",
                          .auth_type = "key",
                          .private_key_path = "",
                          .secret = "never stored"};
    auto first = ids::upsert(db_, "id-z", in);
    ASSERT_TRUE(first);
    EXPECT_EQ(text("SELECT created_at FROM identities WHERE id = 'id-z'"), *first);
    EXPECT_EQ(text("SELECT private_key_path FROM identities WHERE id = 'id-z'"), "<null>");
    exec("UPDATE identities SET created_at = '2020-01-01T00:00:00+00:00'");
    in.name = "zeta";
    in.auth_type = "password";
    in.private_key_path = "/k";
    auto second = ids::upsert(db_, "id-z", in);
    ASSERT_TRUE(second);
    EXPECT_EQ(text("SELECT created_at FROM identities"), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(text("SELECT updated_at FROM identities"), *second);
    EXPECT_EQ(text("SELECT name || auth_type || private_key_path FROM identities"),
              "zetapassword/k");
    // No column anywhere holds the secret.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE name || username || auth_type || "
                     "ifnull(private_key_path, '') LIKE '%never%'"),
              0);

    ASSERT_TRUE(ids::upsert(db_, "id-b", {.name = "alpha", .username = "a", .auth_type = "key"}));
    ASSERT_TRUE(ids::upsert(db_, "id-a", {.name = "Alpha", .username = "a", .auth_type = "key"}));
    auto all = ids::list(db_);
    ASSERT_TRUE(all);
    std::vector<std::string> order;
    for (const auto& i : *all)
        order.push_back(i.id);
    EXPECT_EQ(order, (std::vector<std::string>{"id-a", "id-b", "id-z"}));

    plant_server("s2", "b-server", ", identity_id", ", 'id-z'");
    plant_server("s1", "a-server", ", identity_id", ", 'id-z'");
    plant_server("s3", "other", ", identity_id", ", 'id-a'");
    exec(
        "INSERT INTO group_defaults (group_name, identity_id, updated_at) VALUES "
        "('prod', 'id-z', 'u'), ('dev', 'id-a', 'u')");
    auto got = ids::get(db_, "id-z");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->server_count, 2);
    EXPECT_EQ((*got)->private_key_path, "/k");
    auto none = ids::get(db_, "nope");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto refs = ids::secret_refs(db_);
    ASSERT_TRUE(refs);
    std::sort(refs->begin(), refs->end());
    EXPECT_EQ(*refs,
              (std::vector<std::string>{"identity::id-a", "identity::id-b", "identity::id-z"}));

    auto used_by = ids::delete_rows(db_, "id-z");
    ASSERT_TRUE(used_by);
    EXPECT_EQ(*used_by, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE id = 'id-z'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM servers WHERE identity_id IS NULL"), 2);
    EXPECT_EQ(text("SELECT identity_id FROM servers WHERE id = 's3'"), "id-a");
    EXPECT_EQ(text("SELECT identity_id FROM group_defaults WHERE group_name = 'prod'"), "<null>");
    EXPECT_EQ(text("SELECT identity_id FROM group_defaults WHERE group_name = 'dev'"), "id-a");
}

}  // namespace
}  // namespace klv::test

// Servers' own values when the defaults that reach them change without the user choosing it:
// the start-up migration of nested folder paths and a server pulled by sync, over real SQLite
// files built with the real upgrade steps.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "inventory/group_defaults.hpp"
#include "inventory/identities.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace gd = group_defaults;

std::string text(database::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st || !st->step().value_or(false)) return "<no row>";
    return st->is_null(0) ? "<null>" : st->column_text(0);
}

std::string server_sql(const std::string& id, const std::string& group, int port,
                       const std::string& overrides = "NULL") {
    return fmt::format(
        "INSERT INTO servers (id, name, host, port, username, group_name, overrides_json, "
        "created_at, updated_at) VALUES ('{0}', '{0}', '{0}.example', {1}, 'ops', '{2}', {3}, "
        "'t', 't');",
        id, port, group, overrides);
}

class OwnValues : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("HOME", dir_.path().string()); }

    // A database file left by a build whose schema stops before the nested-folder step.
    void build_before_step_22(const std::string& sql) {
        auto c = sqlite::Connection::open(dir_.path() / database::kFileName);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("BEGIN"));
        ASSERT_TRUE(database::apply_steps(*c, database::steps(), 0, 21));
        auto st = c->exec(sql);
        ASSERT_TRUE(st) << st.error().display();
        ASSERT_TRUE(c->exec("COMMIT"));
    }

    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(OwnValues, MigrationKeepsWhatNestedServersHadAgainstTheirParentsDefaults) {
    build_before_step_22(
        "INSERT INTO group_defaults (group_name, port, updated_at) VALUES ('prod', 2200, 't'), "
        "('a / b', 2300, 't'), ('a/b', 2400, 't'), (' staging ', 2500, 't');" +
        server_sql("s1", "prod / eu", 22) +  // differs from prod's port: keeps it
        server_sql("s2", "prod/eu", 2200) +  // equals it: nothing to keep
        server_sql("s3", "prod", 22) +       // not nested: left alone
        server_sql("s4", "prod/eu", 23, "'[\"environment\"]'") +  // joins its list
        server_sql("s5", "prod/eu", 24, "'[\"port\"]'") +         // already listed
        server_sql("s6", "prod/eu", 25) + "UPDATE servers SET org_grant_id = 'g' WHERE id = 's6';");

    // Without the rules from above the store the step still refuses.
    ASSERT_FALSE(database::open(dir_.path()));
    auto c = database::open(dir_.path(), {.nested_folder_paths = gd::migrate_paths});
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(database::schema_version(*c).value(), database::kSchemaVersion);

    EXPECT_EQ(text(*c,
                   "SELECT group_concat(id || '=' || coalesce(overrides_json, '-'), ' ') FROM "
                   "(SELECT * FROM servers ORDER BY id)"),
              R"(s1=["port"] s2=- s3=- s4=["environment","port"] s5=["port"] s6=-)");
    // A path whose normal form is taken keeps its spelling; the others are renamed.
    EXPECT_EQ(text(*c,
                   "SELECT group_concat(group_name || ':' || port, ' ') FROM (SELECT * FROM "
                   "group_defaults ORDER BY group_name)"),
              "a / b:2300 a/b:2400 prod:2200 staging:2500");
}

TEST_F(OwnValues, APulledServerSettlesItsIdentityLinkAndKeepsDifferingValues) {
    auto c = database::open(dir_.path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "INSERT INTO group_defaults (group_name, port, updated_at) VALUES ('f', 2200, 't');" +
        server_sql("s1", "f", 22)));
    identities::IdentityInput same{.name = "same", .username = "ops", .auth_type = "key"};
    identities::IdentityInput other{.name = "other", .username = "root", .auth_type = "key"};
    ASSERT_TRUE(identities::upsert(*c, "i-same", same));
    ASSERT_TRUE(identities::upsert(*c, "i-other", other));

    using Kind = gd::PulledIdentity::Kind;
    struct Case {
        const char* name;
        const char* linked_before;  // nullptr: none
        Kind kind;
        const char* pulled_id;  // for Kind::local
        std::optional<std::string> linked_after;
    } cases[] = {
        {"not stated, the login still matches", "i-same", Kind::not_stated, "", "i-same"},
        {"not stated, the login differs", "i-other", Kind::not_stated, "", std::nullopt},
        {"stated as none", "i-same", Kind::none, "", std::nullopt},
        {"a local identity", nullptr, Kind::local, "i-other", "i-other"},
        {"a local identity unknown here", "i-same", Kind::local, "gone", std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(
            c->exec(fmt::format("UPDATE servers SET identity_id = {}, overrides_json = NULL",
                                k.linked_before ? fmt::format("'{}'", k.linked_before) : "NULL")));
        ASSERT_TRUE(gd::note_pulled_server(*c, "s1", {k.kind, k.pulled_id}));
        auto links = identities::links(*c, "s1");
        ASSERT_TRUE(links);
        EXPECT_EQ(links->identity_id, k.linked_after);
        // Port 22 differs from the folder's 2200, so it becomes the server's own either way.
        EXPECT_EQ(links->overrides, std::vector<std::string>{"port"});
    }
    EXPECT_TRUE(gd::note_pulled_server(*c, "missing", {}));
}

TEST(FolderPaths, RenamedPath) {
    const std::tuple<const char*, const char*, const char*, std::optional<std::string>> cases[] = {
        {"a", "a", "x", "x"},
        {"a/b/c", "a", "x", "x/b/c"},
        {"ab", "a", "x", std::nullopt},
        {"a/b", "a/b", "q", "q"},
        {"a", "a/b", "q", std::nullopt},
        {"a/b", "a", "a/b", "a/b/b"},
        {"", "a", "x", std::nullopt},
    };
    for (const auto& [path, from, to, want] : cases)
        EXPECT_EQ(gd::renamed_path(path, from, to), want) << path << " " << from << " " << to;
}

}  // namespace
}  // namespace klv::test

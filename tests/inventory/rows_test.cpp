// The folder-defaults rows over a real, migrated SQLite file: saving and deleting, reading damaged
// rows, the effective defaults of a path, and rewriting a batch under normal-form paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inventory/group_defaults.hpp"
#include "store/rows/rows_fixture.hpp"

namespace klv::test {
namespace {

using group_defaults::GroupDefaults;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class GroupDefaultsRows : public RowsTest {
  protected:
    void save(const GroupDefaults& record) {
        auto st = group_defaults::save(db_, record);
        ASSERT_TRUE(st) << st.error().display();
    }
    std::optional<GroupDefaults> effective(const std::optional<std::string>& path) {
        auto r = group_defaults::for_group(db_, path);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::nullopt;
    }
    std::vector<GroupDefaults> all() {
        auto r = group_defaults::list(db_);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::vector<GroupDefaults>{};
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : all())
            out.push_back(r.group_name);
        return out;
    }
    // A row written directly, as another build or a damaged file may have left it.
    void plant(const std::string& group_name, const std::string& port,
               const std::string& options_json, const std::string& updated_at = "'then'") {
        exec(
            "INSERT INTO group_defaults (group_name, username, port, identity_id, environment, "
            "ssh_options_json, updated_at) VALUES (" +
            group_name + ", 'u', " + port + ", NULL, NULL, " + options_json + ", " + updated_at +
            ")");
    }
};

TEST_F(GroupDefaultsRows, SaveWritesEveryColumnAndTheTimeOfTheSave) {
    models::SshOptions options;
    options.keepalive_secs = 30;
    options.env_vars = {{"LANG", "C"}};
    GroupDefaults record{"prod/eu", "ops", 2222, " id-1 ", "production", options, "stale"};
    save(record);

    auto rows = all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].group_name, "prod/eu");
    EXPECT_EQ(rows[0].username, "ops");
    EXPECT_EQ(rows[0].port, 2222);
    EXPECT_EQ(rows[0].identity_id, " id-1 ");
    EXPECT_EQ(rows[0].environment, "production");
    EXPECT_EQ(rows[0].ssh_options, options);
    // The record's own time is not stored: the save's is, in the store's form.
    EXPECT_THAT(rows[0].updated_at,
                MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9])"
                             R"((\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)"));
    EXPECT_EQ(text("SELECT ssh_options_json FROM group_defaults"), records::write(options));

    // A second save replaces every column, absent values included.
    save(GroupDefaults{"prod/eu", std::nullopt, 22});
    rows = all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, std::nullopt);
    EXPECT_EQ(rows[0].port, 22);
    EXPECT_EQ(rows[0].identity_id, std::nullopt);
    EXPECT_EQ(rows[0].environment, std::nullopt);
    EXPECT_EQ(rows[0].ssh_options, std::nullopt);
    EXPECT_EQ(text("SELECT ssh_options_json IS NULL FROM group_defaults"), "1");
}

TEST_F(GroupDefaultsRows, SaveThatDefinesNothingDeletesTheRow) {
    save(GroupDefaults{"a", "deploy"});
    save(GroupDefaults{"a/b", std::nullopt, 2222});
    ASSERT_TRUE(effective("a/b/c"));
    EXPECT_EQ(effective("a/b/c")->username, "deploy");

    save(GroupDefaults{"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       "now"});
    EXPECT_THAT(paths(), ElementsAre("a/b"));
    auto left = effective("a/b/c");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->username, std::nullopt);
    EXPECT_EQ(left->port, 2222);

    // Nothing to delete is no error either.
    save(GroupDefaults{"never/saved"});
    EXPECT_THAT(paths(), ElementsAre("a/b"));
}

TEST_F(GroupDefaultsRows, RemoveTakesThePathAsGiven) {
    save(GroupDefaults{"a", "u"});
    save(GroupDefaults{" a", "v"});  // save does not normalise either
    ASSERT_TRUE(group_defaults::remove(db_, "a "));
    ASSERT_TRUE(group_defaults::remove(db_, "A"));
    EXPECT_THAT(paths(), ElementsAre(" a", "a"));
    ASSERT_TRUE(group_defaults::remove(db_, "a"));
    EXPECT_THAT(paths(), ElementsAre(" a"));
}

TEST_F(GroupDefaultsRows, DeepestFolderWinsFieldByField) {
    models::SshOptions shallow;
    shallow.forward_agent = true;
    shallow.keepalive_secs = 30;
    models::SshOptions deep;
    deep.compression = true;
    save(GroupDefaults{"prod", "deploy", 2222, "id-p", std::nullopt, shallow});
    save(GroupDefaults{"prod/eu", "ops", std::nullopt, std::nullopt, "production"});
    save(
        GroupDefaults{"prod/eu/web", std::nullopt, std::nullopt, std::nullopt, std::nullopt, deep});
    const std::string eu_time =
        text("SELECT updated_at FROM group_defaults WHERE group_name = 'prod/eu'");

    struct Case {
        const char* path;
        std::optional<GroupDefaults> expected;  // updated_at compared apart
    };
    const Case cases[] = {
        {"prod/eu", GroupDefaults{"prod/eu", "ops", 2222, "id-p", "production", shallow}},
        {"prod/eu/db", GroupDefaults{"prod/eu", "ops", 2222, "id-p", "production", shallow}},
        // Options come whole from one folder, never key by key.
        {"prod/eu/web", GroupDefaults{"prod/eu/web", "ops", 2222, "id-p", "production", deep}},
        {" prod / eu /web/ ",
         GroupDefaults{"prod/eu/web", "ops", 2222, "id-p", "production", deep}},
        {"prod", GroupDefaults{"prod", "deploy", 2222, "id-p", std::nullopt, shallow}},
        {"prod/us/x", GroupDefaults{"prod", "deploy", 2222, "id-p", std::nullopt, shallow}},
        {"production", std::nullopt},
        {"eu", std::nullopt},
        {"Prod/eu", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = effective(c.path);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
        if (!got) continue;
        GroupDefaults want = *c.expected;
        want.updated_at = got->updated_at;
        EXPECT_EQ(*got, want) << c.path;
    }
    EXPECT_EQ(effective("prod/eu/db")->updated_at, eu_time);
}

TEST_F(GroupDefaultsRows, TheShallowFolderAloneGivesItsValues) {
    save(GroupDefaults{"prod", "deploy", 2222});
    save(GroupDefaults{"prod/eu", "ops"});
    auto web = effective("prod/eu/web");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->username, "ops");
    EXPECT_EQ(web->port, 2222);
    EXPECT_EQ(web->group_name, "prod/eu");

    save(GroupDefaults{"a", "only-a", 2200});
    auto c = effective("a/b/c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->group_name, "a");
    EXPECT_EQ(c->username, "only-a");
    EXPECT_EQ(c->port, 2200);
}

TEST_F(GroupDefaultsRows, LookupsAreCaseSensitiveButTheListingIsNot) {
    save(GroupDefaults{"prod", "lower"});
    save(GroupDefaults{"Prod", "upper"});
    save(GroupDefaults{"b", "b"});
    save(GroupDefaults{"Q", "q"});
    save(GroupDefaults{"a", "a"});
    EXPECT_THAT(paths(), ElementsAre("a", "b", "Prod", "prod", "Q"));
    EXPECT_EQ(effective("prod/x")->username, "lower");
    EXPECT_EQ(effective("Prod/x")->username, "upper");
    EXPECT_EQ(effective("PROD"), std::nullopt);
}

TEST_F(GroupDefaultsRows, BlankPathsNeverReachTheDatabase) {
    save(GroupDefaults{"a", "u"});
    exec("DROP TABLE group_defaults");
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \t "), std::optional<std::string>(" / / ")}) {
        auto r = group_defaults::for_group(db_, path);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, std::nullopt);
    }
    // A real path does need the table, so the blank ones above did not look.
    EXPECT_FALSE(group_defaults::for_group(db_, "a"));
}

TEST_F(GroupDefaultsRows, DamagedOptionsReadAsAbsent) {
    plant("'not json'", "22", "'{not json'");
    plant("'wrong type'", "22", "'{\"keepalive_secs\":\"soon\"}'");
    plant("'number'", "22", "5");
    plant("'blob'", "22", "x'7b7d'");
    plant("'good'", "22", "'{\"compression\":true}'");
    auto rows = all();
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.username, "u") << r.group_name;
        EXPECT_EQ(r.port, 22) << r.group_name;
        EXPECT_EQ(r.updated_at, "then") << r.group_name;
        if (r.group_name == "good") {
            ASSERT_TRUE(r.ssh_options);
            EXPECT_TRUE(r.ssh_options->compression);
        } else {
            EXPECT_EQ(r.ssh_options, std::nullopt) << r.group_name;
        }
    }
    EXPECT_EQ(effective("not json/x")->username, "u");
}

TEST_F(GroupDefaultsRows, BadRowsAreReadErrors) {
    struct Case {
        const char* name;
        std::string group_name, port, updated_at;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"port too large", "'a'", "65536", "'t'", "column `port`"},
        {"negative port", "'a'", "-1", "'t'", "column `port`"},
        {"port as text", "'a'", "'twenty-two'", "'t'", "column `port`"},
        {"no path", "NULL", "22", "'t'", "column `group_name`"},
        {"time as bytes", "'a'", "22", "x'74'", "column `updated_at`"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM group_defaults");
        plant(c.group_name, c.port, "NULL", c.updated_at);
        save(GroupDefaults{"z", "fine"});
        // One bad row fails the listing as a whole.
        auto listed = group_defaults::list(db_);
        ASSERT_FALSE(listed) << c.name;
        EXPECT_THAT(listed.error().display(), HasSubstr(c.error)) << c.name;
        if (c.group_name == "'a'") {
            auto found = group_defaults::for_group(db_, "a/b");
            ASSERT_FALSE(found) << c.name;
            EXPECT_THAT(found.error().display(), HasSubstr(c.error)) << c.name;
        }
    }
}

TEST_F(GroupDefaultsRows, PortsAtTheEdgesRead) {
    plant("'low'", "0", "NULL");
    plant("'high'", "65535", "NULL");
    plant("'none'", "NULL", "NULL");
    auto rows = all();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].group_name, "high");
    EXPECT_EQ(rows[0].port, 65535);
    EXPECT_EQ(rows[1].port, 0);
    EXPECT_EQ(rows[2].port, std::nullopt);
}

TEST_F(GroupDefaultsRows, BatchUnderNormalFormLetsTheNormalRowWin) {
    std::vector<GroupDefaults> records = {
        {"a", "normal-a"}, {" a ", "spelt-a"}, {"b/ c", "spelt-bc-1"}, {"b /c", "spelt-bc-2"},
        {"d", "normal-d"}, {" / ", "blank"},   {"e/ f ", "only-e-f"},
    };
    ASSERT_TRUE(group_defaults::save_normalized(db_, records));
    auto rows = all();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : rows)
        got.emplace_back(r.group_name, r.username.value_or("<none>"));
    EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>("a", "normal-a"),
                                 // both spelt differently: the later one of the two wins
                                 std::pair<std::string, std::string>("b/c", "spelt-bc-2"),
                                 std::pair<std::string, std::string>("d", "normal-d"),
                                 std::pair<std::string, std::string>("e/f", "only-e-f")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_defaults WHERE group_name = ''"), 0);
}

}  // namespace
}  // namespace klv::test

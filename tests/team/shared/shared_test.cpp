// The runbooks and snippets this device's shared vaults hold, on a real database file with real
// item bodies: what is listed, in which order, with which levels, and how a runbook id resolves
// for a run and for a view.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "runbooks/approvals/approvals.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/team_shared.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/rows/rows.hpp"
#include "support/org_policy.hpp"
#include "support/temp_dir.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/shared/shared.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"

namespace klv::test {
namespace {

using team_items::TeamItem;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";  // the policy's org
constexpr const char* kBeta = "7e1f0c2a-3b4d-4e5f-8a6b-9c0d1e2f3a4b";

std::string yaml(const std::string& name, const std::string& command = "true") {
    return "name: " + name + "\nsteps: [{name: a, command: '" + command + "'}]\n";
}

class SharedLists : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
        vault("s-acme", kAcme, "shared", "reader");
        vault("i-acme", kAcme, "inventory", "writer");
        vault("a-acme", kAcme, "access", "writer");
        vault("s-beta", kBeta, "shared", "writer");
    }
    void TearDown() override { team_shared::set_lookups({}); }

    void vault(const std::string& id, const std::string& org, const std::string& purpose,
               const std::string& role) {
        team_store::TeamVault v;
        v.vault_id = id;
        v.org_id = org;
        v.purpose = purpose;
        v.role = role;
        v.key_epoch = 1;
        ASSERT_TRUE(team_store::upsert_vault(*db_, v));
    }
    void put(const std::string& vault, const std::string& id, const TeamItem& item) {
        auto body = item.to_json();
        ASSERT_TRUE(body) << body.error().display();
        ASSERT_TRUE(team_store::write_local(*db_, vault, id,
                                            std::string(team_items::type_name(item.kind)),
                                            item.is_tombstone(), *body));
    }
    void runbook(const std::string& vault, const std::string& id, const std::string& name,
                 std::vector<sync_items::RunbookVersionData> versions = {}) {
        put(vault, id,
            TeamItem::live(sync_items::RunbookData{name, "d " + name, yaml(name), versions}));
    }
    void claim(const nlohmann::json& orgs) {
        policy_.store(
            *db_, policy_.claims(*db_, {{"resource_access", {{"version", "1"}, {"orgs", orgs}}}}));
    }
    std::vector<std::string> names() {
        auto list = team_shared::from_vaults::shared_runbooks(*db_);
        EXPECT_TRUE(list) << list.error().display();
        std::vector<std::string> out;
        for (const auto& s : *list)
            out.push_back(s.runbook.name);
        return out;
    }

    TempDir dir_;
    OrgPolicy policy_;
    std::optional<database::Connection> db_;
};

TEST_F(SharedLists, OnlySharedVaultsListedInLowerCaseOrderWithTheirLevels) {
    runbook("s-acme", "abcdef00-0000-4000-8000-000000000001", "backup");
    runbook("s-acme", "00000000-0000-4000-8000-000000000002", "Apply");
    runbook("s-acme", "00000000-0000-4000-8000-000000000003", "gone");
    put("s-acme", "00000000-0000-4000-8000-000000000003",
        TeamItem::tombstone(team_items::TeamItemKind::Runbook));
    runbook("i-acme", "00000000-0000-4000-8000-000000000004", "inventory runbook");
    runbook("a-acme", "00000000-0000-4000-8000-000000000005", "access runbook");
    runbook("s-beta", "00000000-0000-4000-8000-000000000006", "Beta's");
    put("s-acme", "00000000-0000-4000-8000-000000000011",
        TeamItem::live(sync_items::SnippetData{"not a runbook", "ls", {}}));
    ASSERT_TRUE(team_store::write_local(*db_, "s-acme", "00000000-0000-4000-8000-000000000007",
                                        "runbook", false, std::string("{broken")));

    EXPECT_EQ(names(), (std::vector<std::string>{"Apply", "backup", "Beta's"}));
    auto list = *team_shared::from_vaults::shared_runbooks(*db_);
    const auto& apply = list[0];
    EXPECT_EQ(apply.org_id, kAcme);
    EXPECT_EQ(apply.runbook.id, "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(apply.runbook.description, "d Apply");
    EXPECT_EQ(apply.runbook.content_yaml, yaml("Apply"));
    EXPECT_FALSE(apply.runbook.builtin);
    EXPECT_EQ(apply.runbook.created_at, "");
    EXPECT_EQ(apply.runbook.updated_at, "shared:d4557eddfc1ca8e0");  // hashlib's digest
    EXPECT_EQ(apply.permissions, (std::vector<std::string>{"view", "use"})) << "a reader";
    EXPECT_EQ(list[2].permissions,
              (std::vector<std::string>{"view", "use", "edit", "approve", "manage"}))
        << "a writer";
    EXPECT_FALSE(apply.latest_version_number);

    // The claim decides over the role once it names the organisation.
    claim({{{"org_id", kAcme},
            {"vault", {"use"}},
            {"runbooks",
             {{{"id", "abcdef00-0000-4000-8000-000000000001"}, {"permissions", {"edit"}}}}}}});
    list = *team_shared::from_vaults::shared_runbooks(*db_);
    EXPECT_EQ(list[0].permissions, (std::vector<std::string>{"view", "use"}));
    EXPECT_EQ(list[1].permissions, (std::vector<std::string>{"view", "use", "edit"}));
}

TEST_F(SharedLists, TheStampFollowsTheYamlAndTheLatestVersionIsTheLastEntry) {
    runbook("s-acme", "abcdef00-0000-4000-8000-000000000001", "rb",
            {{1, "a@example.com", "t1", "h1", yaml("rb", "one"), {}},
             {2, "b@example.com", "t2", "h2", yaml("rb", "two"), {}},
             {3, "c@example.com", "t3", "h3", {}, 1}});
    auto first =
        *team_shared::from_vaults::shared_runbook(*db_, "abcdef00-0000-4000-8000-000000000001");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->latest_version_number, 3u);
    EXPECT_EQ(first->latest_version_author, "c@example.com");
    runbook("s-acme", "abcdef00-0000-4000-8000-000000000001", "rb");  // the same text written again
    EXPECT_EQ(
        (*team_shared::from_vaults::shared_runbook(*db_, "abcdef00-0000-4000-8000-000000000001"))
            ->runbook.updated_at,
        first->runbook.updated_at);
    put("s-acme", "abcdef00-0000-4000-8000-000000000001",
        TeamItem::live(sync_items::RunbookData{"rb", "d rb", yaml("rb", "truE"), {}}));
    EXPECT_NE(
        (*team_shared::from_vaults::shared_runbook(*db_, "abcdef00-0000-4000-8000-000000000001"))
            ->runbook.updated_at,
        first->runbook.updated_at);
    EXPECT_FALSE(
        *team_shared::from_vaults::shared_runbook(*db_, "ABCDEF00-0000-4000-8000-000000000001"))
        << "ids match exactly";
}

TEST_F(SharedLists, SnippetsListedByLabel) {
    put("s-acme", "00000000-0000-4000-8000-000000000012",
        TeamItem::live(sync_items::SnippetData{"zeta", "uptime", {"b"}}));
    put("s-beta", "00000000-0000-4000-8000-000000000011",
        TeamItem::live(sync_items::SnippetData{"Alpha", "df -h", {"a", "x"}}));
    put("i-acme", "00000000-0000-4000-8000-000000000013",
        TeamItem::live(sync_items::SnippetData{"hidden", "id", {}}));
    runbook("s-acme", "abcdef00-0000-4000-8000-000000000001", "a runbook");
    auto list = team_shared::from_vaults::shared_snippets(*db_);
    ASSERT_TRUE(list) << list.error().display();
    const std::vector<team_shared::SharedSnippet> expected = {
        {"00000000-0000-4000-8000-000000000011",
         kBeta,
         "Alpha",
         "df -h",
         {"a", "x"},
         {"view", "use", "edit", "approve", "manage"}},
        {"00000000-0000-4000-8000-000000000012", kAcme, "zeta", "uptime", {"b"}, {"view", "use"}},
    };
    EXPECT_EQ(*list, expected);
}

TEST_F(SharedLists, ARunResolvesToTheOwnRunbookElseAUsableSharedOne) {
    auto own_id = database::write_runbook_row(*db_, "mine", "", yaml("mine"), std::nullopt);
    ASSERT_TRUE(own_id) << own_id.error().display();
    runbook("s-acme", *own_id, "a shared one under the same id");
    runbook("s-acme", "00000000-0000-4000-8000-000000000021", "view only");
    runbook("s-acme", "00000000-0000-4000-8000-000000000022", "usable");
    claim({{{"org_id", kAcme},
            {"vault", {"use"}},
            {"runbooks",
             {{{"id", "00000000-0000-4000-8000-000000000021"}, {"permissions", {"view"}}}}}}});
    team_shared::install();

    struct Case {
        std::string id;
        const char* to_run;   // the name, or the error code
        const char* for_run;  // the name, or nullptr when it fails
    };
    const std::vector<Case> cases = {
        {*own_id, "mine", "mine"},
        {"00000000-0000-4000-8000-000000000022", "usable", "usable"},
        {"00000000-0000-4000-8000-000000000021", "policy.denied", "view only"},
        {"nowhere", "internal.unexpected", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto run = team_shared::runbook_to_run(*db_, c.id);
        if (run)
            EXPECT_EQ(run->name, c.to_run);
        else
            EXPECT_EQ(run.error().code(), c.to_run) << run.error().message();
        auto view = team_shared::runbook_for_run(*db_, c.id);
        if (c.for_run) {
            ASSERT_TRUE(view) << view.error().display();
            EXPECT_EQ(view->name, c.for_run);
        } else {
            EXPECT_FALSE(view);
        }
    }
    auto refused = team_shared::runbook_to_run(*db_, "00000000-0000-4000-8000-000000000021");
    EXPECT_EQ(refused.error().context().at("policy"), "resource.use");
    EXPECT_EQ(refused.error().message(),
              "Your organization does not let you run or copy it. Ask an organization admin, or "
              "whoever manages it, for access.");

    team_shared::set_lookups({});
    EXPECT_FALSE(team_shared::runbook_to_run(*db_, "00000000-0000-4000-8000-000000000022"))
        << "without the team side, nothing";
    EXPECT_TRUE(team_shared::shared_runbooks(*db_)->empty());
}

// Every path that runs a runbook (a saved preview, which a step's execution and an alert's run
// take too, and a schedule's pinned preview) asks for "use"; what only shows it does not.
TEST_F(SharedLists, RunningPathsAskForUseAndViewsDoNot) {
    const std::string view_only = "00000000-0000-4000-8000-000000000031";
    const std::string usable = "00000000-0000-4000-8000-000000000032";
    runbook("s-acme", view_only, "view only");
    runbook("s-acme", usable, "usable");
    claim({{{"org_id", kAcme},
            {"vault", {"use"}},
            {"runbooks", {{{"id", view_only}, {"permissions", {"view"}}}}}}});
    team_shared::install();
    for (const auto& [id, runs] : {std::pair{view_only, false}, std::pair{usable, true}}) {
        SCOPED_TRACE(id);
        auto saved = runbooks::preview_saved(*db_, id, std::nullopt);
        auto version = runbook_versions::ensure_current(*db_, id);
        ASSERT_TRUE(version) << version.error().display();
        auto pinned = runbooks::preview_pinned(*db_, id, version->id, std::nullopt);
        EXPECT_EQ(saved.has_value(), runs) << (saved ? "" : saved.error().message());
        EXPECT_EQ(pinned.has_value(), runs) << (pinned ? "" : pinned.error().message());
        if (!runs) {
            EXPECT_EQ(saved.error().code(), "policy.denied");
            EXPECT_EQ(pinned.error().code(), "policy.denied");
        }
        EXPECT_TRUE(team_shared::runbook_for_run(*db_, id)) << "a view needs no use";
    }
}

// An approval of a shared runbook names it by its item: the requester's device finds the
// reference for the runbook's own organisation only, and a local runbook needs none.
TEST(SharedApprovals, ASharedRunbookIsReferredToByItsItem) {
    TempDir dir;
    auto state = open_app_state(dir);
    ASSERT_TRUE(state);
    const std::string item = "00000000-0000-4000-8000-000000000041";
    {
        auto db = state->db.lock();
        team_store::TeamVault v;
        v.vault_id = "s-acme";
        v.org_id = kAcme;
        v.purpose = "shared";
        v.role = "reader";
        ASSERT_TRUE(team_store::upsert_vault(*db, v));
        auto body = TeamItem::live(sync_items::RunbookData{"rb", "", yaml("rb"), {}}).to_json();
        ASSERT_TRUE(team_store::write_local(*db, "s-acme", item, "runbook", false, *body));
        ASSERT_TRUE(
            database::write_runbook_row(*db, "mine", "", yaml("mine"), std::string("local-1")));
    }
    team_shared::install();
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {kAcme, item, item},
        {kBeta, item, std::nullopt},
        {kAcme, "local-1", std::nullopt},
        {kAcme, "nowhere", std::nullopt},
    };
    for (const auto& [org, id, ref] : cases) {
        auto got = commands::approvals::shared_runbook_ref(*state, org, id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, ref) << org << " " << id;
    }
    team_shared::set_lookups({});
}

}  // namespace
}  // namespace klv::test

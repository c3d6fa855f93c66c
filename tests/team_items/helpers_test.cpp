// The item helpers on a real database file: what live_items passes over and write_item's
// refusals, each leaving the table as it was.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/database.hpp"
#include "support/temp_dir.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::test {
namespace {

using team_items::TeamItem;
using team_items::TeamItemKind;

class Helpers : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
        add_vault("inv", "inventory", "writer");
        add_vault("acc", "access", "writer");
        add_vault("ro", "inventory", "reader");
    }
    void add_vault(const std::string& id, const std::string& purpose, const std::string& role) {
        team_store::TeamVault v;
        v.vault_id = id;
        v.org_id = "0b6a4a8e-2f1e-4c3b-9d5e-5b8e0a4e8b9c";
        v.purpose = purpose;
        v.role = role;
        v.key_epoch = 1;
        ASSERT_TRUE(team_store::upsert_vault(*db_, v));
    }
    void put(const std::string& vault, const std::string& id, const std::string& kind, bool deleted,
             std::optional<std::string> body) {
        ASSERT_TRUE(team_store::write_local(*db_, vault, id, kind, deleted, body));
    }
    static TeamItem note(const std::string& text) {
        return TeamItem::live(team_items::ServerNoteData{"s1", text, "me", "a", "b", "p"});
    }
    TempDir dir_;
    std::optional<database::Connection> db_;
};

TEST_F(Helpers, LiveItemsKeepOnlyReadableLiveItemsOfTheKind) {
    const auto good = *note("one").to_json();
    put("inv", "a1", "server_note", false, good);
    put("inv", "a2", "server_note", false, std::string("{not json"));
    put("inv", "a3", "server_note", true,
        std::string(R"({"type":"server_note","v":1,"deleted":true})"));
    put("inv", "a4", "server_note", false,
        std::string(R"({"type":"server_note","v":1,"deleted":true})"));
    put("inv", "a5", "server_note", false, std::nullopt);
    put("inv", "a6", "org_server", false, good);  // the kind column decides
    put("inv", "a7", "server_note", false,
        *TeamItem::live(team_items::MemberKeyData{"p", "f"}).to_json());
    put("inv", "a0", "server_note", false, *note("zero").to_json());
    put("acc", "a1", "server_note", false, *note("elsewhere").to_json());

    auto live = team_sync::live_items(*db_, "inv", TeamItemKind::ServerNote);
    ASSERT_TRUE(live) << live.error().display();
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[0].first, "a0");
    EXPECT_EQ((*live)[0].second, note("zero"));
    EXPECT_EQ((*live)[1].first, "a1");
    EXPECT_EQ((*live)[1].second, note("one"));

    auto none = team_sync::live_items(*db_, "nowhere", TeamItemKind::ServerNote);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Helpers, WriteItemRefusesAndWritesNothing) {
    const auto runbook = TeamItem::live(sync_items::RunbookData{"rb", "", "steps: []\n", {}});
    struct Case {
        const char* vault;
        TeamItem item;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"missing", note("x"), "this device does not hold that vault's key yet"},
        {"ro", note("x"), "you can read this vault but not write to it"},
        {"acc", runbook, "a runbook item does not belong in a access vault"},
        {"inv", TeamItem::tombstone(TeamItemKind::MemberKey),
         "a member_key item does not belong in a inventory vault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto written = team_sync::write_item(*db_, c.vault, "i1", c.item);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.error);
        auto row = team_store::item(*db_, c.vault, "i1");
        ASSERT_TRUE(row);
        EXPECT_FALSE(*row);
    }
}

TEST_F(Helpers, WriteItemStoresTheBodyAsALocalChange) {
    ASSERT_TRUE(team_sync::write_item(*db_, "acc", "i1", note("hello")));
    auto row = team_store::item(*db_, "acc", "i1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->kind, "server_note");
    EXPECT_TRUE((*row)->dirty);
    EXPECT_FALSE((*row)->deleted);
    EXPECT_EQ((*row)->body, *note("hello").to_json());

    ASSERT_TRUE(
        team_sync::write_item(*db_, "acc", "i1", TeamItem::tombstone(TeamItemKind::ServerNote)));
    row = team_store::item(*db_, "acc", "i1");
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->deleted);
    EXPECT_EQ((*row)->body, R"({"type":"server_note","v":1,"deleted":true})");
    auto live = team_sync::live_items(*db_, "acc", TeamItemKind::ServerNote);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->empty());
}

}  // namespace
}  // namespace klv::test

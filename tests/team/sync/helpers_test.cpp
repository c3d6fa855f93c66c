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
#include "team/sync/notes.hpp"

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

// Values from Python's hashlib, base64.urlsafe_b64encode and uuid.UUID(bytes=...).
TEST(Notes, HashesAndIdsMatchAnIndependentComputation) {
    struct Case {
        const char* text;
        const char* item_id;  // of the text taken as a server reference
        const char* hash;
    };
    const std::vector<Case> cases = {
        {"abc", "1cfcf696-a6d3-4a54-bb0a-5059b34372e4", "ungWv48Bz-pBQUDeXa4iIw"},
        {"", "b73394fd-f8ab-4ebc-9ffb-a5637eadf5d0", "47DEQpj8HBSa-_TImW-5JA"},
        {"\xc3\xa9 note\n", "736e7042-889c-4a1b-9f9f-75e97f21fb75", "Lk0Urdap7qdEtgnDpp42nQ"},
        {"0b6a4a8e-2f1e-4c3b-9d5e-5b8e0a4e8b9c", "9fb61e5e-74b3-4d15-8917-06d5f8d43489",
         "5XBrVh_9olBa0R4s4ri3TQ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(team_notes::note_item_id(c.text), c.item_id);
        EXPECT_EQ(team_notes::text_hash(c.text), c.hash);
    }
    team_items::ServerNoteData note{"s1", "abc", "me", "a", "ungWv48Bz-pBQUDeXa4iIw", ""};
    EXPECT_TRUE(team_notes::agreed(note));
    note.base = "";
    EXPECT_FALSE(team_notes::agreed(note));
}

TEST(Notes, ConflictTextHoldsBothSides) {
    team_items::ServerNoteData a{"s1", "one", "u1", "2024-01-02T03:04:05Z", "", ""};
    team_items::ServerNoteData b{"s1", "two\n", "u2", "2024-01-03T00:00:00Z", "", ""};
    EXPECT_EQ(team_notes::conflict_text(a, b),
              "<<<<<<< u1 (2024-01-02T03:04:05Z)\none\n=======\ntwo\n"
              ">>>>>>> u2 (2024-01-03T00:00:00Z)\n");
    a.text = "";
    EXPECT_EQ(
        team_notes::conflict_text(a, b).rfind("<<<<<<< u1 (2024-01-02T03:04:05Z)\n=======\n", 0),
        0u);
}

TEST_F(Helpers, NoteInFindsOnlyThisServersLiveNote) {
    const auto id = team_notes::note_item_id("s1");
    auto s1 = team_items::ServerNoteData{"s1", "hi", "me", "a", "b", "p"};
    auto other = s1;
    other.server_ref = "s2";
    put("inv", id, "server_note", false, *TeamItem::live(s1).to_json());
    put("acc", id, "server_note", false, *TeamItem::live(other).to_json());
    put("ro", id, "server_note", true, *TeamItem::tombstone(TeamItemKind::ServerNote).to_json());
    auto found = team_notes::note_in(*db_, "inv", "s1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->note, s1);
    EXPECT_TRUE((*found)->dirty);
    for (const char* vault : {"acc", "ro", "missing"}) {
        auto none = team_notes::note_in(*db_, vault, "s1");
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << vault;
    }
}

TEST_F(Helpers, GrantedRefsNeedTheSameGrantInBothVaults) {
    auto grant = [](const char* ref) {
        return *TeamItem::live(team_items::AccessGrantData{"g", ref, "bob",
                                                           server_access::AccountMode::created,
                                                           server_access::LinuxLevel::user, false})
                    .to_json();
    };
    put("inv", "g1", "access_grant", false, grant("s-b"));
    put("inv", "g2", "access_grant", false, grant("s-a"));
    put("inv", "g3", "access_grant", false, grant("s-c"));
    put("acc", "g1", "access_grant", false, grant("s-b"));
    put("acc", "g2", "access_grant", false, grant("s-a"));
    put("acc", "g9", "access_grant", false, grant("s-c"));  // another item id than the inventory's
    put("acc", "g4", "access_grant", false, grant("s-d"));  // only in the access vault
    auto refs = team_notes::granted_refs(*db_, "inv", "acc");
    ASSERT_TRUE(refs) << refs.error().display();
    EXPECT_EQ(*refs, (std::set<std::string>{"s-a", "s-b"}));
}

}  // namespace
}  // namespace klv::test

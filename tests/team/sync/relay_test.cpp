// The administrator's relay of shared server notes on a real database file: members' edits merged
// into the inventory note (a concurrent one as a conflict text both receive), notes of ended
// grants and removed inventory entries deleted, and nothing written twice or where this device
// only reads the inventory.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "store/database.hpp"
#include "support/temp_dir.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/notes.hpp"

namespace klv::test {
namespace {

using team_items::ServerNoteData;
using team_items::TeamItem;
using team_items::TeamItemKind;

constexpr const char* kOrg = "0b6a4a8e-2f1e-4c3b-9d5e-5b8e0a4e8b9c";

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
        add_vault("inv", "inventory", std::nullopt, "writer");
        add_vault("m1", "access", "user-1", "writer");
        add_vault("m2", "access", "user-2", "writer");
        // Both members are granted web-1; only the first web-2.
        grant("inv", "g1", "web-1");
        grant("inv", "g2", "web-2");
        grant("m1", "g1", "web-1");
        grant("m1", "g2", "web-2");
        grant("m2", "g1", "web-1");
    }
    void add_vault(const std::string& id, const std::string& purpose,
                   std::optional<std::string> subject, const std::string& role) {
        team_store::TeamVault v;
        v.vault_id = id;
        v.org_id = kOrg;
        v.purpose = purpose;
        v.subject_user_id = std::move(subject);
        v.role = role;
        v.key_epoch = 1;
        ASSERT_TRUE(team_store::upsert_vault(*db_, v));
    }
    void put(const std::string& vault, const std::string& id, const TeamItem& item) {
        ASSERT_TRUE(team_store::write_local(*db_, vault, id,
                                            std::string(team_items::type_name(item.kind)),
                                            item.is_tombstone(), item.to_json().value()));
    }
    void grant(const std::string& vault, const std::string& id, const std::string& ref) {
        put(vault, id, TeamItem::live(team_items::AccessGrantData{id, ref}));
    }
    // A note whose edit started from `from` (its base); agreed when from equals the text.
    void note(const std::string& vault, const std::string& ref, const std::string& text,
              const std::string& from, const std::string& by = "a@example.test") {
        put(vault, team_notes::note_item_id(ref),
            TeamItem::live(ServerNoteData{ref, text, by, "2026-12-01T10:00:00Z",
                                          team_notes::text_hash(from),
                                          team_notes::text_hash(from)}));
    }
    std::optional<ServerNoteData> read(const std::string& vault, const std::string& ref) {
        auto got = team_notes::note_in(*db_, vault, ref);
        EXPECT_TRUE(got) << got.error().display();
        if (!got || !*got) return std::nullopt;
        return (*got)->note;
    }
    bool tombstone(const std::string& vault, const std::string& ref) {
        auto row = team_store::item(*db_, vault, team_notes::note_item_id(ref));
        return row && *row && (*row)->deleted;
    }
    std::size_t relay() {
        auto n = team_notes::relay(*db_, kOrg, now_);
        EXPECT_TRUE(n) << n.error().display();
        return n.value_or(99);
    }

    TempDir dir_;
    std::optional<database::Connection> db_;
    std::chrono::system_clock::time_point now_ =
        std::chrono::sys_days(std::chrono::December / 28 / 2026) + std::chrono::hours(18);
};

TEST_F(Relay, TwoMembersEditingAtOnceBothReceiveOneConflictText) {
    note("inv", "web-1", "A", "A");
    note("m1", "web-1", "B", "A", "one@example.test");
    note("m2", "web-1", "C", "A", "two@example.test");
    // B into the inventory, C merged with it, and both members' copies of the result
    EXPECT_EQ(relay(), 4u);
    auto merged = read("inv", "web-1");
    ASSERT_TRUE(merged);
    EXPECT_TRUE(team_notes::has_conflict(merged->text));
    EXPECT_EQ(merged->text,
              "<<<<<<< two@example.test (2026-12-01T10:00:00Z)\nC\n=======\nB\n>>>>>>> "
              "one@example.test (2026-12-01T10:00:00Z)\n");
    EXPECT_EQ(merged->edited_by, "two@example.test");
    EXPECT_EQ(merged->edited_at, "2026-12-28T18:00:00Z") << "a merged text is stamped now";
    EXPECT_EQ(merged->base, team_notes::text_hash(merged->text));
    EXPECT_EQ(merged->parent, team_notes::text_hash("B"));
    EXPECT_EQ(read("m1", "web-1"), merged);
    EXPECT_EQ(read("m2", "web-1"), merged);
    EXPECT_EQ(relay(), 0u) << "a second relay finds everything agreed";
}

TEST_F(Relay, OneMembersEditBecomesTheInventoryNoteWithItsOwnTime) {
    note("m1", "web-2", "Disk at 91% on /var", "");
    EXPECT_EQ(relay(), 2u);
    auto got = read("inv", "web-2");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "Disk at 91% on /var");
    EXPECT_EQ(got->edited_at, "2026-12-01T10:00:00Z");
    EXPECT_EQ(got->parent, team_notes::text_hash(""));
    EXPECT_TRUE(team_notes::agreed(*read("m1", "web-2")));
    EXPECT_FALSE(read("m2", "web-2")) << "the second member is not granted web-2";
    EXPECT_EQ(relay(), 0u);
}

TEST_F(Relay, NotesOfEndedGrantsAndRemovedEntriesAreDeleted) {
    note("inv", "web-1", "kept", "kept");
    note("m2", "web-2", "granted no more", "granted no more");  // m2 holds no grant of web-2
    note("inv", "web-3", "gone", "gone");
    put("inv", "web-3", TeamItem::tombstone(TeamItemKind::OrgServer));
    EXPECT_EQ(relay(), 4u);  // web-3's note, m2's web-2 note, web-1 into m1 and m2
    EXPECT_TRUE(tombstone("inv", "web-3"));
    EXPECT_TRUE(tombstone("m2", "web-2"));
    EXPECT_EQ(read("m1", "web-1")->text, "kept");
    EXPECT_EQ(relay(), 0u);
}

TEST_F(Relay, ADeviceThatOnlyReadsTheInventoryWritesNothing) {
    ASSERT_TRUE(db_->exec("UPDATE team_vault_state SET role = 'reader' WHERE vault_id = 'inv'"));
    note("m1", "web-1", "B", "");
    note("m2", "web-9", "stray", "stray");
    EXPECT_EQ(relay(), 0u);
    EXPECT_FALSE(read("inv", "web-1"));
    EXPECT_TRUE(read("m2", "web-9"));
}

}  // namespace
}  // namespace klv::test

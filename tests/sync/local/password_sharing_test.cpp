// The password sharing of conflict copies against a real SQLite file and the in-memory keyring
// (which can refuse reads or writes like an unavailable Secret Service), with the warnings read
// back from the real log file.

#include "sync/local/password_sharing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/preload/preload_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"

namespace klv::test {
namespace {

using Items = std::map<std::string, std::string>;

constexpr std::string_view kWaitingWarning =
    "sync could not give a conflict copy its password yet; the original entry is kept until it "
    "can: ";

class PasswordSharing : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* id : {"orig", "b1", "b2", "b3", "other"})
            world.add_server(id);
    }

    void credential(const std::string& row_id, const std::string& server_id,
                    const std::string& ref) {
        world.exec(
            "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES "
            "(?1, ?2, ?3, 'password', '2026-01-01T00:00:00+00:00')",
            row_id, server_id, ref);
    }
    // The secret_ref of every credential row of the server, in id order, joined with ",".
    std::string refs_of(const std::string& server_id) {
        auto db = world.state->db.lock();
        auto st = db->prepare(
            "SELECT group_concat(secret_ref, ',') FROM (SELECT secret_ref FROM credentials WHERE "
            "server_id = ?1 ORDER BY id)");
        EXPECT_TRUE(st && st->bind(1, std::string_view(server_id)));
        auto row = st->step();
        return row && *row ? st->column_optional_text(0).value_or("") : "<error>";
    }
    void store(const std::string& ref, const std::string& value) {
        ASSERT_TRUE(vault::platform::set_secret(ref, value));
    }

    ScopedLog log;
    World world;
    vault::platform::ScopedMemoryKeyring keyring;
};

TEST_F(PasswordSharing, LookupsReadTheFirstCredentialRowAndOnlyBorrowingRows) {
    // Inserted out of id order, so that a lookup by insertion order picks the wrong row.
    credential("row-2", "orig", "server::orig");
    credential("row-1", "orig", "server::elsewhere");
    credential("row-3", "b1", "server::b1");
    credential("row-0", "b2", "server::orig");

    struct Case {
        std::string server;
        std::optional<std::string> reference;
        std::optional<std::string> borrowed;
    };
    const std::vector<Case> cases = {
        {"orig", "server::elsewhere", "server::elsewhere"},
        {"b1", "server::b1", std::nullopt},
        {"b2", "server::orig", "server::orig"},
        {"b3", std::nullopt, std::nullopt},
    };
    auto db = world.state->db.lock();
    for (const auto& c : cases) {
        auto reference = sync_local::credential_ref(*db, c.server);
        ASSERT_TRUE(reference) << reference.error().display();
        EXPECT_EQ(*reference, c.reference) << c.server;
        auto borrowed = sync_local::borrowed_entry(*db, c.server);
        ASSERT_TRUE(borrowed) << borrowed.error().display();
        EXPECT_EQ(*borrowed, c.borrowed) << c.server;
    }

    auto all = sync_local::borrowed_entries(*db);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(*all, (std::vector<sync_local::Borrowing>{{"b2", "server::orig"},
                                                        {"orig", "server::elsewhere"}}));

    for (const auto& [entry, named] : std::map<std::string, bool>{
             {"server::orig", true}, {"server::elsewhere", true}, {"server::b2", false}}) {
        auto answer = sync_local::entry_named(*db, entry);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, named) << entry;
    }
}

TEST_F(PasswordSharing, KeepPasswordCopiesOnlyIntoAnEmptyTarget) {
    struct Case {
        std::string name;
        Items before;
        bool refuse_writes = false;
        bool fail_all = false;
        std::optional<bool> answer;  // nothing: the call fails
        Items after;
    };
    const std::vector<Case> cases = {
        {"target already holds one",
         {{"server::from", "pw-from"}, {"server::to", "pw-to"}},
         false,
         false,
         true,
         {{"server::from", "pw-from"}, {"server::to", "pw-to"}}},
        {"target empty",
         {{"server::from", "pw-from"}},
         false,
         false,
         true,
         {{"server::from", "pw-from"}, {"server::to", "pw-from"}}},
        {"nothing to copy", {}, false, false, false, {}},
        {"own password kept while writes fail",
         {{"server::to", "pw-to"}},
         true,
         false,
         true,
         {{"server::to", "pw-to"}}},
        {"write refused",
         {{"server::from", "pw-from"}},
         true,
         false,
         std::nullopt,
         {{"server::from", "pw-from"}}},
        {"keyring unavailable",
         {{"server::from", "pw-from"}},
         false,
         true,
         std::nullopt,
         {{"server::from", "pw-from"}}},
    };
    for (const auto& c : cases) {
        vault::platform::ScopedMemoryKeyring fresh;
        for (const auto& [ref, value] : c.before)
            store(ref, value);
        if (c.refuse_writes) fresh->refuse_writes("the keyring is read-only");
        if (c.fail_all) fresh->fail_with("the keyring is locked");
        auto answer =
            sync_local::keep_password(sync_secrets::OsSecrets{}, "server::from", "server::to");
        if (c.answer) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
            EXPECT_EQ(*answer, *c.answer) << c.name;
        } else {
            EXPECT_FALSE(answer) << c.name;
        }
        fresh->refuse_writes(std::nullopt);
        fresh->fail_with(std::nullopt);
        EXPECT_EQ(fresh->items(), c.after) << c.name;
    }
}

TEST_F(PasswordSharing, WaitingIsReportedOncePerServerUntilASuccess) {
    const Error failure("the keyring is locked");
    const auto warnings = [&] { return log.count(kWaitingWarning); };
    // Another test in the same process may have left these servers reported.
    sync_local::note_waiting("wait-a", std::nullopt);
    sync_local::note_waiting("wait-b", std::nullopt);

    sync_local::note_waiting("wait-a", failure);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(log.count(std::string(kWaitingWarning) + "the keyring is locked"), 1u);
    sync_local::note_waiting("wait-a", failure);
    sync_local::note_waiting("wait-a", failure);
    EXPECT_EQ(warnings(), 1u);
    sync_local::note_waiting("wait-b", failure);
    EXPECT_EQ(warnings(), 2u);
    sync_local::note_waiting("wait-a", std::nullopt);
    sync_local::note_waiting("wait-b", failure);
    EXPECT_EQ(warnings(), 2u);
    sync_local::note_waiting("wait-a", failure.context("a second try"));
    EXPECT_EQ(warnings(), 3u);
    EXPECT_EQ(log.count(std::string(kWaitingWarning) + "a second try: the keyring is locked"), 1u);
}

TEST_F(PasswordSharing, SettlingMovesKeptCopiesAndListsEntriesNobodyNames) {
    credential("row-1", "b1", "server::orig");
    credential("row-2", "b2", "server::orig");
    credential("row-3", "b3", "server::orig");
    credential("row-4", "other", "server::spare");
    {
        auto db = world.state->db.lock();
        // b3 still borrows: the entry stays out of the list.
        auto freed = sync_local::settle_copies(
            *db, {{"b1", "server::orig", true}, {"b2", "server::orig", false}});
        ASSERT_TRUE(freed) << freed.error().display();
        EXPECT_EQ(*freed, std::vector<std::string>{});
    }
    EXPECT_EQ(refs_of("b1"), "server::b1");
    EXPECT_EQ(refs_of("b2"), "");
    EXPECT_EQ(refs_of("b3"), "server::orig");

    auto db = world.state->db.lock();
    auto freed = sync_local::settle_copies(*db, {{"b3", "server::orig", true},
                                                 {"other", "server::spare", true},
                                                 {"b3", "server::orig", true}});
    ASSERT_TRUE(freed) << freed.error().display();
    EXPECT_EQ(*freed, (std::vector<std::string>{"server::orig", "server::spare"}));
}

TEST_F(PasswordSharing, HandOverWithoutBorrowersLeavesTheKeyringAlone) {
    credential("row-1", "orig", "server::orig");
    credential("row-2", "b1", "server::other");
    // Any keyring call would fail the hand-over.
    keyring->fail_with("the keyring must not be reached");
    auto waiting = sync_local::hand_over_password(world.state->db, "orig");
    ASSERT_TRUE(waiting) << waiting.error().display();
    EXPECT_TRUE(waiting->empty());
    EXPECT_EQ(refs_of("orig"), "server::orig");
}

TEST_F(PasswordSharing, HandOverGivesEveryBorrowerItsOwnCopy) {
    store("server::orig", "pw-orig");
    store("server::b1", "pw-b1");
    credential("row-1", "orig", "server::orig");
    credential("row-2", "b1", "server::orig");
    credential("row-3", "b2", "server::orig");
    credential("row-4", "b3", "server::other");

    auto waiting = sync_local::hand_over_password(world.state->db, "orig");
    ASSERT_TRUE(waiting) << waiting.error().display();
    EXPECT_TRUE(waiting->empty());
    // b1's own password is not overwritten; the original entry stays for its owner to decide.
    EXPECT_EQ(
        keyring->items(),
        (Items{{"server::b1", "pw-b1"}, {"server::b2", "pw-orig"}, {"server::orig", "pw-orig"}}));
    EXPECT_EQ(refs_of("b1"), "server::b1");
    EXPECT_EQ(refs_of("b2"), "server::b2");
    EXPECT_EQ(refs_of("b3"), "server::other");
    EXPECT_EQ(refs_of("orig"), "server::orig");
}

TEST_F(PasswordSharing, HandOverReportsTheBorrowersThatCouldNotGetACopy) {
    store("server::orig", "pw-orig");
    store("server::b1", "pw-b1");
    credential("row-1", "b1", "server::orig");
    credential("row-2", "b2", "server::orig");
    sync_local::note_waiting("b2", std::nullopt);
    keyring->refuse_writes("the keyring is read-only");

    auto waiting = sync_local::hand_over_password(world.state->db, "orig");
    ASSERT_TRUE(waiting) << waiting.error().display();
    EXPECT_EQ(*waiting, std::vector<std::string>{"b2"});
    EXPECT_EQ(refs_of("b1"), "server::b1");    // already had its own password
    EXPECT_EQ(refs_of("b2"), "server::orig");  // still borrows
    EXPECT_EQ(log.count(kWaitingWarning), 1u);
}

TEST_F(PasswordSharing, HandOverOfAnEmptyEntryDropsTheBorrowingRows) {
    credential("row-1", "b1", "server::orig");
    auto waiting = sync_local::hand_over_password(world.state->db, "orig");
    ASSERT_TRUE(waiting) << waiting.error().display();
    EXPECT_TRUE(waiting->empty());
    EXPECT_EQ(refs_of("b1"), "");
    EXPECT_TRUE(keyring->items().empty());
}

}  // namespace
}  // namespace klv::test

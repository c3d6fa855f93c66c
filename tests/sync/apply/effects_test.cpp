// The effects of applied items outside the database: deferred clean-ups decided against the
// committed rows of a real SQLite file, key files on disk with their undo, and the keyring work
// run against a store that can refuse chosen entries.

#include "sync/apply/side_effects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_log.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/sync_fixture.hpp"
#include "test_secrets.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using sync_local::Deferred;
using sync_local::KeyringOp;
using sync_local::KeyringWork;
using sync_local::SideEffects;

constexpr std::string_view kKeyItem = "0b6c5a1e-7d3f-4c2a-9e1b-3f5d7a9c1e2b";

class Effects : public SyncLocalTest {
  public:
    using SyncLocalTest::credential;
    using SyncLocalTest::server;

  protected:
    std::vector<std::string> deletes(const KeyringWork& work) {
        std::vector<std::string> out;
        for (const auto& op : work.ops())
            if (op.kind == KeyringOp::Kind::Delete) out.push_back(op.entry);
        return out;
    }
    fs::path write_key(std::string_view label, std::string_view text) {
        auto p = sync_keys::write_key_file(keys_dir(), kKeyItem, label, text, std::nullopt);
        EXPECT_TRUE(p) << p.error().display();
        return p.value_or(fs::path());
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ScopedLog log;
};

// Clean-ups after the commit, one row each: what the rows say decides what the keyring loses.
TEST_F(Effects, DeferredCleanUpsFollowTheCommittedRows) {
    struct Case {
        const char* name;
        std::function<void(Effects&, SideEffects&)> arrange;
        std::vector<std::string> expected_deletes;
    };
    const std::vector<Case> cases = {
        {"a deleted server nobody borrows from loses its entry",
         [](Effects&, SideEffects& s) { s.defer(Deferred::Kind::ServerEntry, "gone-1"); },
         {"server::gone-1"}},
        {"a deleted server whose entry a conflict copy borrows keeps it",
         [](Effects& t, SideEffects& s) {
             const auto copy = t.server("copy");
             t.credential(copy, "cred-copy", "server::gone-2");
             s.defer(Deferred::Kind::ServerEntry, "gone-2");
         },
         {}},
        {"a server that still has a credential keeps its entry",
         [](Effects& t, SideEffects& s) {
             const auto id = t.server("kept");
             t.credential(id, "cred-kept", "server::elsewhere");
             s.defer(Deferred::Kind::ServerEntry, id);
         },
         {}},
        {"a borrowed entry nobody names any more goes",
         [](Effects&, SideEffects& s) { s.defer(Deferred::Kind::KeyringEntry, "server::old"); },
         {"server::old"}},
        {"a borrowed entry still named stays",
         [](Effects& t, SideEffects& s) {
             const auto id = t.server("named");
             t.credential(id, "cred-named", "server::shared");
             s.defer(Deferred::Kind::KeyringEntry, "server::shared");
         },
         {}},
        {"queued deletions follow the operations queued while applying",
         [](Effects&, SideEffects& s) {
             s.store_secret("server::a", "first-secret");
             s.defer(Deferred::Kind::KeyringEntry, "server::b");
             s.delete_secret("identity::c");
         },
         {"identity::c", "server::b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SideEffects s;
        c.arrange(*this, s);
        auto work = std::move(s).committed(db_, keys_dir());
        EXPECT_EQ(deletes(work), c.expected_deletes);
        ASSERT_TRUE(work.counts().has_value());
    }
}

TEST_F(Effects, KeyFileCleanUpKeepsFilesStillReferenced) {
    const auto used = write_key("used", "-----BEGIN OPENSSH PRIVATE KEY-----\nA\n");
    const auto id = server("jumper");
    // The jump host names the same file with a trailing separator and a doubled one.
    std::string odd = used.parent_path().string() + "//" + used.filename().string() + "/";
    exec(fmt::format(
        "INSERT INTO jump_hosts (server_id, host, port, username, private_key_path, updated_at) "
        "VALUES ('{}', 'bastion', 22, 'ops', '{}', 'x')",
        id, odd));
    SideEffects s;
    s.defer(Deferred::Kind::KeyFile, used.string());
    (void)std::move(s).committed(db_, keys_dir());
    EXPECT_TRUE(fs::exists(used));

    exec("DELETE FROM jump_hosts");
    SideEffects again;
    again.defer(Deferred::Kind::KeyFile, used.string());
    (void)std::move(again).committed(db_, keys_dir());
    EXPECT_FALSE(fs::exists(used));
    EXPECT_FALSE(fs::exists(used.parent_path()));
}

TEST_F(Effects, RollbackUndoesNewestFirstAndDropsWhatWasQueuedAfterTheMark) {
    const auto original = write_key("id_ops", "ORIGINAL PRIVATE KEY\n");
    SideEffects s;
    s.store_secret("server::before", "kept-secret");
    const auto mark = s.mark();
    // Two writes of the same file by one item: the oldest contents come back last.
    s.undo_record({std::string(kKeyItem), original,
                   sync_items::SshKeyData{"id_ops", "ORIGINAL PRIVATE KEY\n", std::nullopt}});
    write_key("id_ops", "SECOND PRIVATE KEY\n");
    s.undo_record({std::string(kKeyItem), original,
                   sync_items::SshKeyData{"id_ops", "SECOND PRIVATE KEY\n", std::nullopt}});
    write_key("id_ops", "THIRD PRIVATE KEY\n");
    // A new file with no previous key goes.
    auto fresh = sync_keys::write_key_file(keys_dir(), "1b6c5a1e-7d3f-4c2a-9e1b-3f5d7a9c1e2b",
                                           "fresh", "FRESH PRIVATE KEY\n", std::nullopt);
    ASSERT_TRUE(fresh);
    s.undo_record({"1b6c5a1e-7d3f-4c2a-9e1b-3f5d7a9c1e2b", *fresh, std::nullopt});
    s.store_secret("server::after", "dropped-secret");
    s.defer(Deferred::Kind::KeyringEntry, "server::after");
    s.note_copied("row-after");

    s.rollback_to(keys_dir(), mark);
    EXPECT_EQ(read(original), "ORIGINAL PRIVATE KEY\n");
    EXPECT_FALSE(fs::exists(*fresh));
    EXPECT_EQ(s.mark(), (sync_local::EffectsMark{0, 0, 1, 0}));
    EXPECT_FALSE(s.copied("row-after"));
    ASSERT_EQ(s.ops().size(), 1u);
    EXPECT_EQ(s.ops()[0].entry, "server::before");
}

sync_local::Arrival arrival(const std::string& id) {
    return {id, {1, 2, 3}, 7, 1, sync_store::ItemKind::Credential};
}

// The keyring work as the pass runs it, one row each.
TEST_F(Effects, KeyringWorkHonoursLentEntries) {
    struct Case {
        const char* name;
        std::function<KeyringWork(TestSecrets&)> make;
        std::map<std::string, std::string> expected_items;
        std::vector<std::string> stored, failed;
        std::vector<sync_local::KeptCopy> kept;
    };
    auto store = [](std::string entry, std::string secret, std::string item) {
        KeyringOp op;
        op.kind = KeyringOp::Kind::Store;
        op.entry = std::move(entry);
        op.secret = sync_local::HeldSecret(secret);
        op.arrival = arrival(item);
        return op;
    };
    auto keep = [](std::string server, std::string entry) {
        KeyringOp op;
        op.kind = KeyringOp::Kind::Keep;
        op.server_id = std::move(server);
        op.entry = std::move(entry);
        return op;
    };
    auto del = [](std::string entry) {
        KeyringOp op;
        op.kind = KeyringOp::Kind::Delete;
        op.entry = std::move(entry);
        return op;
    };
    auto work = [](auto... ops) {
        std::vector<KeyringOp> v;
        (v.push_back(std::move(ops)), ...);
        return v;
    };
    const std::vector<Case> cases = {
        {"a keep before a store into the lent entry lets the store through",
         [&](TestSecrets& k) {
             k.items["server::orig"] = "old-password";
             return KeyringWork(work(keep("copy", "server::orig"),
                                     store("server::orig", "new-password", "item-1")),
                                KeyringWork::Counts{{"server::orig", 1}});
         },
         {{"server::orig", "new-password"}, {"server::copy", "old-password"}},
         {"item-1"},
         {},
         {{"copy", "server::orig", true}}},
        {"a failed keep leaves the entry lent and fails the store",
         [&](TestSecrets& k) {
             k.items["server::orig"] = "old-password";
             k.fail_reads.insert("server::copy");
             return KeyringWork(work(keep("copy", "server::orig"),
                                     store("server::orig", "new-password", "item-2")),
                                KeyringWork::Counts{{"server::orig", 1}});
         },
         {{"server::orig", "old-password"}},
         {},
         {"item-2"},
         {}},
        {"a keep into a server with its own password does not overwrite it",
         [&](TestSecrets& k) {
             k.items["server::orig"] = "old-password";
             k.items["server::copy"] = "own-password";
             return KeyringWork(work(keep("copy", "server::orig")),
                                KeyringWork::Counts{{"server::orig", 1}});
         },
         {{"server::orig", "old-password"}, {"server::copy", "own-password"}},
         {},
         {},
         {{"copy", "server::orig", true}}},
        {"a keep from an entry without a password is not kept",
         [&](TestSecrets&) {
             return KeyringWork(work(keep("copy", "server::empty")),
                                KeyringWork::Counts{{"server::empty", 1}});
         },
         {},
         {},
         {},
         {{"copy", "server::empty", false}}},
        {"absent counts delete nothing and store nothing",
         [&](TestSecrets& k) {
             k.items["server::x"] = "stays";
             return KeyringWork(work(del("server::x"), store("server::y", "new-pass", "item-3")),
                                std::nullopt);
         },
         {{"server::x", "stays"}},
         {},
         {"item-3"},
         {}},
        {"a refused write fails the store with the keyring's message",
         [&](TestSecrets& k) {
             k.fail_writes.insert("server::z");
             return KeyringWork(work(store("server::z", "new-pass", "item-4"), del("server::gone")),
                                KeyringWork::Counts{});
         },
         {},
         {},
         {"item-4"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSecrets secrets;
        auto outcome = c.make(secrets).run(secrets);
        EXPECT_EQ(secrets.items, c.expected_items);
        std::vector<std::string> stored, failed;
        for (const auto& a : outcome.stored)
            stored.push_back(a.item_id);
        for (const auto& [a, message] : outcome.failed)
            failed.push_back(a.item_id);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(outcome.kept, c.kept);
    }
}

TEST_F(Effects, FailedStoresCarryTheirReasonAndTheWaitingWarningComesOncePerServer) {
    TestSecrets secrets;
    secrets.fail_reads.insert("server::copy");
    auto lent_store = [] {
        std::vector<KeyringOp> ops;
        KeyringOp keep;
        keep.kind = KeyringOp::Kind::Keep;
        keep.server_id = "copy";
        keep.entry = "server::orig";
        ops.push_back(std::move(keep));
        KeyringOp store;
        store.kind = KeyringOp::Kind::Store;
        store.entry = "server::orig";
        store.secret = sync_local::HeldSecret("replacement");
        store.arrival = arrival("item-lent");
        ops.push_back(std::move(store));
        return KeyringWork(std::move(ops), KeyringWork::Counts{{"server::orig", 1}});
    };
    for (int pass = 0; pass < 3; ++pass) {
        auto outcome = lent_store().run(secrets);
        ASSERT_EQ(outcome.failed.size(), 1u);
        EXPECT_EQ(outcome.failed[0].second, sync_local::kLentEntry);
    }
    EXPECT_EQ(log.count("sync could not give a conflict copy its password yet"), 1u);
    secrets.fail_reads.clear();
    secrets.items["server::orig"] = "old";
    auto ok = lent_store().run(secrets);
    EXPECT_EQ(ok.stored.size(), 1u);
    secrets.fail_reads.insert("server::copy");
    (void)lent_store().run(secrets);
    EXPECT_EQ(log.count("sync could not give a conflict copy its password yet"), 2u);
}

TEST(DeviceErrors, MarkerSurvivesContextAndKeepsTheText) {
    Error cause = Error("permission denied").context("could not write the key file");
    Error device = sync_local::DeviceError::wrap(cause);
    EXPECT_EQ(device.display(), "could not write the key file: permission denied");
    EXPECT_TRUE(sync_local::is_device_error(device));
    EXPECT_TRUE(sync_local::is_device_error(device.context("applying item")));
    EXPECT_FALSE(sync_local::is_device_error(cause));
    EXPECT_EQ(sync_local::DeviceError::debug(device).rfind("DeviceError(", 0), 0u);
}

TEST_F(Effects, UnsyncedPasswordsNameTheEntryThePasswordIsReadFrom) {
    const auto own = server("own");
    const auto copy = server("copy");
    credential(own, "c1", "server::" + own);
    credential(copy, "c2", "server::" + own);
    const auto bare = server("bare");
    auto pairs = sync_local::unsynced_passwords(db_, {own, copy, bare});
    ASSERT_TRUE(pairs) << pairs.error().display();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {own, "server::" + own}, {copy, "server::" + own}, {bare, "server::" + bare}};
    EXPECT_EQ(*pairs, expected);
}

}  // namespace
}  // namespace klv::test

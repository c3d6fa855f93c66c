// The sync tables against a real SQLite file opened and migrated the way the application opens
// it: the state row and the binding, the mapping operations of the pull side, the failure list
// and the identity gate.

#include "sync/store/sync_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/meta.hpp"
#include "store/rows/rows_fixture.hpp"
#include "sync/store/identity_gate.hpp"

namespace klv::test {
namespace {

using sync_store::ItemKind;
using sync_store::TakeOver;

// Item ids in byte order: kA < kB.
constexpr const char* kA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";

class SyncStore : public RowsTest {
  protected:
    // A mapping row written directly: item, table, local id (or NULL), revision, dirty, deleted,
    // pending.
    void plant(const std::string& item, const std::string& table, const std::string& local,
               int revision, int dirty = 0, int deleted = 0, int pending = 0,
               const std::string& updated = "2026-01-01T00:00:00+00:00") {
        exec(fmt::format(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, deleted, "
            "change_seq, pending, ciphertext, updated_at) VALUES ('{}', '{}', {}, {}, {}, {}, 3, "
            "{}, {}, '{}')",
            item, table, local.empty() ? "NULL" : "'" + local + "'", revision, dirty, deleted,
            pending, pending ? "x'0102'" : "NULL", updated));
    }
    // "local_id revision dirty deleted pending change_seq" of the item, or "<gone>".
    std::string row(const std::string& item) {
        auto m = sync_store::mapping(db_, item);
        EXPECT_TRUE(m) << m.error().display();
        if (!m || !*m) return "<gone>";
        const auto& r = **m;
        return fmt::format("{} r{} d{} t{} p{} c{}", r.local_id.value_or("-"), r.revision,
                           int(r.dirty), int(r.deleted), int(r.pending), r.change_seq);
    }
    sync_store::Binding binding(const std::string& user, const std::string& vault) {
        return {user, vault, 3, "cHVibGlj", {1, 2, 3}};
    }
};

TEST_F(SyncStore, MigrationStepsMakeTheTablesTheEngineReads) {
    auto columns = [&](const std::string& table) {
        return text(
            "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
            "coalesce(dflt_value, '') || ':' || pk, ' ') FROM pragma_table_info('" +
            table + "')");
    };
    EXPECT_EQ(columns("sync_items"),
              "item_id:TEXT:0::1 local_table:TEXT:1::0 local_id:TEXT:0::0 "
              "revision:INTEGER:1:0:0 dirty:INTEGER:1:0:0 deleted:INTEGER:1:0:0 "
              "change_seq:INTEGER:1:0:0 local_updated_at:TEXT:0::0 pending:INTEGER:1:0:0 "
              "ciphertext:BLOB:0::0 updated_at:TEXT:1::0 seq:INTEGER:0::0");
    EXPECT_EQ(columns("sync_state"),
              "singleton_id:INTEGER:0::1 user_id:TEXT:0::0 vault_id:TEXT:0::0 "
              "key_epoch:INTEGER:0::0 public_key:TEXT:0::0 sealed_vault_key:BLOB:0::0 "
              "cursor:INTEGER:1:0:0 enabled:INTEGER:1:0:0 opted_out:INTEGER:1:0:0 "
              "last_sync_at:TEXT:0::0 last_error:TEXT:0::0 updated_at:TEXT:1::0");
    EXPECT_EQ(columns("sync_failures"),
              "item_id:TEXT:0::1 reason:TEXT:1::0 seen_at:TEXT:1::0 attempts:INTEGER:1:1:0 "
              "first_seen_at:TEXT:0::0 retry_revision:INTEGER:0::0");
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'idx_sync_items_dirty'"),
              "CREATE INDEX idx_sync_items_dirty ON sync_items(dirty) WHERE dirty = 1");
    // The unique pair and the checks hold.
    plant(kA, "servers", "s1", 1);
    EXPECT_FALSE(
        db_.exec("INSERT INTO sync_items (item_id, local_table, local_id, updated_at) "
                 "VALUES ('x', 'servers', 's1', 'now')"));
    EXPECT_FALSE(
        db_.exec("INSERT INTO sync_failures (item_id, reason, seen_at) VALUES ('y', "
                 "printf('%.257c', 'r'), 'now')"));
    // The replay-guard step run again adds nothing and fails nothing.
    EXPECT_TRUE(sync_store::migrate_replay_guard(db_));
}

TEST_F(SyncStore, FreshStateAndTheBindingNeedAllFiveFields) {
    auto s = sync_store::state(db_);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_FALSE(s->user_id || s->vault_id || s->key_epoch || s->public_key || s->sealed_vault_key);
    EXPECT_EQ(s->cursor, 0u);
    EXPECT_FALSE(s->enabled || s->opted_out || s->last_sync_at || s->last_error);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state"), 1);

    const std::vector<std::string> columns = {"user_id = 'u'", "vault_id = 'v'", "key_epoch = 2",
                                              "public_key = 'k'", "sealed_vault_key = x'00'"};
    for (std::size_t left_out = 0; left_out <= columns.size(); ++left_out) {
        exec(
            "UPDATE sync_state SET user_id = NULL, vault_id = NULL, key_epoch = NULL, "
            "public_key = NULL, sealed_vault_key = NULL, enabled = 0");
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (i != left_out) exec("UPDATE sync_state SET " + columns[i]);
        auto b = sync_store::state(db_)->binding();
        EXPECT_EQ(b.has_value(), left_out == columns.size()) << "without " << left_out;
    }
    auto b = sync_store::state(db_)->binding();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (sync_store::Binding{"u", "v", 2, "k", {0}}));
}

TEST_F(SyncStore, RebindingKeepsProgressOnlyForTheSameUserAndVault) {
    ASSERT_TRUE(sync_store::bind(db_, binding("u1", "v1")));
    auto seed = [&] {
        exec("DELETE FROM sync_items; DELETE FROM sync_failures");
        plant(kA, "servers", "s1", 4);
        exec("INSERT INTO sync_failures (item_id, reason, seen_at) VALUES ('f', 'bad', 'now')");
        exec(
            "UPDATE sync_state SET cursor = 17, last_sync_at = 'then', enabled = 0, "
            "opted_out = 1, last_error = 'boom'");
    };
    struct Case {
        const char* name;
        const char* user;
        const char* vault;
        bool kept;
    };
    for (const Case& c :
         {Case{"same user and vault", "u1", "v1", true}, Case{"another vault", "u1", "v2", false},
          Case{"another user", "u2", "v1", false}}) {
        ASSERT_TRUE(sync_store::bind(db_, binding("u1", "v1")));
        seed();
        ASSERT_TRUE(sync_store::bind(db_, binding(c.user, c.vault))) << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_items"), c.kept ? 1 : 0) << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_failures"), c.kept ? 1 : 0) << c.name;
        auto s = sync_store::state(db_);
        EXPECT_EQ(s->cursor, c.kept ? 17u : 0u) << c.name;
        EXPECT_EQ(s->last_sync_at, c.kept ? std::optional<std::string>("then") : std::nullopt);
        EXPECT_TRUE(s->enabled && !s->opted_out && !s->last_error) << c.name;
        EXPECT_EQ(s->user_id, c.user);
    }

    // A statement that fails half-way leaves everything as it was.
    ASSERT_TRUE(sync_store::bind(db_, binding("u1", "v1")));
    seed();
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF user_id ON sync_state BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(sync_store::bind(db_, binding("u3", "v3")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_items"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_failures"), 1);
    EXPECT_EQ(scalar("SELECT cursor FROM sync_state"), 17);
    EXPECT_EQ(text("SELECT user_id FROM sync_state"), "u1");
}

TEST_F(SyncStore, LocalDeletionAndUnreadableRows) {
    plant(kA, "servers", "s1", 0, 1);
    plant(kB, "servers", "s2", 5, 0, 0, 1);
    ASSERT_TRUE(sync_store::mark_local_deleted(db_, kA));
    ASSERT_TRUE(sync_store::mark_local_deleted(db_, kB));
    EXPECT_EQ(row(kA), "<gone>");
    EXPECT_EQ(row(kB), "- r5 d1 t1 p0 c4");
    EXPECT_EQ(
        text(fmt::format("SELECT ciphertext IS NULL FROM sync_items WHERE item_id = '{}'", kB)),
        "1");
    // A tombstone is never marked dirty again by an edit of the row it had.
    EXPECT_EQ(sync_store::mark_dirty(db_, ItemKind::Server, "s2"), false);

    plant("n1", "notes", "x", 1);
    auto m = sync_store::mapping(db_, "n1");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "unknown sync table notes");
}

TEST_F(SyncStore, FailureListKeepsTheLatestHundredWithNames) {
    plant_server("s1", "web <b>1</b>");
    exec(
        "INSERT INTO command_snippets (id, label, command, created_at, updated_at) VALUES "
        "('n1', 'restart', 'systemctl restart x', 'then', 'then')");
    for (int i = 0; i < 150; ++i)
        exec(
            fmt::format("INSERT INTO sync_failures (item_id, reason, seen_at) VALUES "
                        "('f{:03}', 'r', '2026-01-01T00:{:02}:00+00:00')",
                        i, i / 2));  // two per minute: ties are broken by item id
    // Named ones among the newest.
    exec(
        "UPDATE sync_failures SET seen_at = '2027-01-01T00:00:00+00:00' WHERE item_id IN "
        "('f000', 'f001', 'f002', 'f003')");
    plant("f000", "ssh_keys", "/home/u/.ssh/id_ed25519", 1);
    plant("f001", "credentials", "s1", 1);
    plant("f002", "command_snippets", "n1", 1);
    auto list = sync_store::failures(db_);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 100u);
    using F = sync_store::ItemFailure;
    const auto at = "2027-01-01T00:00:00+00:00";
    EXPECT_EQ((*list)[0], (F{"f000", "r", at, "ssh_key", "id_ed25519"}));
    EXPECT_EQ((*list)[1], (F{"f001", "r", at, "credential", "web <b>1</b>"}));
    EXPECT_EQ((*list)[2], (F{"f002", "r", at, "snippet", "restart"}));
    EXPECT_EQ((*list)[3], (F{"f003", "r", at, std::nullopt, std::nullopt}));
    // Then newest first, ties by id: minute 74 holds f148 and f149.
    EXPECT_EQ((*list)[4].item_id, "f148");
    EXPECT_EQ((*list)[5].item_id, "f149");
    EXPECT_EQ(list->back().item_id, "f055");
}

TEST_F(SyncStore, MappingOperations) {
    struct Step {
        const char* what;
        std::function<Status()> run;
        std::vector<std::pair<std::string, std::string>> rows;  // item -> row()
        const char* error = nullptr;
    };
    auto check = [&](const char* name, std::vector<Step> steps) {
        exec("DELETE FROM sync_items");
        for (auto& step : steps) {
            auto st = step.run();
            if (step.error) {
                ASSERT_FALSE(st) << name << ": " << step.what;
                EXPECT_EQ(st.error().message(), step.error) << name << ": " << step.what;
            } else {
                ASSERT_TRUE(st) << name << ": " << step.what << ": " << st.error().display();
            }
            for (const auto& [item, expected] : step.rows)
                EXPECT_EQ(row(item), expected) << name << ": " << step.what << " " << item;
        }
    };
    auto ok = [](auto r) -> Status {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    auto accepts = [&](const char* item, std::uint64_t rev, bool want) {
        return [=, this]() -> Status {
            auto a = sync_store::accepts_revision(db_, item, rev);
            if (!a) return std::unexpected(a.error());
            EXPECT_EQ(*a, want) << item << " at " << rev;
            return {};
        };
    };
    auto remote = [&](const char* item, std::optional<std::string> local, std::uint64_t rev) {
        return [=, this] {
            return sync_store::record_remote(db_, item, ItemKind::Server, local, rev, "u1");
        };
    };

    check("high-water mark",
          {{"no mapping refuses 0", accepts(kA, 0, false)},
           {"no mapping accepts 1", accepts(kA, 1, true)},
           {"record 5", remote(kA, "s1", 5), {{kA, "s1 r5 d0 t0 p0 c0"}}},
           {"equal refused", accepts(kA, 5, false)},
           {"above accepted", accepts(kA, 6, true)},
           {"record 5 again",
            remote(kA, "s1", 5),
            {{kA, "s1 r5 d0 t0 p0 c0"}},
            "refused revision 5 of item 00000000-0000-4000-8000-00000000000a: not above the "
            "high-water mark"},
           {"above the stored range", remote(kA, "s1", 1ull << 63), {}, "revision out of range"}});

    // A dirty row keeps its change counter and sequence number when a remote version lands.
    check("record over a dirty row", {{"plant",
                                       [&] {
                                           plant(kA, "servers", "s1", 2, 1);
                                           return Status{};
                                       }},
                                      {"seq", [&] { return sync_store::raise_seq(db_, kA, 9); }},
                                      {"record", remote(kA, "s1", 3), {{kA, "s1 r3 d0 t0 p0 c3"}}},
                                      {"seq kept",
                                       [&] {
                                           EXPECT_EQ(sync_store::mapping(db_, kA).value()->seq, 9u);
                                           return Status{};
                                       }},
                                      {"seq over range",
                                       [&] { return sync_store::raise_seq(db_, kA, 1ull << 63); },
                                       {},
                                       "sequence number out of range"}});

    // Two pushed items claim one row: the smaller id keeps it, whichever lands first.
    for (bool smaller_first : {true, false}) {
        const char* first = smaller_first ? kA : kB;
        const char* second = smaller_first ? kB : kA;
        check(smaller_first ? "claim, smaller first" : "claim, larger first",
              {{"first", remote(first, "s1", 4)},
               {"second",
                remote(second, "s1", 7),
                {{kA, "s1 r" + std::string(smaller_first ? "4" : "7") + " d1 t0 p0 c" +
                          (smaller_first ? "1" : "1")},
                 {kB, "- r" + std::string(smaller_first ? "7" : "4") + " d1 t1 p0 c1"}}}});
    }

    check("never-pushed claimant is dropped",
          {{"plant",
            [&] {
                plant(kB, "servers", "s1", 0, 1);
                return Status{};
            }},
           {"claim", remote(kA, "s1", 2), {{kA, "s1 r2 d0 t0 p0 c0"}, {kB, "<gone>"}}}});

    const std::vector<std::uint8_t> sealed = {9, 9};
    check("held versions",
          {{"plant",
            [&] {
                plant(kA, "servers", "s1", 7);
                return Status{};
            }},
           {"hold 9",
            [&] { return sync_store::set_pending(db_, kA, ItemKind::Server, 9, sealed); },
            {{kA, "s1 r9 d0 t0 p1 c3"}}},
           {"hold 3",
            [&] { return sync_store::set_pending(db_, kA, ItemKind::Server, 3, sealed); },
            {{kA, "s1 r9 d0 t0 p1 c3"}}},
           {"hold over range",
            [&] { return sync_store::set_pending(db_, kA, ItemKind::Server, 1ull << 63, sealed); },
            {},
            "revision out of range"},
           {"resolve",
            [&] { return sync_store::resolve_pending(db_, kA, "s1", "u2"); },
            {{kA, "s1 r9 d0 t0 p0 c3"}}}});

    // A row no longer pending is left alone, and no claim runs: the newer version applied
    // meanwhile keeps its row and the other holder stays as it is.
    check("resolving a version no longer held",
          {{"plant",
            [&] {
                plant(kB, "servers", "s1", 6);
                plant(kA, "servers", "", 8);
                return Status{};
            }},
           {"resolve",
            [&] { return sync_store::resolve_pending(db_, kB, "s2", "u"); },
            {{kB, "s1 r6 d0 t0 p0 c3"}}},
           {"resolve claiming",
            [&] { return sync_store::resolve_pending(db_, kA, "s1", "u"); },
            {{kA, "- r8 d0 t0 p0 c3"}, {kB, "s1 r6 d0 t0 p0 c3"}}}});

    check("revive", {{"plant",
                      [&] {
                          plant(kA, "servers", "s1", 2);
                          plant(kB, "servers", "", 3, 0, 1, 1);
                          exec(fmt::format(
                              "UPDATE sync_items SET deleted = 1, local_id = NULL WHERE "
                              "item_id = '{}'",
                              kA));
                          return Status{};
                      }},
                     {"tombstone",
                      [&] { return ok(sync_store::revive(db_, kA, "s9")); },
                      {{kA, "s9 r2 d1 t0 p0 c4"}}},
                     {"live row",
                      [&] {
                          EXPECT_EQ(sync_store::revive(db_, kA, "s8").value(), false);
                          return Status{};
                      },
                      {{kA, "s9 r2 d1 t0 p0 c4"}}},
                     {"pending tombstone",
                      [&] {
                          EXPECT_EQ(sync_store::revive(db_, kB, "s7").value(), false);
                          return Status{};
                      },
                      {{kB, "- r3 d0 t1 p1 c3"}}}});

    check("device failure range",
          {{"over range",
            [&] { return ok(sync_store::device_failure(db_, kA, 1ull << 63)); },
            {},
            "revision out of range"}});
}

// The one-off functions under the member names of the prepared set, so that one script runs
// through both.
struct OneOff {
    sqlite::Connection& c;
    auto mapping(std::string_view id) { return sync_store::mapping(c, id); }
    auto mapping_for_local(ItemKind k, std::string_view id) {
        return sync_store::mapping_for_local(c, k, id);
    }
    auto create_local_mapping(ItemKind k, std::string_view id, std::optional<std::string> u) {
        return sync_store::create_local_mapping(c, k, id, u);
    }
    auto create_local_mapping_with_id(ItemKind k, std::string_view item, std::string_view id) {
        return sync_store::create_local_mapping_with_id(c, k, item, id);
    }
    auto mark_dirty(ItemKind k, std::string_view id) { return sync_store::mark_dirty(c, k, id); }
    auto mark_local_deleted(std::string_view item) {
        return sync_store::mark_local_deleted(c, item);
    }
    auto revive(std::string_view item, std::string_view id) {
        return sync_store::revive(c, item, id);
    }
    auto set_local_updated_at(std::string_view item, std::string_view text) {
        return sync_store::set_key_unused_since(c, item, std::string(text));
    }
};

// The prepared statements of a long run answer and write as the one-off functions do, each
// statement reused many times, and no call leaves a statement stepping (an open read would hold
// the savepoint's snapshot and keep a rollback from being clean).
TEST_F(SyncStore, PreparedMappingOperationsMatchTheOneOffOnes) {
    auto busy = [&] {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db_.handle(), nullptr); s;
             s = sqlite3_next_stmt(db_.handle(), s))
            n += sqlite3_stmt_busy(s);
        return n;
    };
    auto describe = [](const Result<std::optional<sync_store::Mapping>>& m) -> std::string {
        if (!m) return "error " + m.error().message();
        if (!*m) return "none";
        const auto& r = **m;
        return fmt::format("{} r{} d{} t{} p{} c{} u{}", r.local_id.value_or("-"), r.revision,
                           int(r.dirty), int(r.deleted), int(r.pending), r.change_seq,
                           r.local_updated_at.value_or("-"));
    };
    // Every answer and, at the end, every row (fresh ids masked), in order.
    auto script = [&](auto& ops) {
        std::vector<std::string> log;
        auto note = [&](auto r) {
            if constexpr (std::is_same_v<decltype(r), Status>)
                log.push_back(r ? "ok" : "error " + r.error().message());
            else if constexpr (std::is_same_v<decltype(r), Result<bool>>)
                log.push_back(r ? (*r ? "true" : "false") : "error " + r.error().message());
            else if constexpr (std::is_same_v<decltype(r), Result<std::string>>)
                log.push_back(r ? "fresh id" : "error " + r.error().message());
            else
                log.push_back(describe(r));
            EXPECT_EQ(busy(), 0) << "after answer " << log.size() << ": " << log.back();
        };
        exec("DELETE FROM sync_items");
        plant(kB, "servers", "", 2, 0, 1);
        for (int round = 0; round < 3; ++round) {
            const std::string s = fmt::format("s{}", round);
            note(ops.create_local_mapping(ItemKind::Server, s, "u" + s));
            note(ops.mapping_for_local(ItemKind::Server, s));
            note(ops.mapping_for_local(ItemKind::Server, "missing"));
            note(ops.mark_dirty(ItemKind::Server, s));
            note(ops.mark_dirty(ItemKind::Snippet, s));
            note(ops.create_local_mapping_with_id(ItemKind::Credential, kA, s));
            note(ops.create_local_mapping_with_id(ItemKind::Credential, kA, s));  // taken
            note(ops.mapping(kA));
            note(ops.mark_local_deleted(kA));  // never pushed: gone
            note(ops.mapping(kA));
            note(ops.revive(kB, s));
            note(ops.revive(kB, s));  // live already
            note(ops.set_local_updated_at(kB, "sha256:" + s));
            note(ops.mark_local_deleted(kB));  // pushed: a tombstone
            note(ops.mapping(kB));
        }
        auto rows = db_.prepare(fmt::format(
            "SELECT CASE WHEN item_id IN ('{}', '{}') THEN item_id ELSE 'fresh' END, "
            "local_table, local_id, revision, dirty, deleted, change_seq, local_updated_at, "
            "pending FROM sync_items ORDER BY local_table, local_id, item_id",
            kA, kB));
        EXPECT_TRUE(rows);
        while (rows && rows->step().value_or(false)) {
            std::string line;
            for (int i = 0; i < 9; ++i)
                line += (rows->is_null(i) ? "-" : rows->column_text(i)) + " ";
            log.push_back(line);
        }
        return log;
    };
    OneOff one_off{db_};
    const auto expected = script(one_off);
    ASSERT_TRUE(db_.exec("SAVEPOINT t").has_value());
    std::vector<std::string> prepared;
    {
        sync_store::MappingStatements ops(db_);
        prepared = script(ops);
    }
    EXPECT_EQ(prepared, expected);
    EXPECT_EQ(expected.size(), 3 * 15 + 4u);
    EXPECT_NE(expected[6].find("UNIQUE constraint failed"), std::string::npos) << expected[6];
    // Nothing the prepared run left behind keeps the savepoint from rolling back.
    ASSERT_TRUE(db_.exec("ROLLBACK TO t").has_value());
    ASSERT_TRUE(db_.exec("RELEASE t").has_value());
}

TEST_F(SyncStore, FailureReasonsAreCutByCharactersAndDirtyItemsOrdered) {
    std::string reason;
    for (int i = 0; i < 300; ++i)
        reason += "\xc3\xa9";  // é, two bytes each
    ASSERT_TRUE(sync_store::record_failure(db_, kA, reason));
    EXPECT_EQ(
        scalar(fmt::format("SELECT length(reason) FROM sync_failures WHERE item_id = '{}'", kA)),
        256);
    EXPECT_EQ(scalar(fmt::format("SELECT length(CAST(reason AS BLOB)) FROM sync_failures WHERE "
                                 "item_id = '{}'",
                                 kA)),
              512);
    EXPECT_EQ(scalar("SELECT attempts FROM sync_failures"), 1);
    EXPECT_EQ(text("SELECT retry_revision FROM sync_failures"), "<null>");

    plant(kB, "servers", "s2", 1, 1, 0, 0, "2026-01-01T00:00:00+00:00");
    plant(kA, "servers", "s1", 1, 1, 0, 0, "2026-01-01T00:00:00+00:00");
    plant("0", "servers", "s0", 1, 1, 0, 0, "2026-01-02T00:00:00+00:00");
    plant("1", "servers", "s3", 1, 0);
    auto dirty = sync_store::dirty_items(db_);
    ASSERT_TRUE(dirty);
    std::vector<std::string> ids;
    for (const auto& m : *dirty)
        ids.push_back(m.item_id);
    EXPECT_EQ(ids, (std::vector<std::string>{kA, kB, "0"}));
    EXPECT_EQ(sync_store::dirty_count(db_).value(), 3u);
}

TEST_F(SyncStore, IdentityGateReadsOnlyAWholeValidRecord) {
    using G = sync_capabilities::IdentityGate;
    G full{.shared = true,
           .waiting_for = {"laptop", "phone"},
           .checked_at = "2026-05-01T10:00:00+00:00",
           .routes = true,
           .closed_at = "2026-04-01T10:00:00+00:00",
           .linked_at_close = {{"s1", "i1"}, {"s2", "i2"}},
           .restore_mirrors = true};
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        G expected;
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, G{}},
        {"only shared", R"({"shared":true})", G{.shared = true}},
        {"only routes", R"({"routes":true})", G{}},
        {"an unknown key", R"({"shared":false,"later":{"x":1}})", G{}},
        {"trailing text", R"({"shared":true}x)", G{}},
        {"a duplicate key", R"({"shared":true,"shared":true})", G{}},
        {"the array form", R"([true,["laptop"]])", G{.shared = true, .waiting_for = {"laptop"}}},
        {"all seven keys",
         R"({"shared":true,"waiting_for":["laptop","phone"],"checked_at":"2026-05-01T10:00:00+00:00","routes":true,"closed_at":"2026-04-01T10:00:00+00:00","linked_at_close":{"s1":"i1","s2":"i2"},"restore_mirrors":true})",
         full},
        {"nulls for absent times",
         R"({"shared":false,"waiting_for":[],"checked_at":null,"routes":true,"closed_at":null,"linked_at_close":{},"restore_mirrors":false})",
         G{.routes = true}},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM app_meta WHERE key = 'sync.identity_gate'");
        if (c.stored) {
            ASSERT_TRUE(database::meta_set(db_, sync_capabilities::kGateKey, *c.stored));
        }
        EXPECT_EQ(sync_capabilities::load(db_), c.expected) << c.name;
        EXPECT_EQ(sync_capabilities::routes_shared(db_), c.expected.routes) << c.name;
        if (c.stored) {
            EXPECT_EQ(database::meta_get(db_, sync_capabilities::kGateKey).value(), *c.stored);
        }
    }
    // The engine's writer and this reader agree.
    EXPECT_EQ(records::read<G>(records::write(full)).value(), full);
}

// The lowered disk wait lasts as long as its holder and no longer: the connection's own level is
// back afterwards whatever it was, a level at or below NORMAL is left alone, and inside a
// transaction (where SQLite refuses the change) nothing is touched.
TEST_F(SyncStore, ServiceHeldCommitsLowerTheDiskWaitOnlyWhileTheyLive) {
    struct Case {
        std::int64_t own;
        bool in_transaction;
        std::int64_t during;
    };
    const Case cases[] = {{2, false, 1}, {3, false, 1}, {1, false, 1},
                          {0, false, 0}, {2, true, 2},  {3, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("level {}{}", c.own, c.in_transaction ? " in a transaction" : ""));
        exec(fmt::format("PRAGMA synchronous = {}", c.own));
        if (c.in_transaction) exec("BEGIN IMMEDIATE");
        {
            const sync_store::ServiceHeldCommits held(db_);
            EXPECT_EQ(scalar("PRAGMA synchronous"), c.during);
            if (!c.in_transaction) {
                // A transaction under it commits whole, and one rolled back leaves nothing.
                exec("BEGIN IMMEDIATE");
                exec(
                    "INSERT INTO app_meta (key, value, updated_at) VALUES ('held.kept', 'x', 'x')");
                exec("COMMIT");
                exec("BEGIN IMMEDIATE");
                exec(
                    "INSERT INTO app_meta (key, value, updated_at) VALUES ('held.dropped', 'x', "
                    "'x')");
                exec("ROLLBACK");
            }
        }
        if (c.in_transaction) exec("COMMIT");
        EXPECT_EQ(scalar("PRAGMA synchronous"), c.own);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_meta WHERE key = 'held.kept'"),
                  c.in_transaction ? 0 : 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_meta WHERE key = 'held.dropped'"), 0);
        exec("DELETE FROM app_meta WHERE key LIKE 'held.%'");
    }
}

}  // namespace
}  // namespace klv::test

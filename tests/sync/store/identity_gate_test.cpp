// Recording the identity gate on a real database file: the bookkeeping across closes and
// opens, which servers are marked for upload when sharing opens, and atomicity.

#include "sync/store/identity_gate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/rows/rows_fixture.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::test {
namespace {

using sync_capabilities::IdentityGate;
using sync_store::ItemKind;

class GateRecord : public RowsTest {
  protected:
    void SetUp() override {
        RowsTest::SetUp();
        exec(
            "INSERT INTO identities (id, name, username, auth_type, created_at, updated_at) "
            "VALUES ('i1', 'a', 'u', 'password', 'x', 'x'), ('i2', 'b', 'u', 'password', 'x', "
            "'x')");
    }
    // A server with an identity (or none) and a clean, pushed mapping, both stamped `stamp`.
    void server(const std::string& id, const std::string& identity, const std::string& stamp) {
        plant_server(id, id, ", identity_id",
                     identity.empty() ? ", NULL" : fmt::format(", '{}'", identity));
        exec(fmt::format("UPDATE servers SET updated_at = '{}' WHERE id = '{}'", stamp, id));
        exec(fmt::format(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, deleted, "
            "change_seq, pending, updated_at) VALUES ('item-{}', 'servers', '{}', 1, 0, 0, 1, 0, "
            "'{}')",
            id, id, stamp));
    }
    // The servers whose mappings are dirty, by id.
    std::string dirty() {
        return text(
            "SELECT COALESCE(group_concat(local_id, ','), '') FROM (SELECT local_id FROM "
            "sync_items WHERE dirty = 1 ORDER BY local_id)");
    }
    void clean() { exec("UPDATE sync_items SET dirty = 0"); }
    bool record(const IdentityGate& g) {
        auto r = sync_capabilities::record(db_, g);
        EXPECT_TRUE(r) << r.error().display();
        return r.value_or(false);
    }
    static IdentityGate gate(bool shared, bool routes) {
        IdentityGate g;
        g.shared = shared;
        g.routes = routes;
        g.checked_at = "2026-03-01T00:00:00+00:00";
        return g;
    }
};

TEST_F(GateRecord, FirstOpeningMarksEveryLinkedServer) {
    server("s1", "i1", "2020-01-01T00:00:00+00:00");
    server("s2", "", "2020-01-01T00:00:00+00:00");
    server("s3", "i2", "2020-01-01T00:00:00+00:00");
    EXPECT_TRUE(record(gate(true, false)));
    EXPECT_EQ(dirty(), "s1,s3");
    clean();
    // The same open gate again: nothing opens, nothing is marked.
    EXPECT_FALSE(record(gate(true, false)));
    EXPECT_EQ(dirty(), "");
    EXPECT_EQ(sync_capabilities::load(db_), gate(true, false));
}

TEST_F(GateRecord, ClosingKeepsTheFirstCloseAndReopeningMarksOnlyTheRelinkSet) {
    server("same", "i1", "2020-01-01T00:00:00+00:00");
    server("moved", "i1", "2020-01-01T00:00:00+00:00");
    server("dropped", "i2", "2020-01-01T00:00:00+00:00");
    server("gained", "", "2020-01-01T00:00:00+00:00");
    record(gate(true, true));
    clean();
    EXPECT_FALSE(record(gate(false, true)));
    const IdentityGate closed = sync_capabilities::load(db_);
    ASSERT_TRUE(closed.closed_at);
    EXPECT_EQ(closed.linked_at_close, (std::map<std::string, std::string>{
                                          {"dropped", "i2"}, {"moved", "i1"}, {"same", "i1"}}));
    EXPECT_FALSE(record(gate(false, true)));  // a second close keeps the first stamp and links
    EXPECT_EQ(sync_capabilities::load(db_).closed_at, closed.closed_at);
    EXPECT_EQ(sync_capabilities::load(db_).linked_at_close, closed.linked_at_close);

    // While closed (the stamps stay before the close, so only the links decide):
    exec("UPDATE servers SET identity_id = 'i2' WHERE id = 'moved'");
    exec("UPDATE servers SET identity_id = NULL WHERE id = 'dropped'");
    exec("UPDATE servers SET identity_id = 'i1' WHERE id = 'gained'");
    EXPECT_TRUE(record(gate(true, true)));
    EXPECT_EQ(dirty(), "dropped,gained,moved");
    EXPECT_FALSE(sync_capabilities::load(db_).closed_at);
    EXPECT_TRUE(sync_capabilities::load(db_).linked_at_close.empty());
}

// The relink query compares instants: a row stamped with "Z" after the close is found, one
// before it is not, and a stamp that does not read counts as changed.
TEST_F(GateRecord, RelinkComparesInstantsNotTexts) {
    const std::string closed_at = "2026-02-01T12:00:00+00:00";
    server("z-after", "i1", "2026-02-01T12:00:01Z");
    server("z-before", "i1", "2026-02-01T11:59:59.5Z");
    server("offset-after", "i1", "2026-02-01T13:30:00+01:00");
    server("garbled", "i1", "yesterday");
    server("fraction-before", "i1", "2026-02-01T11:59:59.999999999+00:00");
    auto found = sync_capabilities::servers_to_relink(db_, closed_at);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, (std::vector<std::string>{"garbled", "offset-after", "z-after"}));

    // A mapping touched after the close counts as well.
    exec("UPDATE sync_items SET updated_at = '2026-02-02T00:00:00Z' WHERE local_id = 'z-before'");
    EXPECT_EQ(sync_capabilities::servers_to_relink(db_, closed_at).value(),
              (std::vector<std::string>{"garbled", "offset-after", "z-after", "z-before"}));

    // Through record: a gate closed at that time reopens and marks the same servers.
    exec("UPDATE sync_items SET updated_at = '2020-01-01T00:00:00Z'");
    IdentityGate stored = gate(false, false);
    stored.closed_at = closed_at;
    stored.linked_at_close = sync_capabilities::linked_servers(db_).value();
    exec(
        fmt::format("INSERT INTO app_meta (key, value, updated_at) VALUES ('sync.identity_gate', "
                    "'{}', 'x')",
                    records::write(stored)));
    EXPECT_TRUE(record(gate(true, false)));
    EXPECT_EQ(dirty(), "garbled,offset-after,z-after");
}

TEST_F(GateRecord, RouteSharingBookkeeping) {
    EXPECT_TRUE(record(gate(false, true)));  // routes open
    EXPECT_FALSE(sync_capabilities::load(db_).restore_mirrors);
    EXPECT_FALSE(record(gate(false, false)));  // routes close
    EXPECT_TRUE(sync_capabilities::load(db_).restore_mirrors);
    EXPECT_FALSE(record(gate(false, false)));  // still closed: kept
    EXPECT_TRUE(sync_capabilities::load(db_).restore_mirrors);
    EXPECT_TRUE(record(gate(false, true)));  // reopened: cleared
    EXPECT_FALSE(sync_capabilities::load(db_).restore_mirrors);
}

TEST_F(GateRecord, FailedWriteLeavesGateAndMarksAsBefore) {
    server("s1", "i1", "2020-01-01T00:00:00+00:00");
    record(gate(false, false));
    const auto before = text("SELECT value FROM app_meta WHERE key = 'sync.identity_gate'");
    exec("CREATE TRIGGER no_meta BEFORE UPDATE ON app_meta BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto r = sync_capabilities::record(db_, gate(true, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(dirty(), "");
    EXPECT_EQ(text("SELECT value FROM app_meta WHERE key = 'sync.identity_gate'"), before);
    EXPECT_FALSE(db_.in_transaction());
}

}  // namespace
}  // namespace klv::test

// The team store's vaults, items, inventory links, member keys and managed servers on a real
// database file with the full schema: what each upsert keeps and replaces, the readers' order and
// their refusals of rows they cannot read, and the table constraints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "store/database.hpp"
#include "support/temp_dir.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"

namespace klv::team_store {
namespace {

class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
    }
    void exec(const std::string& sql) {
        auto st = db_->exec(sql);
        ASSERT_TRUE(st) << sql << ": " << st.error().display();
    }
    std::string text(const std::string& sql) {
        auto stmt = db_->prepare(sql);
        EXPECT_TRUE(stmt);
        if (!stmt || !stmt->step().value_or(false)) return "<none>";
        return stmt->is_null(0) ? "<null>" : stmt->column_text(0);
    }
    TeamVault shared_vault() {
        TeamVault v;
        v.vault_id = "v1";
        v.org_id = "o1";
        v.purpose = "shared";
        v.role = "reader";
        v.key_epoch = 1;
        v.sealed_vault_key = std::vector<std::uint8_t>{1, 2, 3};
        v.sealed_by_user_id = "u1";
        return v;
    }
    test::TempDir dir_;
    std::optional<database::Connection> db_;
};

TEST_F(Store, VaultUpsertKeepsPullStateAndFirstIdentity) {
    ASSERT_TRUE(upsert_vault(*db_, shared_vault()));
    exec("UPDATE team_vault_state SET cursor = 57, last_error = 'boom' WHERE vault_id = 'v1'");
    TeamVault again = shared_vault();
    again.purpose = "inventory";
    again.org_id = "o2";
    again.role = "writer";
    again.key_epoch = 2;
    again.sealed_vault_key = std::vector<std::uint8_t>{9};
    again.next_sealed_vault_key = std::vector<std::uint8_t>{8, 8};
    again.next_sealed_by_user_id = "u2";
    ASSERT_TRUE(upsert_vault(*db_, again));
    auto got = vault(*db_, "v1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->purpose, "shared");
    EXPECT_EQ((*got)->org_id, "o1");
    EXPECT_EQ((*got)->cursor, 57u);
    EXPECT_EQ((*got)->last_error, "boom");
    EXPECT_EQ((*got)->role, "writer");
    EXPECT_EQ((*got)->key_epoch, 2u);
    EXPECT_EQ((*got)->sealed_vault_key, std::vector<std::uint8_t>{9});
    EXPECT_EQ((*got)->next_sealed_vault_key, (std::vector<std::uint8_t>{8, 8}));
    EXPECT_EQ((*got)->next_sealed_by_user_id, "u2");
    EXPECT_TRUE(text("SELECT updated_at FROM team_vault_state").ends_with("+00:00"));
}

TEST_F(Store, VaultLookupsOrderAndSubjects) {
    auto empty = vaults(*db_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto make = [&](std::string id, std::string org, std::string purpose,
                    std::optional<std::string> subject) {
        TeamVault v;
        v.vault_id = std::move(id);
        v.org_id = std::move(org);
        v.purpose = std::move(purpose);
        v.subject_user_id = std::move(subject);
        v.role = "reader";
        ASSERT_TRUE(upsert_vault(*db_, v));
    };
    make("v4", "o2", "access", "m1");
    make("v3", "o1", "shared", std::nullopt);
    make("v2", "o1", "inventory", std::nullopt);
    make("v1", "o1", "access", "m1");
    auto all = vaults(*db_);
    ASSERT_TRUE(all);
    std::vector<std::string> ids;
    for (const auto& v : *all)
        ids.push_back(v.vault_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2", "v3", "v4"}));

    struct Case {
        const char* org;
        const char* purpose;
        std::optional<std::string> subject;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"o1", "inventory", std::nullopt, "v2"},      {"o1", "access", "m1", "v1"},
        {"o1", "access", std::nullopt, std::nullopt},  // no subject finds no per-member vault
        {"o1", "shared", "m1", std::nullopt},          // a subject finds no vault without one
        {"o1", "access", "m2", std::nullopt},         {"o3", "shared", std::nullopt, std::nullopt},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.org) + "/" + t.purpose + "/" + t.subject.value_or("-"));
        auto got = vault_for(*db_, t.org, t.purpose, t.subject);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value() ? std::optional<std::string>((*got)->vault_id) : std::nullopt,
                  t.found);
    }
    auto none = vault(*db_, "nope");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(Store, RowsTheReadersRefuseOrFold) {
    ASSERT_TRUE(upsert_vault(*db_, shared_vault()));
    // A negative cursor, written around the constraint, reads as 0.
    exec("PRAGMA ignore_check_constraints = 1");
    exec("UPDATE team_vault_state SET cursor = -5");
    exec("PRAGMA ignore_check_constraints = 0");
    auto v = vault(*db_, "v1");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->cursor, 0u);

    // A null in a plain text column fails the whole read, not just the row.
    exec("CREATE TABLE t (a, b, c, d, e, f, g, h, i, j, k, l, m)");
    exec(
        "INSERT INTO t VALUES ('v', 'o', 'shared', NULL, NULL, 0, NULL, NULL, NULL, NULL, 0, "
        "NULL, NULL)");
    auto stmt = db_->prepare("SELECT * FROM t");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_FALSE(row_to_vault(*stmt)) << "role may not be null";

    exec(
        "INSERT INTO team_vault_items (vault_id, item_id, kind, revision, seq, updated_at) "
        "VALUES ('v1', 'i1', 'runbook', 3, 4, 'x')");
    exec("PRAGMA ignore_check_constraints = 1");
    exec("UPDATE team_vault_items SET revision = -1, seq = -2");
    exec("PRAGMA ignore_check_constraints = 0");
    auto it = item(*db_, "v1", "i1");
    ASSERT_TRUE(it && *it);
    EXPECT_EQ((*it)->revision, 0u);
    EXPECT_EQ((*it)->seq, 0u);
}

TEST_F(Store, ConstraintsRefuseBadVaultRows) {
    for (const char* sql : {
             "INSERT INTO team_vault_state (vault_id, org_id, purpose, updated_at) "
             "VALUES ('p', 'o', 'personal', 'x')",
             "INSERT INTO team_vault_state (vault_id, org_id, purpose, cursor, updated_at) "
             "VALUES ('n', 'o', 'shared', -1, 'x')",
             "INSERT INTO team_vault_items (vault_id, item_id, kind, revision, updated_at) "
             "VALUES ('v', 'i', 'runbook', -1, 'x')",
         }) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(db_->exec(sql));
    }
}

TEST_F(Store, PulledAndLocalItemWrites) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    RemoteItem pulled{"v1", "i1", "runbook", 7, 9, 2, false, std::string("{\"a\":1}")};
    ASSERT_TRUE(store_remote(*db_, pulled));

    // A local change keeps what it is based on, and any failure.
    exec("UPDATE team_vault_items SET failure = 'refused'");
    ASSERT_TRUE(write_local(*db_, "v1", "i1", "snippet", true, std::nullopt));
    auto local = item(*db_, "v1", "i1");
    ASSERT_TRUE(local && *local);
    EXPECT_EQ(**local, (TeamItemRow{"v1", "i1", "snippet", 7, 9, 2, true, std::nullopt, true,
                                    std::string("refused")}));

    // A pulled revision over the pending change wins and clears the failure.
    ASSERT_TRUE(store_remote(*db_, pulled));
    local = item(*db_, "v1", "i1");
    ASSERT_TRUE(local && *local);
    EXPECT_FALSE((*local)->dirty);
    EXPECT_EQ((*local)->failure, std::nullopt);
    EXPECT_EQ((*local)->body, "{\"a\":1}");

    // A new local item starts from nothing.
    ASSERT_TRUE(write_local(*db_, "v1", "i0", "runbook", false, std::string("{}")));
    auto fresh = item(*db_, "v1", "i0");
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(**fresh, (TeamItemRow{"v1", "i0", "runbook", 0, 0, 0, false, std::string("{}"), true,
                                    std::nullopt}));

    // The signed range is checked before anything is written.
    for (auto [revision, seq, ok] :
         {std::tuple{kMax + 1, std::uint64_t{0}, false},
          std::tuple{std::uint64_t{0}, kMax + 1, false}, std::tuple{kMax, kMax, true}}) {
        RemoteItem big{"v2", "big", "runbook", revision, seq, 0, false, std::nullopt};
        EXPECT_EQ(static_cast<bool>(store_remote(*db_, big)), ok);
        auto row = item(*db_, "v2", "big");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->has_value(), ok);
        if (ok) {
            EXPECT_EQ((*row)->revision, kMax);
        }
    }

    auto listed = items(*db_, "v1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].item_id, "i0");
    EXPECT_EQ((*listed)[1].item_id, "i1");
    auto none = items(*db_, "empty");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Store, LinksKeepTheirFirstTime) {
    ASSERT_TRUE(link_inventory(*db_, "o1", "r1", "A"));
    exec("UPDATE org_inventory_links SET created_at = 'first'");
    ASSERT_TRUE(link_inventory(*db_, "o1", "r1", "B"));
    ASSERT_TRUE(link_inventory(*db_, "o0", "r9", "B"));
    ASSERT_TRUE(link_inventory(*db_, "o1", "r0", "B"));
    EXPECT_EQ(text("SELECT count(*) FROM org_inventory_links WHERE org_id = 'o1' AND "
                   "server_ref = 'r1'"),
              "1");
    EXPECT_EQ(text("SELECT created_at FROM org_inventory_links WHERE server_ref = 'r1'"), "first");
    auto linked = linked_server(*db_, "o1", "r1");
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, "B");
    auto none = linked_server(*db_, "o1", "r7");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto of = links_of(*db_, "B");
    ASSERT_TRUE(of);
    EXPECT_EQ(*of, (std::vector<std::pair<std::string, std::string>>{
                       {"o0", "r9"}, {"o1", "r0"}, {"o1", "r1"}}));
}

TEST_F(Store, MemberKeysKeepTheirFirstTime) {
    auto none = member_key(*db_, "o1");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    OrgMemberKey k{"o1", "item", "/k", "ssh-ed25519 AAA", "SHA256:x", std::nullopt};
    ASSERT_TRUE(save_member_key(*db_, k));
    exec("UPDATE org_member_keys SET created_at = 'first'");
    k.key_item_id = "item2";
    k.published_fingerprint = "SHA256:x";
    ASSERT_TRUE(save_member_key(*db_, k));
    auto got = member_key(*db_, "o1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, k);
    EXPECT_EQ(text("SELECT created_at FROM org_member_keys"), "first");
}

TEST_F(Store, ManagedServers) {
    exec(
        "INSERT INTO servers (id, name, host, port, username, org_grant_id, org_id, created_at, "
        "updated_at) VALUES "
        "('s1', 'a', 'h', 22, 'u', 'g1', 'o1', 'x', 'x'), ('s2', 'b', 'h', 22, 'u', NULL, NULL, "
        "'x', 'x'), "
        "('s3', 'c', 'h', 22, 'u', 'g3', NULL, 'x', 'x')");
    auto all = managed_servers(*db_);
    ASSERT_TRUE(all) << all.error().display();
    std::sort(all->begin(), all->end());
    EXPECT_EQ(*all, (std::vector<std::pair<std::string, std::string>>{{"s1", "g1"}, {"s3", "g3"}}));
    auto by = managed_by(*db_, "s1");
    ASSERT_TRUE(by && *by);
    EXPECT_EQ((*by)->org_id, "o1");
    auto mine = managed_by(*db_, "s2");
    ASSERT_TRUE(mine);
    EXPECT_FALSE(*mine);
}

}  // namespace
}  // namespace klv::team_store

// The connection's statement cache on a real SQLite file: what comes back is reset and keeps no
// bindings, it stays bounded, a schema change drops what it holds, and two users of one text at
// once each have their own statement.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

class StatementCache : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = sqlite::Connection::open(dir_ / "cache.db");
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::move(*c);
        ASSERT_TRUE(
            db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                     "INSERT INTO t (name) VALUES ('a'), ('b'), ('c');"));
    }

    std::uint64_t prepared() const { return db_.statement_cache_counts().prepared; }

    // The names of the rows of `SELECT name FROM t WHERE id >= ?1`, read by column name.
    std::vector<std::string> names_from(std::int64_t first) {
        std::vector<std::string> out;
        auto q = db_.prepare("SELECT name FROM t WHERE id >= ?1 ORDER BY id");
        EXPECT_TRUE(q);
        EXPECT_TRUE(q->bind(1, first));
        while (true) {
            auto more = q->step();
            EXPECT_TRUE(more);
            if (!more || !*more) break;
            out.push_back(*q->row().text("name"));
        }
        return out;
    }

    TempDir dir_;
    sqlite::Connection db_;
};

TEST_F(StatementCache, AStatementUsedAgainStartsAfreshWithoutItsBindings) {
    {
        auto st = db_.prepare("SELECT ?1, (SELECT count(*) FROM t)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::string_view("left behind")));
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->column_text(0), "left behind");
    }
    const auto before = prepared();
    EXPECT_EQ(db_.statement_cache_counts().idle, 1u);
    {
        auto st = db_.prepare("SELECT ?1, (SELECT count(*) FROM t)");
        ASSERT_TRUE(st);
        EXPECT_EQ(prepared(), before) << "the idle statement should have been reused";
        ASSERT_TRUE(*st->step());
        EXPECT_TRUE(st->is_null(0)) << "a binding survived the return to the cache";
        EXPECT_EQ(st->column_int64(1), 3);
    }

    // A reading statement left between rows holds a read of the file; back in the cache it
    // holds none, so a writer on another connection is not kept waiting.
    EXPECT_EQ(names_from(1), (std::vector<std::string>{"a", "b", "c"}));
    {
        auto q = db_.prepare("SELECT name FROM t WHERE id >= ?1 ORDER BY id");
        ASSERT_TRUE(q->bind(1, std::int64_t{1}));
        ASSERT_TRUE(*q->step());  // left after its first row
    }
    auto other = sqlite::Connection::open(dir_ / "cache.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE; COMMIT;"))
        << "the statement back in the cache still holds the file";
    EXPECT_EQ(names_from(2), (std::vector<std::string>{"b", "c"}));
}

TEST_F(StatementCache, TheCacheKeepsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
    db_.set_statement_cache_capacity(2);
    for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"})
        ASSERT_TRUE(db_.prepare(sql));
    EXPECT_EQ(db_.statement_cache_counts().idle, 2u);

    auto before = prepared();
    ASSERT_TRUE(db_.prepare("SELECT 3"));
    ASSERT_TRUE(db_.prepare("SELECT 2"));
    EXPECT_EQ(prepared(), before) << "the two most recent texts should still be kept";
    ASSERT_TRUE(db_.prepare("SELECT 1"));
    EXPECT_EQ(prepared(), before + 1) << "the oldest text should have been dropped";

    db_.set_statement_cache_capacity(0);
    EXPECT_EQ(db_.statement_cache_counts().idle, 0u);
    before = prepared();
    ASSERT_TRUE(db_.prepare("SELECT 1"));
    ASSERT_TRUE(db_.prepare("SELECT 1"));
    EXPECT_EQ(prepared(), before + 2);
}

TEST_F(StatementCache, ASchemaChangeDropsTheKeptStatementsAndColumnsAreReadAnew) {
    auto read_all = [&] {
        auto q = db_.prepare("SELECT * FROM t WHERE id = 1");
        EXPECT_TRUE(q);
        EXPECT_TRUE(*q->step());
        auto extra = q->row().optional_text("extra");
        return extra ? extra->value_or("(null)") : "(missing: " + extra.error().display() + ")";
    };
    EXPECT_EQ(read_all(), "(missing: column `extra`: not in the result)");

    // Through this connection: the kept statements are dropped.
    ASSERT_TRUE(db_.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'here'"));
    const auto before = prepared();
    EXPECT_EQ(read_all(), "here");
    EXPECT_EQ(prepared(), before + 1) << "a statement from before the change was reused";

    // Through another connection: SQLite prepares the kept statement again on its own, and the
    // names its rows are read by follow it.
    auto other = sqlite::Connection::open(dir_ / "cache.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        other->exec("ALTER TABLE t RENAME COLUMN extra TO later;"
                    "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'moved'"));
    EXPECT_EQ(read_all(), "moved");
}

TEST_F(StatementCache, TwoUsersOfOneTextAtOnceEachHaveTheirOwnStatement) {
    // A read nested in a read of the same text, as a walk over a tree does.
    constexpr const char* kSql = "SELECT id, name FROM t WHERE id >= ?1 ORDER BY id";
    auto outer = db_.prepare(kSql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->bind(1, 1));
    std::vector<std::string> pairs;
    while (*outer->step()) {
        auto inner = db_.prepare(kSql);
        ASSERT_TRUE(inner);
        EXPECT_NE(inner->handle(), outer->handle());
        ASSERT_TRUE(inner->bind(1, outer->column_int64(0) + 1));
        while (*inner->step())
            pairs.push_back(outer->column_text(1) + inner->column_text(1));
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"ab", "ac", "bc"}));
    // The inner one went back after each round and was taken again.
    EXPECT_EQ(prepared(), 2u + 0u);
}

TEST_F(StatementCache, StatementsOutlivingTheirConnectionAreFinalisedWhenLetGo) {
    auto kept = db_.prepare("SELECT name FROM t");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(db_.prepare("SELECT id FROM t"));  // idle in the cache
    sqlite::Connection moved = std::move(db_);
    ASSERT_TRUE(*kept->step()) << "a statement should survive its connection being moved";
    moved.close();
    EXPECT_EQ(moved.statement_cache_counts().idle, 0u);
    EXPECT_FALSE(moved.prepare("SELECT 1"));
    // `kept` is finalised here, after the close; the sanitizer sees a leak or a use after free.
    kept = sqlite::Statement();
}

}  // namespace
}  // namespace klv::test

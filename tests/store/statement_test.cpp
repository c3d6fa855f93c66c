// The store's one statement type on a real SQLite file: a row read by column name checks each
// value's storage class and range, a failed step is the database's own error and leaves the
// statement fit for its next use from the cache, and the count of changed rows is the statement's.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

class StatementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = sqlite::Connection::open(dir_ / "statement.db");
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::move(*c);
        ASSERT_TRUE(db_.exec(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, note TEXT);"
            "INSERT INTO t (name, note) VALUES ('a', 'first'), ('b', NULL), ('c', NULL);"));
    }

    TempDir dir_;
    sqlite::Connection db_;
};

// What one reader gives for one column of the row, as text: the value, "null", or the error.
struct ReadCase {
    const char* reader;
    const char* column;
    std::string expected;
};

template <class T>
std::string shown(const Result<T>& r) {
    if (!r) return "error: " + r.error().display();
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return std::string(*r);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(*r);
    } else {
        if (!*r) return "null";
        if constexpr (std::is_integral_v<typename T::value_type>)
            return std::to_string(**r);
        else
            return std::string(**r);
    }
}

TEST_F(StatementTest, ARowReadByNameChecksTheStorageClassAndTheRange) {
    auto st = db_.prepare(
        "SELECT 'text' AS s, 42 AS i, 2.5 AS r, NULL AS n, x'00' AS b, 65535 AS top, "
        "65536 AS over, -1 AS under");
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(*st->step());
    const sqlite::Row row = st->row();
    const std::map<std::string, std::function<std::string(const char*)>> readers = {
        {"text", [&](const char* c) { return shown(row.text(c)); }},
        {"optional_text", [&](const char* c) { return shown(row.optional_text(c)); }},
        {"integer", [&](const char* c) { return shown(row.integer(c)); }},
        {"optional_integer", [&](const char* c) { return shown(row.optional_integer(c)); }},
        {"port", [&](const char* c) { return shown(row.port(c)); }},
        {"optional_port", [&](const char* c) { return shown(row.optional_port(c)); }},
    };
    const std::vector<ReadCase> cases = {
        {"text", "s", "text"},
        {"text", "i", "error: column `i`: expected text, found integer"},
        {"text", "n", "error: column `n`: expected text, found null"},
        {"optional_text", "n", "null"},
        {"optional_text", "b", "error: column `b`: expected text, found blob"},
        {"integer", "i", "42"},
        {"integer", "r", "error: column `r`: expected an integer, found real"},
        {"integer", "s", "error: column `s`: expected an integer, found text"},
        {"integer", "n", "error: column `n`: expected an integer, found null"},
        {"optional_integer", "n", "null"},
        {"port", "top", "65535"},
        {"port", "over", "error: column `over`: 65536 is outside the port range 0 to 65535"},
        {"port", "under", "error: column `under`: -1 is outside the port range 0 to 65535"},
        {"optional_port", "n", "null"},
        {"text", "missing", "error: column `missing`: not in the result"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readers.at(c.reader)(c.column), c.expected) << c.reader << "(" << c.column << ")";

    // Reading by a position looked up once gives the same checks.
    auto i = row.index("i");
    ASSERT_TRUE(i);
    EXPECT_EQ(shown(row.optional_text_at(*i, "i")),
              "error: column `i`: expected text, found integer");
    EXPECT_EQ(shown(row.view_at(*row.index("s"), "s")), "text");
}

TEST_F(StatementTest, AFailedStepIsTheDatabasesErrorAndTheStatementServesAgain) {
    constexpr const char* kInsert = "INSERT INTO t (name, note) VALUES (?1, ?2)";
    {
        auto st = db_.prepare(kInsert);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, "a"));
        ASSERT_TRUE(st->bind(2, "left behind"));
        auto ran = st->run();
        ASSERT_FALSE(ran) << "a second 'a' should break the unique name";
        EXPECT_EQ(ran.error().display(), "UNIQUE constraint failed: t.name");
        const auto* cause = ran.error().find("sqlite");
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code, SQLITE_CONSTRAINT_UNIQUE) << "the extended code should come along";
    }
    const auto prepared = db_.statement_cache_counts().prepared;
    {
        auto st = db_.prepare(kInsert);
        ASSERT_TRUE(st);
        EXPECT_EQ(db_.statement_cache_counts().prepared, prepared)
            << "the statement that failed should have gone back to the cache";
        ASSERT_TRUE(st->bind(1, "d"));
        auto ran = st->run();
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(st->changes(), 1);
    }
    auto note = db_.prepare("SELECT note FROM t WHERE name = 'd'");
    ASSERT_TRUE(note);
    ASSERT_TRUE(*note->step());
    EXPECT_EQ(shown(note->row().optional_text("note")), "null")
        << "a binding of the failed use survived into the next";

    // The same error through the one-call form, which reads the count after the run.
    auto again = database::execute(db_, kInsert, {"b", "x"});
    ASSERT_FALSE(again);
    ASSERT_NE(again.error().find("sqlite"), nullptr);
    EXPECT_EQ(again.error().find("sqlite")->code, SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(StatementTest, ChangesCountsTheRowsTheLastRunChanged) {
    auto update = db_.prepare("UPDATE t SET note = ?1 WHERE note IS NULL");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind(1, "filled"));
    ASSERT_TRUE(update->run());
    EXPECT_EQ(update->changes(), 2);

    EXPECT_EQ(database::execute(db_, "DELETE FROM t WHERE name = ?1", {"none"}).value(), 0);
    EXPECT_EQ(database::execute(db_, "DELETE FROM t WHERE note = ?1", {"filled"}).value(), 2);
}

}  // namespace
}  // namespace klv::test

#include <chrono>
#include <thread>

#include "db_fixture.hpp"
#include "store/meta.hpp"

namespace klv::test {
namespace {

class Meta : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db_ = open_db();
        ASSERT_TRUE(db_.is_open());
    }
    std::string updated_at(const char* table, const char* key) {
        return text(db_, fmt::format("SELECT updated_at FROM {} WHERE key = '{}'", table, key));
    }
    database::Connection db_;
};

struct Ops {
    const char* table;
    Result<std::optional<std::string>> (*get)(database::Connection&, std::string_view);
    Status (*set)(database::Connection&, std::string_view, std::string_view);
};
const Ops kOps[] = {
    {"app_meta", database::meta_get, database::meta_set},
    {"commercial_state", database::commercial_value_get, database::commercial_value_set},
};

TEST_F(Meta, SetInsertsThenReplacesWithANewerStamp) {
    for (const Ops& ops : kOps) {
        SCOPED_TRACE(ops.table);
        EXPECT_EQ(ops.get(db_, "k").value(), std::nullopt);
        ASSERT_TRUE(ops.set(db_, "k", "first"));
        EXPECT_EQ(ops.get(db_, "k").value(), "first");
        std::string first = updated_at(ops.table, "k");
        EXPECT_TRUE(first.ends_with("+00:00")) << first;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(ops.set(db_, "k", "second"));
        EXPECT_EQ(ops.get(db_, "k").value(), "second");
        EXPECT_GT(updated_at(ops.table, "k"), first);
        // An empty value is a value; keys that look like SQL are only keys.
        ASSERT_TRUE(ops.set(db_, "empty", ""));
        EXPECT_EQ(ops.get(db_, "empty").value(), std::optional<std::string>(""));
        ASSERT_TRUE(ops.set(db_, "x'); DROP TABLE app_meta; --", "v"));
        EXPECT_EQ(ops.get(db_, "x'); DROP TABLE app_meta; --").value(), "v");
    }
}

TEST_F(Meta, LengthLimits) {
    struct Case {
        const Ops& ops;
        std::string value;
        bool ok;
        const char* message;  // part of the error text
    } cases[] = {
        {kOps[0], std::string(4096, 'a'), true, ""},
        {kOps[0], std::string(4097, 'a'), false, "CHECK constraint failed"},
        // characters, not bytes: 4096 two-byte characters fit
        {kOps[0],
         [] {
             std::string s;
             for (int i = 0; i < 4096; ++i)
                 s += "\xc3\xa9";
             return s;
         }(),
         true, ""},
        {kOps[1], std::string(65536, 'a'), true, ""},
        {kOps[1], std::string(65537, 'a'), false, "commercial metadata exceeds storage limits"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(fmt::format("{} {}", k.ops.table, k.value.size()));
        ASSERT_TRUE(k.ops.set(db_, "limit", "before"));
        auto st = k.ops.set(db_, "limit", k.value);
        EXPECT_EQ(st.has_value(), k.ok);
        if (!st) {
            EXPECT_NE(st.error().display().find(k.message), std::string::npos)
                << st.error().display();
            EXPECT_EQ(k.ops.get(db_, "limit").value(), "before");
        } else {
            EXPECT_EQ(k.ops.get(db_, "limit").value(), k.value);
        }
    }
}

TEST_F(Meta, ConstraintErrorKeepsTheSqliteCode) {
    auto st = database::meta_set(db_, "k", std::string(5000, 'x'));
    ASSERT_FALSE(st);
    const Error::Link* link = st.error().find("sqlite");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->code, SQLITE_CONSTRAINT_CHECK);
}

TEST_F(Meta, WritesJoinTheCallersTransaction) {
    ASSERT_TRUE(db_.exec("BEGIN"));
    ASSERT_TRUE(database::meta_set(db_, "k", "v"));
    ASSERT_TRUE(database::commercial_value_set(db_, "connect.accept_incoming", "1"));
    ASSERT_TRUE(db_.exec("ROLLBACK"));
    EXPECT_EQ(database::meta_get(db_, "k").value(), std::nullopt);
    EXPECT_EQ(database::commercial_value_get(db_, "connect.accept_incoming").value(), std::nullopt);
}

}  // namespace
}  // namespace klv::test

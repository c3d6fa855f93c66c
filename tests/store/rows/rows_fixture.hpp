#pragma once
// A real database file in a private folder, opened and migrated the way the application opens
// it, with small helpers to plant rows by hand and to read single values back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "models/server.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class RowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string()).set("TMPDIR", home_.path().string());
        std::filesystem::create_directories(data_dir());
        auto c = database::open(data_dir());
        ASSERT_TRUE(c.has_value()) << c.error().display();
        db_ = std::move(*c);
    }

    std::filesystem::path data_dir() const { return home_ / "data"; }
    std::filesystem::path db_path() const { return data_dir() / "kelvantrim.db"; }

    void exec(const std::string& sql) {
        auto st = db_.exec(sql);
        ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().display();
    }
    std::int64_t scalar(const std::string& sql) {
        auto v = db_.query_int64(sql);
        EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().display());
        return v ? *v : -1;
    }
    // The first column of the first row as text; "<null>" or "<no row>" otherwise.
    std::string text(const std::string& sql) {
        auto stmt = db_.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql;
        if (!stmt) return "<error>";
        auto row = stmt->step();
        if (!row || !*row) return "<no row>";
        return stmt->is_null(0) ? "<null>" : stmt->column_text(0);
    }

    // A server row written directly, as another build or a damaged file may have left it.
    void plant_server(const std::string& id, const std::string& name,
                      const std::string& extra_columns = "", const std::string& extra_values = "") {
        exec(fmt::format(
            "INSERT INTO servers (id, name, host, username, created_at, updated_at{}) VALUES "
            "('{}', '{}', '{}.example', 'ops', '2025-01-01T00:00:00+00:00', "
            "'2025-01-01T00:00:00+00:00'{})",
            extra_columns, id, name, id, extra_values));
    }

    TempDir home_;
    ScopedEnv env_;
    database::Connection db_;
};

// A server profile that passes every check of a save, named `name`.
inline models::ServerInput valid_server_input(std::string name = "web") {
    models::ServerInput in;
    in.name = std::move(name);
    in.host = "web.example";
    in.port = 22;
    in.username = "ops";
    in.protocols = {"ssh", "sftp"};
    in.auth_type = "key";
    in.environment = "prod";
    return in;
}

}  // namespace klv::test

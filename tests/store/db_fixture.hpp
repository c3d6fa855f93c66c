#pragma once
// Shared set-up of the database tests: a private home and data folder, the start-up log opened
// inside it so that the runner's lines can be read back, and files built at a chosen version by
// running the real upgrade steps up to it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/startup_report/startup_report.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startup_report::testing::close_log();
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_STATE_HOME", std::nullopt)
            .set("TMPDIR", home_.path().string());
        startup_report::init();
        fs::create_directories(data_dir());
    }
    void TearDown() override { startup_report::testing::close_log(); }

    fs::path data_dir() const { return home_ / "data"; }
    fs::path db_path() const { return data_dir() / "kelvantrim.db"; }
    fs::path copy_path() const { return data_dir() / "kelvantrim.db.pre-upgrade.bak"; }
    std::string log_text() const {
        return read_file(home_ / ".local/share/app.kelvantrim.desktop/logs/startup.log");
    }

    database::Connection open_db() {
        auto c = database::open(data_dir());
        if (!c) ADD_FAILURE() << c.error().display();
        return c ? std::move(*c) : database::Connection();
    }

    // A plain connection without the runner, as an older build would have left the file.
    database::Connection raw(const fs::path& path) {
        auto c = sqlite::Connection::open(path);
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    // Builds the database file at `version` with the real steps 1..version.
    void build_at(std::uint32_t version, const std::string& extra_sql = "") {
        auto c = raw(db_path());
        ASSERT_TRUE(c.exec("BEGIN"));
        auto st = database::apply_steps(c, database::steps(), 0, version);
        ASSERT_TRUE(st) << st.error().display();
        if (!extra_sql.empty()) {
            auto ex = c.exec(extra_sql);
            ASSERT_TRUE(ex) << ex.error().display();
        }
        ASSERT_TRUE(c.exec("COMMIT"));
    }

    static std::int64_t scalar(database::Connection& c, const std::string& sql) {
        auto v = c.query_int64(sql);
        EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().display());
        return v ? *v : -1;
    }
    static std::string text(database::Connection& c, const std::string& sql) {
        auto stmt = c.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql;
        if (!stmt) return "<error>";
        auto row = stmt->step();
        if (!row || !*row) return "<no row>";
        return stmt->is_null(0) ? "<null>" : stmt->column_text(0);
    }
    static bool has_table(database::Connection& c, const std::string& name) {
        return scalar(c, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                     "name = '{}'",
                                     name)) == 1;
    }

    TempDir home_;
    ScopedEnv env_;
};

inline const char* kServerRow =
    "INSERT INTO servers (id, name, host, username, private_key_path, created_at, updated_at) "
    "VALUES ('s1', 'web', 'web.example', 'ops', '~/.ssh/id_ed25519', '2025-01-01T00:00:00+00:00', "
    "'2025-01-01T00:00:00+00:00');";

}  // namespace klv::test

#pragma once
// A real database in a private home for the settings tests, the start-up log opened inside it so
// that warnings can be read back, and the process-wide seams of the settings loader reset.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/startup_report/startup_report.hpp"
#include "store/database.hpp"
#include "store/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class SettingsDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startup_report::testing::close_log();
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_STATE_HOME", std::nullopt)
            .set("TMPDIR", home_.path().string());
        startup_report::init();
        settings::testing::reset_fallback_warning();
        settings::set_forced_settings_source({});
        settings::set_full_command_text_sink({});
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::move(*c);
    }
    void TearDown() override {
        settings::set_forced_settings_source({});
        settings::set_full_command_text_sink({});
        startup_report::testing::close_log();
    }

    std::string log_text() const {
        auto path = home_ / ".local/share/app.kelvantrim.desktop/logs/startup.log";
        return std::filesystem::exists(path) ? read_file(path) : std::string();
    }
    static std::size_t count(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (auto p = haystack.find(needle); p != std::string::npos;
             p = haystack.find(needle, p + needle.size()))
            ++n;
        return n;
    }

    std::int64_t scalar(const std::string& sql) {
        auto v = db_.query_int64(sql);
        EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().display());
        return v ? *v : -1;
    }
    // The first column of the first row as text; "<no row>" or "<null>" otherwise.
    std::string text(const std::string& sql) {
        auto stmt = db_.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql;
        if (!stmt) return "<error>";
        auto row = stmt->step();
        if (!row || !*row) return "<no row>";
        return stmt->is_null(0) ? "<null>" : stmt->column_text(0);
    }
    void exec(const std::string& sql) {
        auto st = db_.exec(sql);
        ASSERT_TRUE(st) << sql << ": " << st.error().display();
    }
    // Writes the row directly, as an older or damaged build might have left it.
    void plant_row(std::int64_t marker, const std::string& value_json) {
        auto stmt = db_.prepare(
            "INSERT OR REPLACE INTO app_settings (singleton_id, schema_version, value_json, "
            "updated_at) VALUES (1, ?1, ?2, '2025-01-01T00:00:00+00:00')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, marker));
        ASSERT_TRUE(stmt->bind(2, value_json));
        auto st = stmt->run();
        ASSERT_TRUE(st) << st.error().display();
    }

    TempDir home_;
    ScopedEnv env_;
    database::Connection db_;
};

}  // namespace klv::test

#pragma once
// A real AppState over a fresh SQLite file, the process log in a temporary folder, and small SQL
// helpers for planting and reading rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class World {
  public:
    World() {
        redaction::testing::reset();
        auto connection = database::open(dir_.path());
        EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().display());
        state = std::make_shared<AppState>(std::move(*connection), false);
    }
    ~World() { redaction::testing::reset(); }

    // Runs fixed SQL with text parameters ?1, ?2, ...
    template <class... Args>
    void exec(std::string_view sql, const Args&... args) {
        auto db = state->db.lock();
        auto st = db->prepare(sql);
        ASSERT_TRUE(st.has_value()) << st.error().display();
        int i = 0;
        bool bound = (st->bind(++i, std::string_view(args)).has_value() && ... && true);
        ASSERT_TRUE(bound);
        auto ok = st->run();
        ASSERT_TRUE(ok.has_value()) << ok.error().display();
    }

    // The first column of the first row as text, or nothing.
    template <class... Args>
    std::optional<std::string> text(std::string_view sql, const Args&... args) {
        auto db = state->db.lock();
        auto st = db->prepare(sql);
        EXPECT_TRUE(st.has_value()) << st.error().display();
        if (!st) return std::nullopt;
        int i = 0;
        bool bound = (st->bind(++i, std::string_view(args)).has_value() && ... && true);
        EXPECT_TRUE(bound);
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return st->column_optional_text(0);
    }

    std::optional<std::string> meta(std::string_view key) {
        auto db = state->db.lock();
        auto v = database::meta_get(*db, key);
        return v ? *v : std::nullopt;
    }

    void add_server(const std::string& id, const std::string& username = "deploy",
                    const std::string& notes = "") {
        exec(
            "INSERT INTO servers (id, name, host, username, notes, created_at, updated_at) "
            "VALUES (?1, ?2, '10.0.0.5', ?3, ?4, '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            id, "web-" + id, username, notes);
    }

    void add_credential(const std::string& server_id, const std::string& ref) {
        exec(
            "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES "
            "(?1, ?2, ?3, 'password', '2026-01-01T00:00:00+00:00')",
            "cred-" + ref, server_id, ref);
    }

    std::shared_ptr<AppState> state;

  private:
    TempDir dir_;
};

}  // namespace klv::test

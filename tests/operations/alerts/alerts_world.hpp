#pragma once
// A real database file in a private folder with a few servers, for the alert store's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class AlertStore : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        db = std::move(*c);
        add_server("alpha", std::nullopt);
        add_server("beta", "Prod");
        add_server("gamma", " Prod / web ");
        add_server("delta", "Production");
    }

    void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }
    void add_server(const std::string& id, const std::optional<std::string>& folder) {
        exec(fmt::format(
            "INSERT INTO servers (id, name, host, username, group_name, created_at, updated_at) "
            "VALUES ('{0}', '{0}', '{0}.example', 'ops', {1}, 'x', 'x')",
            id, folder ? "'" + *folder + "'" : std::string("NULL")));
    }
    std::int64_t count(const std::string& sql) {
        auto n = db.query_int64(sql);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }

    static time::Clock::time_point at(std::string_view text) {
        auto t = rfc3339::parse(text);
        EXPECT_TRUE(t) << text;
        return t.value_or(time::Clock::time_point{});
    }
    static std::string stored(time::Clock::time_point t) {
        return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
    }

    TempDir home_;
    ScopedEnv env_;
    database::Connection db;
};

}  // namespace klv::test

// The telemetry catalogue and queue on a real database file: the catalogue's rules as one table,
// the queue's cap, nothing stored while telemetry is off, and the first-connection measurement
// (no properties, once, never on an upgraded installation).
#include "updates/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/database.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class Telemetry : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        db = std::move(*c);
    }
    void turn(bool on) {
        auto s = database::load_settings(db);
        ASSERT_TRUE(s);
        s->telemetry_enabled = on;
        ASSERT_TRUE(database::save_settings(db, *s));
    }
    std::int64_t queued() {
        return db.query_int64("SELECT COUNT(*) FROM telemetry_queue").value_or(-1);
    }

    TempDir home_;
    ScopedEnv env_;
    database::Connection db;
};

TEST_F(Telemetry, CatalogueRules) {
    const std::string not_allowed = "has a value that is not allowed";
    struct Case {
        std::string name;
        json properties;
        std::string expected;  // empty: accepted
    };
    const auto max = telemetry::catalog().max_seconds;
    const Case cases[] = {
        {"feature_used", {{"feature", "ssh"}}, ""},
        {"feature_used", {{"feature", "SSH"}}, "telemetry property feature " + not_allowed},
        {"feature_used",
         {{"feature", "ssh"}, {"extra", 1}},
         "telemetry property extra is not allowlisted"},
        {"feature_used", json::object(), "telemetry property feature is missing"},
        {"feature_used", {{"feature", 1}}, "telemetry property feature " + not_allowed},
        {"app_started", json::object(), ""},
        {"app_started", {{"x", "y"}}, "telemetry property x is not allowlisted"},
        {"first_connection_succeeded", {{"seconds_since_install", 0}}, ""},
        {"first_connection_succeeded", {{"seconds_since_install", max}}, ""},
        {"first_connection_succeeded",
         {{"seconds_since_install", max + 1}},
         "telemetry property seconds_since_install " + not_allowed},
        {"first_connection_succeeded",
         {{"seconds_since_install", -1}},
         "telemetry property seconds_since_install " + not_allowed},
        {"first_connection_succeeded",
         {{"seconds_since_install", 1.5}},
         "telemetry property seconds_since_install " + not_allowed},
        {"import_used", {{"format", "csv"}, {"count", "2-10"}, {"success", "yes"}}, ""},
        {"import_used",
         {{"format", "csv"}, {"count", "12"}, {"success", "yes"}},
         "telemetry property count " + not_allowed},
        {"runbook_run", {{"outcome", "rolled_back"}}, ""},
        {"page_opened", json::object(), "telemetry event page_opened is not allowlisted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.properties.dump());
        EXPECT_EQ(telemetry::validate(c.name, c.properties).value_or(""), c.expected);
    }
    EXPECT_EQ(telemetry::check_shape(telemetry::catalog().context,
                                     {{"app_version", "0.8.0"}, {"os", "linux"}}),
              std::nullopt);
    EXPECT_EQ(telemetry::check_shape(telemetry::catalog().context,
                                     {{"app_version", std::string(41, '1')}, {"os", "linux"}}),
              "telemetry property app_version " + not_allowed);
}

TEST_F(Telemetry, OffStoresNothingAndTheQueueKeepsTheNewestThousand) {
    ASSERT_TRUE(telemetry::record(db, "transfer_failed", json::object()));
    EXPECT_EQ(queued(), 0);
    EXPECT_FALSE(telemetry::record(db, "transfer_failed", json::array()));
    turn(true);
    for (int i = 0; i < 1001; ++i)
        ASSERT_TRUE(telemetry::record(db, "feature_used", {{"feature", i == 0 ? "ftp" : "ssh"}}));
    EXPECT_EQ(queued(), 1000);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM telemetry_queue WHERE properties_json LIKE "
                             "'%ftp%'")
                  .value_or(-1),
              0);
    turn(false);
    EXPECT_EQ(queued(), 0);
}

TEST_F(Telemetry, FirstConnectionIsMeasuredOnce) {
    turn(true);
    auto refused = telemetry::record_from_page(db, "first_connection_succeeded", {{"x", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "first_connection_succeeded is measured by the app");
    ASSERT_TRUE(telemetry::record_from_page(db, "first_connection_succeeded", json::object()));
    ASSERT_TRUE(telemetry::record_from_page(db, "first_connection_succeeded", json::object()));
    auto stmt = db.prepare("SELECT name, properties_json FROM telemetry_queue");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "first_connection_succeeded");
    const auto props = json::parse(stmt->column_text(1));
    EXPECT_LE(props["seconds_since_install"].get<std::int64_t>(), 60);
    EXPECT_FALSE(*stmt->step());
}

TEST_F(Telemetry, AnUpgradedInstallationNeverReportsTheFirstConnection) {
    // A database that already had servers when the queue's step ran.
    TempDir other;
    std::filesystem::create_directories(other / "data");
    {
        const auto steps = database::steps();
        std::size_t at = 0;
        while (at < steps.size() && steps[at].name != "telemetry queue")
            ++at;
        ASSERT_LT(at, steps.size());
        auto early = database::open_with_steps(other / "data", steps.subspan(0, at));
        ASSERT_TRUE(early) << early.error().display();
        ASSERT_TRUE(
            early->exec("INSERT INTO servers (id, name, host, username, created_at, "
                        "updated_at) VALUES ('s', 's', 'h', 'u', 'x', 'x')"));
    }
    auto c = database::open(other / "data");
    ASSERT_TRUE(c) << c.error().display();
    auto s = database::load_settings(*c);
    s->telemetry_enabled = true;
    ASSERT_TRUE(database::save_settings(*c, *s));
    ASSERT_TRUE(telemetry::record_from_page(*c, "first_connection_succeeded", json::object()));
    EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM telemetry_queue").value_or(-1), 0);
}

}  // namespace
}  // namespace klv::test

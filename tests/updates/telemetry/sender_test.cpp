// The telemetry sender's cycles against the fake account service over loopback TLS: batches of
// 50 and at most ten a cycle, a busy reply kept and a refusal dropped, invalid rows dropped without
// a POST, nothing read while telemetry is off, a new install id after off and on, and no POST of a
// batch read before telemetry was turned off.
#include "updates/telemetry_sender.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "base/clock.hpp"
#include "store/database.hpp"
#include "store/settings/settings_store.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "updates/telemetry/telemetry.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class Sender : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::make_unique<SharedDatabase>(std::move(*c));
        service_.on("POST", "/v1/telemetry", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            if (replies_.empty()) return ScriptedReply{.status = 202, .body = "{}"};
            auto r = replies_.front();
            replies_.erase(replies_.begin());
            return r;
        });
    }
    void TearDown() override { telemetry::testing::set_before_post({}); }

    void turn(bool on) {
        auto c = db_->lock();
        auto s = database::load_settings(*c);
        ASSERT_TRUE(s);
        s->telemetry_enabled = on;
        ASSERT_TRUE(database::save_settings(*c, *s));
    }
    void queue(int n) {
        auto c = db_->lock();
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(telemetry::record(*c, "feature_used", {{"feature", "sftp"}}));
    }
    std::int64_t queued() {
        auto c = db_->lock();
        return c->query_int64("SELECT COUNT(*) FROM telemetry_queue").value_or(-1);
    }
    std::vector<json> posts() {
        std::vector<json> out;
        for (const auto& r : service_.requests())
            if (r.path == "/v1/telemetry") out.push_back(json::parse(r.body));
        return out;
    }
    int cycle() { return telemetry::run_cycle(*db_, service_.origin()); }
    void reply(int status) {
        std::lock_guard lock(mutex_);
        replies_.push_back(ScriptedReply{.status = status, .body = "{}"});
    }

    TempDir home_;
    ScopedEnv env_;
    FakeAccountService service_;
    TrustedRoots roots_{service_.ca().ca_pem()};
    std::unique_ptr<SharedDatabase> db_;
    std::mutex mutex_;
    std::vector<ScriptedReply> replies_;
};

TEST_F(Sender, BatchesOfFiftyWithoutCredentialsAndAnInstallId) {
    turn(true);
    queue(120);
    EXPECT_EQ(cycle(), 3);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["events"].size(), 50u);
    EXPECT_EQ(sent[1]["events"].size(), 50u);
    EXPECT_EQ(sent[2]["events"].size(), 20u);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& r : service_.requests()) {
        EXPECT_FALSE(r.header("authorization"));
        EXPECT_EQ(r.header("user-agent").value_or(""), "Kelvantrim/0.8.0");
        EXPECT_TRUE(
            r.body.starts_with("{\"app_version\":\"0.8.0\",\"events\":[{\"name\":"
                               "\"feature_used\",\"properties\":{\"feature\":\"sftp\"}}"))
            << r.body.substr(0, 120);
        EXPECT_NE(r.body.find("\"os\":\"linux\"}"), std::string::npos);
    }
    EXPECT_TRUE(std::regex_match(sent[0]["install_id"].get<std::string>(), uuid));
    EXPECT_EQ(sent[2]["install_id"], sent[0]["install_id"]);
    EXPECT_EQ(queued(), 0);

    // Off and on again: a new identifier.
    turn(false);
    turn(true);
    queue(1);
    EXPECT_EQ(cycle(), 1);
    EXPECT_NE(posts().back()["install_id"], sent[0]["install_id"]);
}

TEST_F(Sender, TenBatchesACycleAndTheRepliesThatKeepOrDropABatch) {
    turn(true);
    queue(600);
    EXPECT_EQ(cycle(), 10);
    EXPECT_EQ(queued(), 100);
    service_.clear_requests();
    reply(503);
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(queued(), 100);
    reply(400);
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(queued(), 50);
    ASSERT_EQ(posts().size(), 2u);
    EXPECT_EQ(posts()[0], posts()[1]);  // the kept batch was sent again as it was
}

TEST_F(Sender, InvalidRowsGoWithoutAPostAndOffReadsNothing) {
    turn(true);
    {
        auto c = db_->lock();
        ASSERT_TRUE(
            c->exec("INSERT INTO telemetry_queue (name, properties_json, created_at) VALUES "
                    "('feature_used', '{\"feature\":\"SSH\"}', 'x'), ('page_opened', '{}', 'x'), "
                    "('feature_used', 'not json', 'x')"));
    }
    EXPECT_EQ(cycle(), 1);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(queued(), 0);
    queue(3);
    {
        auto c = db_->lock();
        ASSERT_TRUE(
            c->exec("UPDATE app_settings SET value_json = json_set(value_json, "
                    "'$.telemetry_enabled', json('false'))"));
    }
    EXPECT_EQ(cycle(), 0);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(queued(), 3);
}

TEST_F(Sender, NoPostAfterTelemetryIsTurnedOff) {
    turn(true);
    queue(5);
    // The batch is read; the user turns telemetry off before it goes out.
    telemetry::testing::set_before_post([this] { turn(false); });
    EXPECT_EQ(cycle(), 0);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(queued(), 0);
}

TEST_F(Sender, APostInFlightIsCancelledByTurningTelemetryOff) {
    turn(true);
    queue(5);
    {
        std::lock_guard lock(mutex_);
        replies_.push_back(ScriptedReply{.status = 202, .body = "{}", .hold = true});
    }
    std::thread user([this] {
        ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(20)));
        turn(false);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cycle(), 0);
    // Well before the request's own 10 s limit: the save ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    user.join();
    service_.release();
    EXPECT_EQ(queued(), 0);
}

// The thread itself on a manual clock: nothing before the first delay, then "app_started" and the
// queue in one batch, nothing while off, and the thread ends once the application state is gone.
TEST(SenderThread, CyclesOnTheClock) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    FakeAccountService service;
    TrustedRoots roots(service.ca().ca_pem());
    commercial_client::testing::set_built_in(service.origin(), std::nullopt);
    // Never destroyed: the thread may still be leaving its last sleep when the test ends.
    static auto* const clock = new clock::testing::ManualClock();
    telemetry::testing::set_clock(clock);
    std::filesystem::create_directories(home / "data");
    auto c = database::open(home / "data");
    ASSERT_TRUE(c);
    auto state = std::make_shared<AppState>(std::move(*c), false);
    {
        auto db = state->db.lock();
        auto s = database::load_settings(*db);
        s->telemetry_enabled = true;
        ASSERT_TRUE(database::save_settings(*db, *s));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(telemetry::record(*db, "transfer_failed", json::object()));
    }
    telemetry::spawn(state);
    ASSERT_TRUE(clock->await_waiters(1));
    EXPECT_EQ(service.request_count(), 0u);
    clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(30)));
    ASSERT_TRUE(clock->await_waiters(1));
    auto body = json::parse(service.requests().at(0).body);
    ASSERT_EQ(body["events"].size(), 4u);
    EXPECT_EQ(body["events"][0]["name"], "transfer_failed");
    EXPECT_EQ(body["events"][3]["name"], "app_started");

    {
        auto db = state->db.lock();
        auto s = database::load_settings(*db);
        s->telemetry_enabled = false;
        ASSERT_TRUE(database::save_settings(*db, *s));
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
        clock->advance(std::chrono::seconds(1800));
        ASSERT_TRUE(clock->await_waiters(1));
    }
    EXPECT_EQ(service.request_count(), 1u);
    state.reset();
    clock->advance(std::chrono::seconds(1800));
    // The thread has ended (its state is gone); stop() joins it.
    telemetry::stop();
    telemetry::testing::set_clock(nullptr);
    commercial_client::testing::set_built_in(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace klv::test

// The start-up preload and secret recovery against a real Secret Service (gnome-keyring on a
// private D-Bus session) holding 100 credential references.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/preload/preload_fixture.hpp"
#include "app/preload/recovery.hpp"
#include "app/preload/secret_preload.hpp"
#include "base/random.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::recovery {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

const std::string kMask(redaction::kMask);

TEST(SecretRecoveryKeyring, HundredReferencesPreloadScrubAndSkip) {
    test::ScopedLog log;
    test::World world;
    world.add_server("s1");

    const std::string run = uuid_v4().substr(0, 8);
    std::vector<std::string> refs;
    std::vector<std::string> values;
    for (int i = 0; i < 100; ++i) {
        refs.push_back(fmt::format("server::{}::{:03}", run, i));
        values.push_back(fmt::format("pw-{}-{:03}-secret", run, i));
        ASSERT_TRUE(vault::platform::set_secret(refs.back(), values.back()).has_value());
        world.add_credential("s1", refs.back());
    }
    // One reference without a stored value: skipped without a line.
    refs.push_back(fmt::format("server::{}::absent", run));
    world.exec("UPDATE servers SET notes = ?1", "root password: " + values[42]);
    world.exec(
        "INSERT INTO command_snippets (id, label, command, created_at, updated_at) VALUES "
        "('c1', ?1, ?2, 'x', 'x')",
        values[7], "mysql -p" + values[7]);
    redaction::testing::reset();  // a fresh process knows none of them

    redaction::begin_preload();
    auto thread = spawn_secret_recovery(world.state, refs);
    ASSERT_TRUE(thread.has_value()) << thread.error().display();
    thread->join();

    EXPECT_FALSE(redaction::preload_pending());
    for (const auto& v : values)
        ASSERT_EQ(redaction::redact("x " + v), "x " + kMask);
    EXPECT_EQ(world.text("SELECT notes FROM servers"), "root password: " + kMask);
    EXPECT_EQ(world.text("SELECT command FROM command_snippets"), "mysql -p" + kMask);
    EXPECT_EQ(world.text("SELECT label FROM command_snippets"), values[7]);  // not free text
    EXPECT_EQ(log.lines_matching(R"(INFO  credential preload: 100 secret\(s\) registered for )"
                                 R"(redaction \(\+\d+ ms since launch\))"),
              1u)
        << log.text();
    EXPECT_EQ(
        log.count(" WARN  scrubbed 2 persisted field(s) that contained a stored credential\n"), 1u);
    const auto marker = world.meta(kMarkerKey);

    // The second start: same set, no scan, no warning.
    world.exec("UPDATE servers SET notes = ?1", "again " + values[1]);
    redaction::testing::reset();
    redaction::begin_preload();
    thread = spawn_secret_recovery(world.state, refs);
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_FALSE(redaction::preload_pending());
    EXPECT_EQ(world.text("SELECT notes FROM servers"), "again " + values[1]);
    EXPECT_EQ(world.meta(kMarkerKey), marker);
    EXPECT_EQ(log.count("credential preload: 100 secret(s) registered for redaction"), 2u);
    EXPECT_EQ(log.count("scrubbed "), 1u);

    for (const auto& r : refs)
        EXPECT_TRUE(vault::platform::delete_secret(r).has_value());
    redaction::testing::reset();
}

// A locked collection refuses every read: the gate is released and the marker says "none".
TEST(SecretRecoveryKeyring, LockedCollectionReleasesGate) {
    test::ScopedLog log;
    test::World world;
    world.add_server("s1");
    const std::string ref = "server::locked::" + uuid_v4();
    ASSERT_TRUE(vault::platform::set_secret(ref, "locked-away-value").has_value());
    world.add_credential("s1", ref);
    world.exec("UPDATE servers SET notes = 'locked-away-value'");
    test::SecretServiceEnvironment::peer().lock_login_collection();
    redaction::testing::reset();

    redaction::begin_preload();
    auto thread = spawn_secret_recovery(world.state, {ref});
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_FALSE(redaction::preload_pending());
    EXPECT_EQ(world.meta(kMarkerKey), std::string(kNoneMarker));
    EXPECT_EQ(world.text("SELECT notes FROM servers"), "locked-away-value");
    EXPECT_EQ(log.count(" INFO  credential preload: 0 secret(s) registered for redaction (+"), 1u)
        << log.text();
    redaction::testing::reset();
}

// The second preload reads the alert delivery secrets from the real keyring.
TEST(SecretRecoveryKeyring, AlertSecretsFromTheSecretService) {
    test::ScopedLog log;
    redaction::testing::reset();
    const std::string hook = "https://alerts.example.net/hook/" + uuid_v4();
    ASSERT_TRUE(vault::platform::set_secret("operator::alert-slack-url", hook).has_value());
    redaction::testing::reset();

    auto thread = startup::spawn_secret_preload();
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(log.lines_matching(R"(INFO  preloaded stored credentials for redaction \(0 MCP )"
                                 R"(profile\(s\), 1 alert delivery entr\(ies\), secret manager )"
                                 R"(credential\(s\): 0, \+\d+ ms since launch\))"),
              1u)
        << log.text();
    EXPECT_EQ(redaction::redact("posting to " + hook), "posting to " + kMask);
    EXPECT_TRUE(vault::platform::delete_secret("operator::alert-slack-url").has_value());
    redaction::testing::reset();
}

}  // namespace
}  // namespace klv::recovery

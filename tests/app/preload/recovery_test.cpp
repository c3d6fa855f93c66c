// The secret-recovery work and the second start-up preload over a real SQLite file, with the
// in-memory keyring standing in for the Secret Service (the real one is in secret_service_test).

#include "app/preload/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <stdexcept>

#include "app/preload/preload_fixture.hpp"
#include "app/preload/secret_preload.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/process.hpp"

namespace klv::recovery {
namespace {

const std::string kMask(redaction::kMask);

vault::platform::SecretReader keyring_reader() {
    return [](std::string_view reference) { return vault::platform::get_secret(reference); };
}

class Recovery : public ::testing::Test {
  protected:
    // Stores the values in the keyring and forgets them again, as a fresh process would.
    void store(const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [ref, value] : entries) {
            ASSERT_TRUE(vault::platform::set_secret(ref, value).has_value());
            world.add_credential("s1", ref);
        }
        redaction::testing::reset();
    }

    std::vector<std::string> refs() {
        std::vector<std::string> out;
        auto db = world.state->db.lock();
        auto st = db->prepare("SELECT DISTINCT secret_ref FROM credentials ORDER BY secret_ref");
        while (st && st->step().value_or(false))
            out.push_back(st->column_text(0));
        return out;
    }

    void run() {
        redaction::begin_preload();
        run_secret_recovery(*world.state, refs(), keyring_reader());
        EXPECT_FALSE(redaction::preload_pending());
    }

    vault::platform::ScopedMemoryKeyring keyring;
    test::ScopedLog log;
    test::World world;

    void SetUp() override { world.add_server("s1"); }
};

// A password "root" must not rewrite the identifying and structured columns that hold the same
// text; only the free-text columns where a pasted secret is plausible are scrubbed.
TEST_F(Recovery, ScrubsOnlyFreeTextColumns) {
    world.exec(
        "UPDATE servers SET username = 'root', group_name = 'root', tags_json = '[\"root\"]',"
        " private_key_path = '/root/.ssh/id', notes = 'login root/root' WHERE id = 's1'");
    world.exec(
        "INSERT INTO command_snippets (id, label, command, created_at, updated_at) VALUES "
        "('c1', 'root', 'echo root | sudo -S id', 'x', 'x')");
    world.exec(
        "INSERT INTO runbooks (id, name, description, content_yaml, created_at, updated_at)"
        " VALUES ('r1', 'root', 'uses root', 'steps: [root]', 'x', 'x')");
    world.exec(
        "INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, detail)"
        " VALUES ('a1', 'x', 'ssh.connect', 'ok', 'root', 'root@h', 'typed root')");
    world.exec(
        "INSERT INTO audit_log (id, occurred_at, action, outcome, detail)"
        " VALUES ('a2', 'x', 'ssh.connect', 'ok', 'clean')");
    world.exec(
        "INSERT INTO multi_host_runs (id, command, status, started_at, ended_at, "
        "results_json) VALUES ('m1', 'echo root', 'root', 'x', 'x', "
        "'{\"root\": \"out root\", \"n\": 1, \"list\": [\"root\", true, null]}')");
    world.exec(
        "INSERT INTO terminal_history (server_id, command, last_used) VALUES "
        "('s1', 'echo root', 1), ('s1', 'uptime', 2)");
    store({{"s1-password", "root"}});

    run();

    struct Case {
        const char* sql;
        std::string expected;
    };
    const Case cases[] = {
        {"SELECT username FROM servers", "root"},
        {"SELECT group_name FROM servers", "root"},
        {"SELECT tags_json FROM servers", "[\"root\"]"},
        {"SELECT private_key_path FROM servers", "/root/.ssh/id"},
        {"SELECT notes FROM servers", "login " + kMask + "/" + kMask},
        {"SELECT label FROM command_snippets", "root"},
        {"SELECT command FROM command_snippets", "echo " + kMask + " | sudo -S id"},
        {"SELECT name FROM runbooks", "root"},
        {"SELECT description FROM runbooks", "uses " + kMask},
        {"SELECT content_yaml FROM runbooks", "steps: [" + kMask + "]"},
        {"SELECT server_id FROM audit_log WHERE id = 'a1'", "root"},
        {"SELECT target FROM audit_log WHERE id = 'a1'", kMask + "@h"},
        {"SELECT detail FROM audit_log WHERE id = 'a1'", "typed " + kMask},
        {"SELECT scrubbed FROM audit_log WHERE id = 'a1'", "1"},
        {"SELECT scrubbed FROM audit_log WHERE id = 'a2'", "0"},
        {"SELECT command FROM multi_host_runs", "echo " + kMask},
        {"SELECT status FROM multi_host_runs", "root"},
        // Compact JSON, keys untouched, only the strings masked.
        {"SELECT results_json FROM multi_host_runs",
         "{\"list\":[\"" + kMask + "\",true,null],\"n\":1,\"root\":\"out " + kMask + "\"}"},
        {"SELECT group_concat(command) FROM terminal_history", "uptime"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(world.text(c.sql), c.expected) << c.sql;

    EXPECT_EQ(log.count(" WARN  scrubbed 9 persisted field(s) that contained a stored "
                        "credential\n"),
              1u)
        << log.text();
    EXPECT_EQ(log.count(" INFO  credential preload: 1 secret(s) registered for redaction (+"), 1u);
    EXPECT_EQ(redaction::redact("x root"), "x " + kMask);
}

// The marker makes the second start skip the scan; a changed credential set scans again.
TEST_F(Recovery, MarkerSkipsScrubUntilCredentialsChange) {
    store({{"s1-password", "hunter22"}});
    run();
    const auto salt = world.meta(kSaltKey);
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto marker = world.meta(kMarkerKey);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->rfind("v4:", 0), 0u);
    EXPECT_EQ(marker->size(), 3u + 64u);

    // Pasted after the scrub: the unchanged set does not scan again.
    world.exec("UPDATE servers SET notes = 'pw hunter22' WHERE id = 's1'");
    redaction::testing::reset();
    run();
    EXPECT_EQ(world.text("SELECT notes FROM servers"), "pw hunter22");
    EXPECT_EQ(world.meta(kMarkerKey), marker);
    EXPECT_EQ(world.meta(kSaltKey), salt);
    EXPECT_EQ(log.count("scrubbed "), 0u);
    EXPECT_EQ(log.count("credential preload: 1 secret(s)"), 2u);

    // A new credential changes the set.
    store({{"s1-key-passphrase", "another-secret"}});
    run();
    EXPECT_EQ(world.text("SELECT notes FROM servers"), "pw " + kMask);
    EXPECT_NE(world.meta(kMarkerKey), marker);
    EXPECT_EQ(log.count(" WARN  scrubbed 1 persisted field(s)"), 1u);
}

TEST_F(Recovery, NoCredentialsStoresNoneMarkerOnce) {
    run();
    EXPECT_EQ(world.meta(kMarkerKey), std::string(kNoneMarker));
    EXPECT_FALSE(world.meta(kSaltKey).has_value());
    EXPECT_EQ(log.count(" INFO  credential preload: 0 secret(s) registered for redaction (+"), 1u);

    // A second start with nothing stored changes nothing in the file.
    const auto before = world.text("SELECT total_changes()");
    run();
    EXPECT_EQ(world.text("SELECT total_changes()"), before);
    EXPECT_EQ(log.count("scrubbed "), 0u);
}

// Equal values count twice in the line but once in the digest.
TEST_F(Recovery, DuplicateValuesCountTwiceDigestOnce) {
    store({{"s1-a", "same-value"}, {"s1-b", "same-value"}});
    run();
    EXPECT_EQ(log.count("credential preload: 2 secret(s) registered for redaction"), 1u);
    const auto salt = world.meta(kSaltKey);
    ASSERT_TRUE(salt);
    EXPECT_EQ(world.meta(kMarkerKey), credential_marker({"same-value"}, *salt).value());
}

// The gate is released whatever the preload stage meets; a failed read is neither registered
// nor digested.
TEST_F(Recovery, GateReleasedOnEveryFailure) {
    store({{"s1-a", "value-aaaa"}, {"s1-b", "value-bbbb"}, {"s1-c", "value-cccc"}});
    struct Case {
        const char* name;
        vault::platform::SecretReader reader;
        std::size_t found;
    };
    const Case cases[] = {
        {"keyring refuses every read",
         [](std::string_view) -> Result<std::optional<std::string>> {
             return fail("secret service unavailable");
         },
         0},
        {"reader throws",
         [](std::string_view) -> Result<std::optional<std::string>> {
             throw std::runtime_error("boom");
         },
         0},
        {"one reference fails",
         [](std::string_view ref) -> Result<std::optional<std::string>> {
             if (ref == "s1-b") return fail("denied");
             return vault::platform::get_secret(ref);
         },
         2},
    };
    for (const auto& c : cases) {
        redaction::testing::reset();
        const auto line = fmt::format("credential preload: {} secret(s)", c.found);
        const auto before = log.count(line);
        redaction::begin_preload();
        run_secret_recovery(*world.state, refs(), c.reader);
        EXPECT_FALSE(redaction::preload_pending()) << c.name;
        EXPECT_EQ(log.count(line), before + 1) << c.name;
        EXPECT_EQ(redaction::contains_known_secret("value-bbbb"), false) << c.name;
    }
    // Only the readable values went into the marker.
    EXPECT_EQ(world.meta(kMarkerKey),
              credential_marker({"value-aaaa", "value-cccc"}, *world.meta(kSaltKey)).value());
}

// A database failure of the scrub is logged, the INFO line is not written and the marker stays,
// so the next start tries again; columns committed before the failure stay scrubbed.
TEST_F(Recovery, ScrubFailureKeepsOldMarker) {
    store({{"s1-password", "hunter22"}});
    {
        auto db = world.state->db.lock();
        ASSERT_TRUE(database::meta_set(*db, kMarkerKey, "v4:old").has_value());
    }
    world.exec("UPDATE servers SET notes = 'hunter22'");
    world.exec(
        "INSERT INTO audit_log (id, occurred_at, action, outcome, detail)"
        " VALUES ('a1', 'x', 'ssh.connect', 'ok', 'typed hunter22')");
    world.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON audit_log BEGIN SELECT RAISE(ABORT, "
        "'disk says no'); END");
    run();
    EXPECT_EQ(log.count(" WARN  persisted-secret scrub failed: "), 1u) << log.text();
    EXPECT_EQ(log.count("disk says no"), 1u);
    EXPECT_EQ(log.count("credential preload: "), 0u);
    EXPECT_EQ(world.meta(kMarkerKey), "v4:old");
    EXPECT_EQ(world.text("SELECT notes FROM servers"), kMask);
    EXPECT_EQ(world.text("SELECT detail FROM audit_log"), "typed hunter22");
}

// Tables of subsystems that this schema does not have yet are skipped, not reported.
TEST_F(Recovery, MissingTablesAreSkipped) {
    world.exec("DROP TABLE multi_host_runs");
    world.exec("DROP TABLE terminal_history");
    world.exec("UPDATE servers SET notes = 'pw hunter22'");
    store({{"s1-password", "hunter22"}});
    run();
    EXPECT_EQ(log.count("scrub failed"), 0u) << log.text();
    EXPECT_EQ(world.text("SELECT notes FROM servers"), "pw " + kMask);
    EXPECT_EQ(log.count(" WARN  scrubbed 1 persisted field(s)"), 1u);
}

TEST(RecoveryPreload, ReadsEveryReferenceOnceInParallel) {
    std::vector<std::string> refs;
    for (int i = 0; i < 50; ++i)
        refs.push_back(fmt::format("ref-{:02}", i));
    std::mutex mutex;
    std::map<std::string, int> seen;
    std::set<std::thread::id> threads;
    auto found =
        preload_with(refs, [&](std::string_view ref) -> Result<std::optional<std::string>> {
            std::lock_guard lock(mutex);
            ++seen[std::string(ref)];
            threads.insert(std::this_thread::get_id());
            if (ref.ends_with('7')) return std::optional<std::string>{};
            return std::optional<std::string>("value-" + std::string(ref));
        });
    EXPECT_EQ(seen.size(), 50u);
    for (const auto& [ref, n] : seen)
        EXPECT_EQ(n, 1) << ref;
    EXPECT_EQ(found.size(), 45u);
    EXPECT_LE(threads.size(), 1u + kMaxWorkers);
    EXPECT_TRUE(preload_with({}, [](std::string_view) -> Result<std::optional<std::string>> {
                    ADD_FAILURE() << "read with no references";
                    return std::nullopt;
                }).empty());
}

// The digest checked against the reference argon2 program.
TEST(RecoveryMarker, MatchesArgon2idOfSortedUniqueValues) {
    if (!std::filesystem::exists("/usr/bin/argon2")) GTEST_SKIP() << "argon2 not installed";
    const std::string salt = "0123456789abcdef0123456789abcdef";
    auto expected = test::run_process(
        {"/usr/bin/argon2", salt, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-r"},
        {.stdin_data = std::string("alpha\0beta", 10)});
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    while (!expected.out.empty() && expected.out.back() == '\n')
        expected.out.pop_back();
    EXPECT_EQ(credential_marker({"beta", "alpha", "beta"}, salt).value(), "v4:" + expected.out);
    EXPECT_EQ(credential_marker({}, salt).value(), "v4:none");
}

TEST(RecoveryText, MasksKnownSecretsOnly) {
    redaction::testing::reset();
    redaction::register_secret("s3cret-token");
    EXPECT_EQ(redacted_text("no secret here"), std::nullopt);
    EXPECT_EQ(redacted_text("a s3cret-token b s3cret-token"), "a " + kMask + " b " + kMask);

    auto doc = nlohmann::json::parse(R"({"s3cret-token": {"v": ["s3cret-token", 1]}})");
    EXPECT_TRUE(redact_json_strings(doc));
    EXPECT_EQ(doc.dump(), "{\"s3cret-token\":{\"v\":[\"" + kMask + "\",1]}}");
    auto key_only = nlohmann::json::parse(R"({"s3cret-token": 1, "x": [true, null, "plain"]})");
    const auto before = key_only;
    EXPECT_FALSE(redact_json_strings(key_only));
    EXPECT_EQ(key_only, before);
    redaction::testing::reset();
}

// The second preload: counts per kind, the exact line, and its values known to the redactor.
TEST(SecretPreload, CountsAndRegistersStoredSecrets) {
    vault::platform::ScopedMemoryKeyring keyring;
    test::ScopedLog log;
    redaction::testing::reset();

    EXPECT_EQ(startup::preload_stored_credentials(), startup::PreloadCounts{});
    EXPECT_EQ(log.count(" INFO  preloaded stored credentials for redaction (0 MCP profile(s), 0 "
                        "alert delivery entr(ies), secret manager credential(s): 0, +"),
              1u)
        << log.text();

    const std::string hook = "https://hooks.example.com/T0/B0/abcdef";
    ASSERT_TRUE(vault::platform::set_secret("operator::alert-webhook-url", hook));
    ASSERT_TRUE(vault::platform::set_secret("operator::alert-email-password", "mail-pass-1"));
    ASSERT_TRUE(vault::platform::set_secret("external::bitwarden-session", "bw-session-xyz"));
    // Read, so masked from the start, but not counted.
    ASSERT_TRUE(vault::platform::set_secret("ai-suggest::anthropic-key", "sk-ant-preloaded-key"));
    redaction::testing::reset();

    startup::PreloadSources sources;
    sources.mcp_profiles = [] { return std::size_t{2}; };
    sources.vault_config = [] { return true; };
    EXPECT_EQ(startup::preload_stored_credentials(sources), (startup::PreloadCounts{2, 2, 2}));
    EXPECT_EQ(redaction::redact("output: " + hook), "output: " + kMask);
    EXPECT_EQ(redaction::redact("key sk-ant-preloaded-key"), "key " + kMask);

    // Failing readers only lower the counts.
    keyring->fail_with("no secret service");
    sources.mcp_profiles = []() -> std::size_t { throw std::runtime_error("registry broken"); };
    auto thread = startup::spawn_secret_preload(sources);
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(log.count("(0 MCP profile(s), 0 alert delivery entr(ies), secret manager "
                        "credential(s): 1, +"),
              1u)
        << log.text();
    redaction::testing::reset();
}

}  // namespace
}  // namespace klv::recovery

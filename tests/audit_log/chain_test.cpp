// The audit store, its hash chain, retention and verification, on a real SQLite file.

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit_log/chain.hpp"
#include "audit_log/store.hpp"
#include "fixture.hpp"

namespace klv::test {
namespace {

using audit_log::AuditAction;
using audit_log::AuditOutcome;
using audit_log::chain::kZeroHash;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

class AuditChain : public AuditDb {};

TEST_F(AuditChain, FirstRowStartsTheChainAndMovesTheHead) {
    auto row = put(Clock::now());
    ASSERT_TRUE(row.seq && row.hash);
    EXPECT_EQ(*row.seq, 1);
    auto st = audit_log::chain::state(db);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->head, (audit_log::chain::ChainPoint{1, *row.hash}));
    EXPECT_EQ(st->checkpoint, (audit_log::chain::ChainPoint{0, std::string(kZeroHash)}));
    auto prev = db.prepare("SELECT prev_hash FROM audit_log WHERE seq = 1");
    ASSERT_TRUE(prev && *prev->step());
    EXPECT_EQ(prev->column_text(0), kZeroHash);
}

TEST_F(AuditChain, HashesAreTheCompactJsonTexts) {
    // ["srv",null,"a\"b\n"] and the eight-element row array, hashed as compact UTF-8 JSON.
    auto content = audit_log::chain::content_hash("srv", std::nullopt, std::string("a\"b\n\x01é"));
    ASSERT_TRUE(content);
    auto expected = audit_log::chain::sha256_hex("[\"srv\",null,\"a\\\"b\\n\\u0001é\"]");
    EXPECT_EQ(*content, *expected);
    auto row = audit_log::chain::row_hash(7, "id", "2024-01-01T00:00:00.000Z", "server.save", "ok",
                                          *content, kZeroHash);
    auto expected_row = audit_log::chain::sha256_hex(
        "[\"klv-audit/1\",7,\"id\",\"2024-01-01T00:00:00.000Z\",\"server.save\",\"ok\",\"" +
        *content + "\",\"" + std::string(kZeroHash) + "\"]");
    EXPECT_EQ(*row, *expected_row);
}

TEST_F(AuditChain, HashesAgreeWithTheStoreUpgradeForEveryKindOfText) {
    const std::optional<std::string> texts[] = {std::nullopt,
                                                "",
                                                "plain",
                                                "quote \" back \\ slash /",
                                                "\b\f\n\r\t\x01\x1f\x7f",
                                                "caf\u00e9 \u2022 \U0001F600",
                                                "bad \xff\xfe utf8",
                                                "\xe2\x82",
                                                "\xed\xa0\x80"};
    for (const auto& a : texts)
        for (const auto& b : texts) {
            auto fast = audit_log::chain::content_hash(a, b, a);
            auto reference = database::upgrades::audit_content_hash(a, b, a);
            ASSERT_TRUE(fast && reference);
            EXPECT_EQ(*fast, *reference) << a.value_or("<null>") << " / " << b.value_or("<null>");
            auto row = audit_log::chain::row_hash(42, a.value_or(""), "t", b.value_or(""), "ok",
                                                  *fast, kZeroHash);
            auto row_ref = database::upgrades::audit_row_hash(
                42, a.value_or(""), "t", b.value_or(""), "ok", *fast, kZeroHash);
            EXPECT_EQ(*row, *row_ref);
        }
}

TEST_F(AuditChain, RepeatsWithinTenSecondsMerge) {
    struct Case {
        const char* name;
        std::chrono::seconds gap;
        AuditOutcome second_outcome;
        std::optional<std::string> second_target;
        std::optional<std::string> second_detail;
        std::int64_t rows;
    };
    const Case cases[] = {
        {"9s apart", 9s, AuditOutcome::ok, std::nullopt, "first", 1},
        {"11s apart", 11s, AuditOutcome::ok, std::nullopt, "first", 2},
        {"other outcome", 1s, AuditOutcome::failed, std::nullopt, "first", 2},
        {"other target", 1s, AuditOutcome::ok, "x", "first", 2},
        // The second detail would be lost in the merge: "enabled ×2" for "token regenerated".
        {"other detail", 1s, AuditOutcome::ok, std::nullopt, "second", 2},
        {"detail added", 1s, AuditOutcome::ok, std::nullopt, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM audit_log");
        auto t0 = Clock::now() - 1h;
        auto first = put(t0, AuditAction::kServerSave, "first");
        auto second = put(t0 + c.gap, AuditAction::kServerSave, c.second_detail, c.second_outcome,
                          c.second_target);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), c.rows);
        if (c.rows == 1) {
            EXPECT_EQ(second.id, first.id);
            EXPECT_EQ(second.count, 2u);
            EXPECT_EQ(second.detail, "first");
            EXPECT_EQ(second.occurred_at, first.occurred_at);
            EXPECT_EQ(second.seq, first.seq);
        } else {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE count <> 1"), 0);
        }
    }
}

// Every action kind, stored twice one second apart with the same texts, through the single-row
// path and the writer's batch path: the two must agree, an event of access or trust (each one a
// decision or a change of who may do what) keeps its own row, and the chain holds every row.
TEST_F(AuditChain, SecurityEventsNeverMergeAndTheRestMergeOnBothPaths) {
    const std::set<std::string_view> security = {"ai_control.configure",
                                                 "ai_control.approval",
                                                 "app_lock.configure",
                                                 "app_lock.disable",
                                                 "app_lock.reset",
                                                 "app_lock.unlock",
                                                 "app_lock.engage",
                                                 "host_key.trust",
                                                 "host_key.replace",
                                                 "host_key.remove",
                                                 "access.grant_save",
                                                 "access.provision",
                                                 "access.revoke",
                                                 "access.key_generate",
                                                 "access.key_verify",
                                                 "access.request",
                                                 "access.request_decide",
                                                 "license.sign_in_start",
                                                 "license.sign_in",
                                                 "license.sign_out",
                                                 "runbook.approval.request",
                                                 "runbook.approval.decide",
                                                 "remote_connect.incoming",
                                                 "remote_connect.outgoing",
                                                 "ssh_key.install",
                                                 "ssh.auth_prompt",
                                                 "settings.weakened",
                                                 "vault.rekey",
                                                 "sync.enable",
                                                 "sync.unlock",
                                                 "sync.disable",
                                                 "sync.passphrase_change",
                                                 "sync.recovery_key",
                                                 "sync.reset"};
    for (const char* path : {"row", "batch"}) {
        for (AuditAction action : AuditAction::all()) {
            const std::string_view name = action.as_str();
            SCOPED_TRACE(std::string(path) + " " + std::string(name));
            auto t0 = Clock::now() - 1h;
            std::vector<audit_log::AuditEntry> entries;
            for (auto at : {t0, t0 + 1s}) {
                audit_log::AuditEvent ev(action);
                ev.occurred_at = at;
                ev.target = std::string(path) + " " + std::string(name);
                ev.detail = "same detail";
                entries.push_back(audit_log::sanitize(ev));
            }
            if (std::string_view(path) == "row") {
                for (const auto& e : entries)
                    ASSERT_TRUE(audit_log::store::store_row(db, e));
            } else {
                audit_log::store::BatchStatements statements;
                exec("BEGIN IMMEDIATE");
                ASSERT_TRUE(audit_log::store::store_batch(db, entries, statements));
                exec("COMMIT");
            }
            const bool is_security = security.contains(name);
            EXPECT_EQ(action.is_security_event(), is_security);
            EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM audit_log WHERE target = '{} {}'",
                                         path, name)),
                      is_security ? 2 : 1);
        }
    }
    EXPECT_TRUE(verify().intact);
}

TEST_F(AuditChain, MergedCountSaturatesAndLeavesTheChainIntact) {
    auto t0 = Clock::now() - 1h;
    auto first = put(t0);
    exec("UPDATE audit_log SET count = 4294967295");
    auto merged = put(t0 + 1s);
    EXPECT_EQ(merged.count, 4294967295u);
    EXPECT_EQ(scalar("SELECT count FROM audit_log"), 4294967295);
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 1u);
    EXPECT_EQ(report.head.seq, 1);
}

TEST_F(AuditChain, BadTimestampStoresNothing) {
    audit_log::AuditEntry e = audit_log::sanitize(audit_log::AuditEvent(AuditAction::kServerSave));
    e.occurred_at = "2024-05-01";
    auto stored = audit_log::store::store_row(db, e);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "audit timestamp is not RFC 3339");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(AuditChain, FailedInsertLeavesHeadUnmoved) {
    put(Clock::now() - 1h);
    auto before = audit_log::chain::state(db);
    // The same id again violates the primary key after the head was advanced in the savepoint.
    audit_log::AuditEntry dup =
        audit_log::sanitize(audit_log::AuditEvent(AuditAction::kFileDelete));
    auto id_stmt = db.prepare("SELECT id FROM audit_log");
    ASSERT_TRUE(id_stmt && *id_stmt->step());
    dup.id = id_stmt->column_text(0);
    EXPECT_FALSE(audit_log::store::store_row(db, dup));
    auto after = audit_log::chain::state(db);
    EXPECT_EQ(after->head, before->head);
    EXPECT_TRUE(verify().intact);
}

TEST_F(AuditChain, MissingStateRowIsRebuiltFromTheHighestPosition) {
    put_many(3);
    exec("INSERT INTO audit_chain_stubs VALUES (4, 'p', 'stubhash')");
    exec("DELETE FROM audit_chain_state");
    auto st = audit_log::chain::state(db);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->head, (audit_log::chain::ChainPoint{4, "stubhash"}));
    EXPECT_EQ(st->checkpoint, (audit_log::chain::ChainPoint{0, std::string(kZeroHash)}));
}

// ---- verification -----------------------------------------------------------------------

TEST_F(AuditChain, EmptyAndIntactChainsVerify) {
    auto empty = verify();
    EXPECT_TRUE(empty.intact);
    EXPECT_EQ(empty.checked, 0u);
    EXPECT_EQ(empty.head.hash, kZeroHash);
    EXPECT_FALSE(empty.first_broken);
    put_many(3);
    auto three = verify();
    EXPECT_TRUE(three.intact);
    EXPECT_EQ(three.checked, 3u);
    EXPECT_EQ(audit_log::chain::to_json(three)["first_broken"], nullptr);
}

TEST_F(AuditChain, EachKindOfTamperingIsFound) {
    struct Case {
        const char* name;
        std::string sql;
        const char* reason;
        std::optional<std::int64_t> seq;
        std::uint64_t checked;
    };
    const Case cases[] = {
        {"detail edited", "UPDATE audit_log SET detail = 'forged' WHERE seq = 3", "content_changed",
         3, 2},
        {"outcome edited", "UPDATE audit_log SET outcome = 'failed' WHERE seq = 2", "hash_mismatch",
         2, 1},
        {"time edited",
         "UPDATE audit_log SET occurred_at = '2000-01-01T00:00:00.000Z' WHERE seq = 4",
         "hash_mismatch", 4, 3},
        {"middle row deleted", "DELETE FROM audit_log WHERE seq = 3", "link_broken", 4, 2},
        {"rows reordered",
         "UPDATE audit_log SET seq = -seq WHERE seq IN (2, 3); UPDATE audit_log SET seq = 3 WHERE "
         "seq = -2; UPDATE audit_log SET seq = 2 WHERE seq = -3",
         "link_broken", 2, 1},
        {"newest row deleted", "DELETE FROM audit_log WHERE seq = 5", "head_mismatch", 4, 4},
        {"all rows deleted", "DELETE FROM audit_log", "head_mismatch", 0, 0},
        {"row unchained", "UPDATE audit_log SET seq = NULL WHERE seq = 2", "unchained",
         std::nullopt, 0},
        {"checkpoint broken", "UPDATE audit_chain_state SET checkpoint_hash = 'x'", "link_broken",
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "DELETE FROM audit_log; DELETE FROM audit_chain_stubs; UPDATE audit_chain_state SET "
            "head_seq = 0, head_hash = '" +
            std::string(kZeroHash) +
            "', checkpoint_seq = 0, "
            "checkpoint_hash = '" +
            std::string(kZeroHash) + "'");
        put_many(5);
        ASSERT_TRUE(verify().intact);
        exec(c.sql);
        auto report = verify();
        EXPECT_FALSE(report.intact);
        ASSERT_TRUE(report.first_broken);
        EXPECT_EQ(report.first_broken->reason, c.reason);
        EXPECT_EQ(report.first_broken->seq, c.seq);
        EXPECT_EQ(report.checked, c.checked);
    }
}

TEST_F(AuditChain, ScrubbedRowStillProvesItsPlace) {
    put_many(3);
    exec("UPDATE audit_log SET detail = '••••••', scrubbed = 1 WHERE seq = 2");
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.scrubbed, 1u);
    EXPECT_EQ(report.checked, 3u);
}

TEST_F(AuditChain, NullOutcomeInAChainedRowIsAnError) {
    // A NULL outcome cannot be stored through the table's constraint, so rebuild the table
    // without it to reach the read path.
    put_many(2);
    exec(
        "CREATE TABLE t AS SELECT * FROM audit_log; DROP TABLE audit_log; ALTER TABLE t RENAME TO "
        "audit_log; UPDATE audit_log SET outcome = NULL WHERE seq = 2");
    EXPECT_FALSE(audit_log::chain::verify(db));
}

// ---- retention ----------------------------------------------------------------------------

audit_log::store::RetentionRules rules(std::uint32_t days, std::optional<std::uint32_t> cap = {}) {
    return {days, cap, Clock::now()};
}

TEST_F(AuditChain, RetentionPeriodHonoursMinimumAndPolicyCap) {
    struct Case {
        std::uint32_t setting;
        std::optional<std::uint32_t> cap;
        std::int64_t kept_of_ages;  // rows kept out of ones aged 10, 40, 50, 70 and 400 days
    };
    const Case cases[] = {{7, {}, 1}, {365, 60, 3}, {45, 60, 2}, {365, {}, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        exec("DELETE FROM audit_log; DELETE FROM audit_chain_stubs");
        for (int age : {400, 70, 50, 40, 10})
            put(Clock::now() - std::chrono::days(age), AuditAction::kServerSave,
                std::to_string(age), AuditOutcome::ok, std::to_string(age));
        auto deleted = audit_log::store::apply_retention(db, rules(c.setting, c.cap));
        ASSERT_TRUE(deleted) << deleted.error().display();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), c.kept_of_ages);
        EXPECT_EQ(*deleted, 5 - c.kept_of_ages);
    }
}

TEST_F(AuditChain, AgedRowsFoldIntoTheCheckpointAndTheChainStillVerifies) {
    for (int age : {100, 99, 98, 1})
        put(Clock::now() - std::chrono::days(age), AuditAction::kServerSave, std::to_string(age),
            AuditOutcome::ok, std::to_string(age));
    auto third_hash = db.prepare("SELECT hash FROM audit_log WHERE seq = 3");
    ASSERT_TRUE(third_hash && *third_hash->step());
    const std::string hash3 = third_hash->column_text(0);
    ASSERT_EQ(*audit_log::store::apply_retention(db, rules(90)), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_chain_stubs"), 0);
    auto st = audit_log::chain::state(db);
    EXPECT_EQ(st->checkpoint, (audit_log::chain::ChainPoint{3, hash3}));
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 1u);
    // A second run changes nothing.
    EXPECT_EQ(*audit_log::store::apply_retention(db, rules(90)), 0);
    EXPECT_EQ(audit_log::chain::state(db)->checkpoint, st->checkpoint);
}

TEST_F(AuditChain, StubsBridgeRowsDeletedInTheMiddle) {
    put_many(5);
    auto deleted = audit_log::chain::delete_rows(db, "seq IN (2, 3)", {});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 2);
    ASSERT_TRUE(audit_log::chain::compact_to(db));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_chain_stubs"), 2);
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.removed, 2u);
    EXPECT_EQ(report.checked, 3u);
}

TEST_F(AuditChain, RowCapSparesProtectedRowsAndTakesRepeatedFailuresFirst) {
    // Build 200,005 rows directly (chained by the store would take long), then cap.
    exec("BEGIN");
    auto t0 = Clock::now() - 24h;
    auto ins = db.prepare(
        "INSERT INTO audit_log (id, occurred_at, action, outcome, count, seq, prev_hash, "
        "content_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'p', 'c', 'h')");
    ASSERT_TRUE(ins);
    for (int i = 0; i < 200005; ++i) {
        std::string action = i < 3 ? "audit.export" : "server.save";
        std::string outcome = (i == 100 || i == 200) ? "failed" : "ok";
        std::int64_t count = (i == 100 || i == 200) ? 2 : 1;
        ASSERT_TRUE(ins->reset());
        ASSERT_TRUE(ins->bind(1, "id" + std::to_string(i)));
        ASSERT_TRUE(ins->bind(2, audit_log::format_time(t0 + std::chrono::seconds(i))));
        ASSERT_TRUE(ins->bind(3, action));
        ASSERT_TRUE(ins->bind(4, outcome));
        ASSERT_TRUE(ins->bind(5, count));
        ASSERT_TRUE(ins->bind(6, static_cast<std::int64_t>(i + 1)));
        ASSERT_TRUE(ins->run());
    }
    exec("COMMIT");
    auto deleted = audit_log::store::apply_retention(db, rules(365));
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(*deleted, 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'audit.export'"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE outcome = 'failed'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE id IN ('id3', 'id4', 'id5')"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE id = 'id6'"), 1);
}

TEST_F(AuditChain, RetentionFailureLeavesEverythingAsBefore) {
    put_many(3, std::chrono::days(200));
    // A trigger makes the checkpoint update fail after the deletions ran.
    exec(
        "CREATE TRIGGER block AFTER UPDATE OF checkpoint_seq ON audit_chain_state BEGIN SELECT "
        "RAISE(ABORT, 'blocked'); END");
    auto before = audit_log::chain::state(db);
    EXPECT_FALSE(audit_log::store::apply_retention(db, rules(30)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_chain_stubs"), 0);
    EXPECT_EQ(audit_log::chain::state(db)->checkpoint, before->checkpoint);
}

TEST_F(AuditChain, RetentionReadsTheStoredSetting) {
    exec("INSERT INTO app_settings VALUES (1, 1, '{\"history_retention_days\": 365}', 'now')");
    auto r = audit_log::store::retention_rules(db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->history_retention_days, 365u);
    EXPECT_FALSE(r->policy_cap_days);
    exec("UPDATE app_settings SET value_json = '{\"history_retention_days\": 0}'");
    EXPECT_EQ(audit_log::store::retention_rules(db)->history_retention_days, 90u);
}

TEST_F(AuditChain, TwoConnectionsAppendingNeverFork) {
    // Two connections to one file append alternately, as the app and the command-line tool do.
    auto other = sqlite::Connection::open(dir.path() / std::string(database::kFileName));
    ASSERT_TRUE(other);
    auto t0 = Clock::now() - 1h;
    for (int i = 0; i < 20; ++i) {
        audit_log::AuditEvent ev(AuditAction::kFileUpload);
        ev.occurred_at = t0 + std::chrono::seconds(11 * i);
        ev.detail = std::to_string(i);
        sqlite::Connection& c = (i % 2 == 0) ? db : *other;
        ASSERT_TRUE(audit_log::store::store_row(c, audit_log::sanitize(ev)));
    }
    auto report = verify();
    EXPECT_TRUE(report.intact);
    EXPECT_EQ(report.checked, 20u);
}

}  // namespace
}  // namespace klv::test

// The schema of a new file, checked against what SQLite reports about it. The tables below are
// the one list of what this build's schema holds: a later upgrade step adds its rows here.

#include <map>
#include <set>
#include <vector>

#include "db_fixture.hpp"

namespace klv::test {
namespace {

// Each column as "name TYPE[ PKn][ NN][ DEFAULT value]", in table order.
struct TableSpec {
    const char* table;
    std::vector<std::string> columns;
};

// Indexes by name; constraint indexes (UNIQUE in a table) as "unique(table)" with their columns.
struct IndexSpec {
    const char* name;
    const char* table;
    const char* columns;  // "a, b DESC"
    bool unique;
    bool partial;
};

struct ForeignKeySpec {
    const char* table;
    const char* from;
    const char* to;  // "table(column)"
    const char* on_delete;
};

const std::vector<TableSpec> kTables = {
    {"servers",
     {"id TEXT PK1",
      "name TEXT NN",
      "host TEXT NN",
      "port INTEGER NN DEFAULT 22",
      "ftp_port INTEGER",
      "rdp_port INTEGER",
      "vnc_port INTEGER",
      "username TEXT NN",
      "protocols_json TEXT NN DEFAULT '[\"ssh\"]'",
      "auth_type TEXT NN DEFAULT 'key'",
      "private_key_path TEXT",
      "tags_json TEXT NN DEFAULT '[]'",
      "group_name TEXT",
      "environment TEXT NN DEFAULT 'dev'",
      "notes TEXT",
      "created_at TEXT NN",
      "updated_at TEXT NN",
      "anydesk_id TEXT",
      "org_grant_id TEXT",
      "org_id TEXT",
      "ssh_options_json TEXT",
      "console_options_json TEXT",
      "identity_id TEXT",
      "overrides_json TEXT",
      "appearance_json TEXT",
      "monitoring_links_json TEXT"}},
    {"credentials",
     {"id TEXT PK1", "server_id TEXT NN", "secret_ref TEXT NN", "auth_type TEXT NN",
      "created_at TEXT NN"}},
    {"sessions",
     {"id TEXT PK1", "server_id TEXT NN", "protocol TEXT NN", "started_at TEXT NN", "ended_at TEXT",
      "status TEXT NN"}},
    {"command_snippets",
     {"id TEXT PK1", "label TEXT NN", "command TEXT NN", "tags_json TEXT NN DEFAULT '[]'",
      "created_at TEXT NN", "updated_at TEXT NN"}},
    {"runbooks",
     {"id TEXT PK1", "name TEXT NN", "description TEXT NN DEFAULT ''", "content_yaml TEXT NN",
      "builtin INTEGER NN DEFAULT 0", "created_at TEXT NN", "updated_at TEXT NN"}},
    {"runbook_runs",
     {"id TEXT PK1", "runbook_id TEXT NN", "server_id TEXT NN", "started_at TEXT NN",
      "ended_at TEXT", "status TEXT NN", "output_json TEXT NN DEFAULT '[]'",
      "trigger TEXT NN DEFAULT 'manual'", "schedule_id TEXT", "alert_id TEXT"}},
    {"tunnels",
     {"id TEXT PK1", "server_id TEXT NN", "type TEXT NN", "local_host TEXT",
      "local_port INTEGER NN", "remote_host TEXT", "remote_port INTEGER", "status TEXT NN",
      "created_at TEXT NN", "sort_order INTEGER NN DEFAULT 0", "ended_at TEXT"}},
    {"app_settings",
     {"singleton_id INTEGER PK1", "schema_version INTEGER NN", "value_json TEXT NN",
      "updated_at TEXT NN"}},
    {"commercial_state", {"key TEXT PK1", "value TEXT NN", "updated_at TEXT NN"}},
    {"terminal_history",
     {"server_id TEXT PK1 NN", "command TEXT PK2 NN", "use_count INTEGER NN DEFAULT 1",
      "last_used INTEGER NN"}},
    {"jump_hosts",
     {"server_id TEXT PK1", "host TEXT NN", "port INTEGER NN", "username TEXT NN",
      "private_key_path TEXT NN", "updated_at TEXT NN"}},
    {"health_history",
     {"id INTEGER PK1", "server_id TEXT NN", "sampled_at TEXT NN", "cpu_percent REAL NN",
      "mem_percent REAL NN", "swap_percent REAL NN", "load1 REAL NN", "net_rx_rate REAL NN",
      "net_tx_rate REAL NN", "max_disk_percent REAL NN", "failed_services INTEGER NN",
      "os_name TEXT", "disks_json TEXT"}},
    {"health_disk_hours",
     {"server_id TEXT PK1 NN", "hour INTEGER PK2 NN", "mount TEXT PK3 NN", "samples INTEGER NN",
      "sum_day REAL NN", "sum_percent REAL NN", "min_day REAL NN", "max_day REAL NN",
      "stale INTEGER NN DEFAULT 0"}},
    {"health_disk_fits",
     {"server_id TEXT PK1 NN", "mount TEXT PK2 NN", "from_hour INTEGER NN", "to_hour INTEGER NN",
      "hours INTEGER NN", "ref_percent REAL NN", "sum_day REAL NN", "sum_percent REAL NN",
      "sum_day_day REAL NN", "sum_day_percent REAL NN", "sum_percent_percent REAL NN",
      "first_day REAL NN", "last_day REAL NN"}},
    {"alert_rules",
     {"id TEXT PK1", "server_id TEXT", "metric TEXT NN", "comparison TEXT NN", "threshold REAL NN",
      "consecutive_samples INTEGER NN", "cooldown_seconds INTEGER NN", "enabled INTEGER NN",
      "created_at TEXT NN", "updated_at TEXT NN", "runbook_id TEXT",
      "runbook_mode TEXT NN DEFAULT 'suggest'", "runbook_interval_minutes INTEGER NN DEFAULT 60"}},
    {"operator_alerts",
     {"id TEXT PK1", "rule_id TEXT NN", "server_id TEXT NN", "metric TEXT NN", "value REAL NN",
      "threshold REAL NN", "message TEXT NN", "fired_at TEXT NN", "acknowledged_at TEXT",
      "count INTEGER NN DEFAULT 1", "last_seen_at TEXT", "group_id TEXT",
      "maintenance_window_id TEXT", "subject TEXT"}},
    {"alert_deliveries",
     {"alert_id TEXT PK1 NN", "channel TEXT PK2 NN", "ok INTEGER NN", "detail TEXT", "at TEXT NN"}},
    {"tunnel_policies",
     {"tunnel_id TEXT PK1", "autostart INTEGER NN", "auto_reconnect INTEGER NN",
      "health_interval_secs INTEGER NN", "updated_at TEXT NN"}},
    {"multi_host_runs",
     {"id TEXT PK1", "command TEXT NN", "status TEXT NN", "started_at TEXT NN", "ended_at TEXT NN",
      "results_json TEXT NN", "host_count INTEGER NN DEFAULT 0",
      "success_count INTEGER NN DEFAULT 0"}},
    {"app_meta", {"key TEXT PK1", "value TEXT NN", "updated_at TEXT NN"}},
    {"app_lock_meta", {"key TEXT PK1", "value TEXT NN"}},
    {"audit_log",
     {"id TEXT PK1", "occurred_at TEXT NN", "action TEXT NN", "outcome TEXT NN", "server_id TEXT",
      "target TEXT", "detail TEXT", "count INTEGER NN DEFAULT 1", "seq INTEGER", "prev_hash TEXT",
      "content_hash TEXT", "hash TEXT", "scrubbed INTEGER NN DEFAULT 0"}},
    {"audit_chain_stubs", {"seq INTEGER PK1", "prev_hash TEXT NN", "hash TEXT NN"}},
    {"audit_chain_state",
     {"singleton INTEGER PK1", "head_seq INTEGER NN", "head_hash TEXT NN",
      "checkpoint_seq INTEGER NN", "checkpoint_hash TEXT NN"}},
    {"runbook_schedules",
     {"id TEXT PK1", "runbook_id TEXT NN", "server_ids TEXT NN DEFAULT '[]'", "cron TEXT NN",
      "variables TEXT NN DEFAULT '{}'", "enabled INTEGER NN DEFAULT 0",
      "allow_unattended_confirmations INTEGER NN DEFAULT 0",
      "allow_production INTEGER NN DEFAULT 0", "catch_up TEXT NN DEFAULT 'skip'",
      "plan_hash TEXT NN", "disabled_reason TEXT", "last_run_at TEXT", "last_status TEXT",
      "last_detail TEXT", "next_run_at TEXT", "created_at TEXT NN", "updated_at TEXT NN",
      "rolling TEXT", "runbook_version_id TEXT"}},
    {"sync_items",
     {"item_id TEXT PK1", "local_table TEXT NN", "local_id TEXT", "revision INTEGER NN DEFAULT 0",
      "dirty INTEGER NN DEFAULT 0", "deleted INTEGER NN DEFAULT 0",
      "change_seq INTEGER NN DEFAULT 0", "local_updated_at TEXT", "pending INTEGER NN DEFAULT 0",
      "ciphertext BLOB", "updated_at TEXT NN", "seq INTEGER"}},
    {"sync_state",
     {"singleton_id INTEGER PK1", "user_id TEXT", "vault_id TEXT", "key_epoch INTEGER",
      "public_key TEXT", "sealed_vault_key BLOB", "cursor INTEGER NN DEFAULT 0",
      "enabled INTEGER NN DEFAULT 0", "opted_out INTEGER NN DEFAULT 0", "last_sync_at TEXT",
      "last_error TEXT", "updated_at TEXT NN"}},
    {"sync_failures",
     {"item_id TEXT PK1", "reason TEXT NN", "seen_at TEXT NN", "attempts INTEGER NN DEFAULT 1",
      "first_seen_at TEXT", "retry_revision INTEGER"}},
    {"runbook_approvals",
     {"id TEXT PK1", "plan_hash TEXT NN", "status TEXT NN", "requester_user_id TEXT NN",
      "decided_by TEXT", "expires_at TEXT NN", "updated_at TEXT NN", "run_started_at TEXT",
      "approver_user_id TEXT", "expiry_bound TEXT"}},
    {"org_inventory_links",
     {"org_id TEXT PK1 NN", "server_ref TEXT PK2 NN", "local_server_id TEXT NN",
      "created_at TEXT NN"}},
    {"account_key_pins",
     {"user_id TEXT PK1", "public_key TEXT NN", "fingerprint TEXT NN", "first_seen_at TEXT NN",
      "verified_at TEXT", "changed_public_key TEXT", "changed_seen_at TEXT"}},
    {"team_vault_state",
     {"vault_id TEXT PK1", "org_id TEXT NN", "purpose TEXT NN", "subject_user_id TEXT",
      "role TEXT NN DEFAULT 'reader'", "key_epoch INTEGER NN DEFAULT 0", "sealed_vault_key BLOB",
      "sealed_by_user_id TEXT", "next_sealed_vault_key BLOB", "next_sealed_by_user_id TEXT",
      "cursor INTEGER NN DEFAULT 0", "last_sync_at TEXT", "last_error TEXT", "updated_at TEXT NN"}},
    {"team_vault_items",
     {"vault_id TEXT PK1 NN", "item_id TEXT PK2 NN", "kind TEXT NN",
      "revision INTEGER NN DEFAULT 0", "seq INTEGER NN DEFAULT 0", "key_epoch INTEGER NN DEFAULT 0",
      "deleted INTEGER NN DEFAULT 0", "body TEXT", "dirty INTEGER NN DEFAULT 0", "failure TEXT",
      "updated_at TEXT NN"}},
    {"org_member_keys",
     {"org_id TEXT PK1", "key_item_id TEXT NN", "key_path TEXT NN", "public_key TEXT NN",
      "fingerprint TEXT NN", "published_fingerprint TEXT", "created_at TEXT NN"}},
    {"server_route_hops",
     {"server_id TEXT PK1 NN", "position INTEGER PK2 NN", "hop_server_id TEXT NN",
      "updated_at TEXT NN"}},
    {"identities",
     {"id TEXT PK1", "name TEXT NN", "username TEXT NN", "auth_type TEXT NN",
      "private_key_path TEXT", "created_at TEXT NN", "updated_at TEXT NN"}},
    {"group_defaults",
     {"group_name TEXT PK1", "username TEXT", "port INTEGER", "identity_id TEXT",
      "environment TEXT", "ssh_options_json TEXT", "updated_at TEXT NN"}},
    {"telemetry_queue",
     {"id INTEGER PK1", "name TEXT NN", "properties_json TEXT NN", "created_at TEXT NN"}},
    {"tls_checks",
     {"id TEXT PK1", "server_id TEXT NN", "host TEXT NN", "port INTEGER NN", "sni TEXT",
      "from_server INTEGER NN", "created_at TEXT NN", "checked_at TEXT", "state TEXT",
      "expires_at_ms INTEGER", "detail TEXT", "stage INTEGER NN DEFAULT 0", "stage_at TEXT"}},
    {"import_batch_servers",
     {"batch_id TEXT PK1 NN", "position INTEGER PK2 NN", "server_id TEXT NN", "stamp TEXT NN"}},
    {"runbook_versions",
     {"id TEXT PK1", "runbook_id TEXT NN", "number INTEGER NN", "name TEXT NN",
      "description TEXT NN DEFAULT ''", "content_yaml TEXT NN", "author TEXT NN DEFAULT ''",
      "source TEXT NN", "restored_from INTEGER", "plan_hash TEXT NN DEFAULT ''",
      "created_at TEXT NN"}},
    {"incidents",
     {"id TEXT PK1", "title TEXT NN", "status TEXT NN", "severity TEXT NN", "owner TEXT",
      "owner_user_id TEXT", "server_ids_json TEXT NN DEFAULT '[]'", "source TEXT NN",
      "source_ref TEXT", "started_at TEXT NN", "created_at TEXT NN", "updated_at TEXT NN",
      "mitigated_at TEXT", "resolved_at TEXT", "shared_org_id TEXT", "shared_item_id TEXT"}},
    {"incident_events",
     {"incident_id TEXT PK1 NN", "id TEXT PK2 NN", "kind TEXT NN", "at TEXT NN", "server_id TEXT",
      "ref_id TEXT", "summary TEXT NN", "verdict TEXT", "author TEXT", "clock_offset_ms INTEGER"}},
    {"maintenance_windows",
     {"id TEXT PK1", "name TEXT NN", "server_id TEXT", "group_path TEXT", "schedule_json TEXT NN",
      "pause_runbooks INTEGER NN DEFAULT 0", "created_at TEXT NN", "updated_at TEXT NN"}},
    {"health_checks",
     {"id TEXT PK1", "server_id TEXT NN", "name TEXT NN", "spec_json TEXT NN", "created_at TEXT NN",
      "updated_at TEXT NN"}},
    {"health_check_results",
     {"id INTEGER PK1", "check_id TEXT NN", "checked_at TEXT NN", "ok INTEGER NN",
      "latency_ms INTEGER", "detail TEXT NN"}},
};

const std::vector<IndexSpec> kIndexes = {
    {"idx_terminal_history_recent", "terminal_history", "server_id, last_used DESC", false, false},
    {"idx_health_history_server_time", "health_history", "server_id, sampled_at DESC", false,
     false},
    {"idx_operator_alerts_time", "operator_alerts", "fired_at DESC", false, false},
    {"idx_sessions_started_at", "sessions", "started_at DESC", false, false},
    {"idx_runbook_runs_started_at", "runbook_runs", "started_at DESC", false, false},
    {"idx_multi_host_runs_started_at", "multi_host_runs", "started_at DESC", false, false},
    {"idx_tunnels_server", "tunnels", "server_id", false, false},
    {"idx_alert_rules_server", "alert_rules", "server_id", false, false},
    {"idx_tunnels_created_at", "tunnels", "created_at DESC", false, false},
    {"idx_credentials_server", "credentials", "server_id", false, false},
    {"idx_operator_alerts_rule_server_time", "operator_alerts", "rule_id, server_id, fired_at DESC",
     false, false},
    {"idx_operator_alerts_open_server", "operator_alerts", "server_id", false, true},
    {"idx_sessions_unfinished", "sessions", "started_at", false, true},
    {"idx_sessions_ended_at", "sessions", "ended_at", false, true},
    {"idx_runbook_runs_unfinished", "runbook_runs", "started_at", false, true},
    {"idx_audit_log_time", "audit_log", "occurred_at DESC", false, false},
    {"idx_audit_log_action_time", "audit_log", "action, occurred_at DESC", false, false},
    {"idx_audit_log_server_time", "audit_log", "server_id, occurred_at DESC", false, false},
    {"idx_audit_log_seq", "audit_log", "seq", true, false},
    {"idx_runbook_schedules_runbook", "runbook_schedules", "runbook_id", false, false},
    {"idx_runbook_runs_schedule", "runbook_runs", "schedule_id, started_at DESC", false, true},
    {"idx_sync_items_dirty", "sync_items", "dirty", false, true},
    {"unique(sync_items)", "sync_items", "local_table, local_id", true, false},
    {"idx_runbook_approvals_plan", "runbook_approvals", "plan_hash", false, false},
    {"idx_team_vault_items_dirty", "team_vault_items", "vault_id", false, true},
    {"idx_server_route_hops_hop", "server_route_hops", "hop_server_id", false, false},
    {"idx_servers_identity", "servers", "identity_id", false, false},
    {"idx_tls_checks_server", "tls_checks", "server_id", false, false},
    {"idx_multi_host_runs_unfinished", "multi_host_runs", "started_at", false, true},
    {"unique(runbook_versions)", "runbook_versions", "runbook_id, number", true, false},
    {"idx_incidents_updated", "incidents", "updated_at DESC", false, false},
    {"idx_operator_alerts_server_time", "operator_alerts", "server_id, fired_at DESC", false,
     false},
    {"idx_health_check_results_check", "health_check_results", "check_id, id DESC", false, false},
    {"idx_runbook_runs_alert", "runbook_runs", "alert_id", false, true},
    {"idx_org_inventory_links_local", "org_inventory_links", "local_server_id, org_id, server_ref",
     false, false},
    {"idx_alert_deliveries_failed", "alert_deliveries", "channel, at", false, true},
};

const std::vector<ForeignKeySpec> kForeignKeys = {
    {"credentials", "server_id", "servers(id)", "CASCADE"},
    {"jump_hosts", "server_id", "servers(id)", "CASCADE"},
    {"health_history", "server_id", "servers(id)", "CASCADE"},
    {"health_disk_hours", "server_id", "servers(id)", "CASCADE"},
    {"health_disk_fits", "server_id", "servers(id)", "CASCADE"},
    {"alert_rules", "server_id", "servers(id)", "CASCADE"},
    {"operator_alerts", "rule_id", "alert_rules(id)", "CASCADE"},
    {"operator_alerts", "server_id", "servers(id)", "CASCADE"},
    {"alert_deliveries", "alert_id", "operator_alerts(id)", "CASCADE"},
    {"tunnel_policies", "tunnel_id", "tunnels(id)", "CASCADE"},
    {"server_route_hops", "server_id", "servers(id)", "CASCADE"},
    {"tls_checks", "server_id", "servers(id)", "CASCADE"},
    {"incident_events", "incident_id", "incidents(id)", "CASCADE"},
    {"maintenance_windows", "server_id", "servers(id)", "CASCADE"},
    {"health_checks", "server_id", "servers(id)", "CASCADE"},
    {"health_check_results", "check_id", "health_checks(id)", "CASCADE"},
};

template <class F>
void each_row(database::Connection& c, const std::string& sql, F&& f) {
    auto stmt = c.prepare(sql);
    ASSERT_TRUE(stmt) << sql << ": " << stmt.error().display();
    for (;;) {
        auto row = stmt->step();
        ASSERT_TRUE(row) << sql;
        if (!*row) break;
        f(*stmt);
    }
}

class Schema : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        db_ = open_db();
        ASSERT_TRUE(db_.is_open());
    }
    database::Connection db_;
};

TEST_F(Schema, TablesHaveExactlyTheirColumns) {
    std::set<std::string> expected_tables;
    for (const TableSpec& spec : kTables) {
        expected_tables.insert(spec.table);
        std::vector<std::string> actual;
        each_row(db_, fmt::format("PRAGMA table_info({})", spec.table), [&](sqlite::Statement& s) {
            std::string col = s.column_text(1) + " " + s.column_text(2);
            if (s.column_int64(5) > 0) col += fmt::format(" PK{}", s.column_int64(5));
            if (s.column_int64(3) != 0) col += " NN";
            if (!s.is_null(4)) col += " DEFAULT " + s.column_text(4);
            actual.push_back(col);
        });
        EXPECT_EQ(actual, spec.columns) << spec.table;
    }
    std::set<std::string> actual_tables;
    each_row(db_,
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
             [&](sqlite::Statement& s) { actual_tables.insert(s.column_text(0)); });
    EXPECT_EQ(actual_tables, expected_tables);
}

TEST_F(Schema, IndexesCoverTheirColumns) {
    std::map<std::string, IndexSpec> expected;
    for (const IndexSpec& spec : kIndexes)
        expected.emplace(spec.name, spec);
    std::set<std::string> seen;
    for (const TableSpec& table : kTables) {
        std::vector<std::tuple<std::string, bool, std::string, bool>> list;
        each_row(db_, fmt::format("PRAGMA index_list({})", table.table), [&](sqlite::Statement& s) {
            list.emplace_back(s.column_text(1), s.column_int64(2) != 0, s.column_text(3),
                              s.column_int64(4) != 0);
        });
        for (const auto& [name, unique, origin, partial] : list) {
            if (origin == "pk") continue;  // the primary keys are checked with the columns
            std::string key = origin == "u" ? fmt::format("unique({})", table.table) : name;
            std::string columns;
            each_row(db_, fmt::format("PRAGMA index_xinfo({})", name), [&](sqlite::Statement& s) {
                if (s.column_int64(5) == 0) return;  // the row id that every index carries
                if (!columns.empty()) columns += ", ";
                columns += s.column_text(2) + (s.column_int64(3) != 0 ? " DESC" : "");
            });
            seen.insert(key);
            auto it = expected.find(key);
            if (it == expected.end()) {
                ADD_FAILURE() << "unexpected index " << key << " on " << table.table;
                continue;
            }
            EXPECT_EQ(it->second.table, std::string(table.table)) << key;
            EXPECT_EQ(columns, it->second.columns) << key;
            EXPECT_EQ(unique, it->second.unique) << key;
            EXPECT_EQ(partial, it->second.partial) << key;
        }
    }
    for (const IndexSpec& spec : kIndexes)
        EXPECT_TRUE(seen.contains(spec.name)) << spec.name;
}

TEST_F(Schema, ForeignKeysCascadeAsDeclared) {
    std::set<std::string> expected, actual;
    for (const ForeignKeySpec& fk : kForeignKeys)
        expected.insert(
            fmt::format("{}.{} -> {} ON DELETE {}", fk.table, fk.from, fk.to, fk.on_delete));
    for (const TableSpec& table : kTables)
        each_row(db_, fmt::format("PRAGMA foreign_key_list({})", table.table),
                 [&](sqlite::Statement& s) {
                     actual.insert(fmt::format("{}.{} -> {}({}) ON DELETE {}", table.table,
                                               s.column_text(3), s.column_text(2), s.column_text(4),
                                               s.column_text(6)));
                 });
    EXPECT_EQ(actual, expected);
}

// The checks that keep values inside their limits, each probed at and past its limit.
TEST_F(Schema, ChecksRefuseOutOfRangeValues) {
    struct Case {
        const char* sql;
        bool ok;
    } cases[] = {
        {"INSERT INTO app_settings VALUES (1, 1, '{}', 't')", true},
        {"INSERT INTO app_settings VALUES (2, 1, '{}', 't')", false},
        {"INSERT INTO terminal_history VALUES (printf('%.128c', 'x'), 'ls', 1, 0)", true},
        {"INSERT INTO terminal_history VALUES (printf('%.129c', 'x'), 'ls', 1, 0)", false},
        {"INSERT INTO terminal_history VALUES ('s', printf('%.1025c', 'x'), 1, 0)", false},
        {"INSERT INTO audit_log (id, occurred_at, action, outcome) VALUES ('a', 't', 'x', 'ok')",
         true},
        {"INSERT INTO audit_log (id, occurred_at, action, outcome) VALUES ('b', 't', 'x', 'maybe')",
         false},
        {"INSERT INTO runbook_schedules (id, runbook_id, cron, catch_up, plan_hash, created_at, "
         "updated_at) VALUES ('s', 'r', '* * * * *', 'always', '', 't', 't')",
         false},
        {"INSERT INTO sync_items (item_id, local_table, revision, updated_at) VALUES ('i', 'x', "
         "-1, "
         "'t')",
         false},
        {"INSERT INTO team_vault_state (vault_id, org_id, purpose, updated_at) VALUES ('v', 'o', "
         "'secret', 't')",
         false},
        {"INSERT INTO incidents (id, title, status, severity, source, started_at, created_at, "
         "updated_at) VALUES ('i', 't', 'open', 'urgent', 'manual', 't', 't', 't')",
         false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(db_.exec(k.sql).has_value(), k.ok) << k.sql;
}

}  // namespace
}  // namespace klv::test

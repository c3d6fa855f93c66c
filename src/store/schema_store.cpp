// The store's own upgrade steps. Every statement creates only what is missing, so a step changes
// nothing on a file that already has its effect.

#include "store/database.hpp"

namespace klv::database {

namespace {

Status batch(Connection& c, const char* sql, const char* context) {
    if (auto st = c.exec(sql); !st) return std::unexpected(st.error().context(context));
    return {};
}

}  // namespace

Status migration_core_tables(Connection& c) {
    if (auto st = batch(c, R"sql(
CREATE TABLE IF NOT EXISTS servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22,
    ftp_port INTEGER,
    rdp_port INTEGER,
    vnc_port INTEGER,
    username TEXT NOT NULL,
    protocols_json TEXT NOT NULL DEFAULT '["ssh"]',
    auth_type TEXT NOT NULL DEFAULT 'key',
    private_key_path TEXT,
    tags_json TEXT NOT NULL DEFAULT '[]',
    group_name TEXT,
    environment TEXT NOT NULL DEFAULT 'dev',
    notes TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS credentials (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL,
    secret_ref TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL,
    protocol TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS command_snippets (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    command TEXT NOT NULL,
    tags_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runbooks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    content_yaml TEXT NOT NULL,
    builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runbook_runs (
    id TEXT PRIMARY KEY,
    runbook_id TEXT NOT NULL,
    server_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL,
    output_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS tunnels (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL,
    type TEXT NOT NULL,
    local_host TEXT,
    local_port INTEGER NOT NULL,
    remote_host TEXT,
    remote_port INTEGER,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
    singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
    schema_version INTEGER NOT NULL,
    value_json TEXT NOT NULL CHECK (length(value_json) <= 65536),
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS commercial_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL CHECK (length(value) <= 65536),
    updated_at TEXT NOT NULL
);
)sql",
                        "failed to create core tables");
        !st)
        return st;
    if (auto st = batch(c, R"sql(
CREATE TABLE IF NOT EXISTS terminal_history (
    server_id TEXT NOT NULL CHECK (length(server_id) <= 128),
    command TEXT NOT NULL CHECK (length(command) <= 1024),
    use_count INTEGER NOT NULL DEFAULT 1,
    last_used INTEGER NOT NULL,
    PRIMARY KEY (server_id, command)
);
CREATE INDEX IF NOT EXISTS idx_terminal_history_recent
    ON terminal_history(server_id, last_used DESC);
)sql",
                        "failed to create terminal history table");
        !st)
        return st;
    // Files from before the extra protocol ports had a servers table without them.
    for (const char* column : {"ftp_port", "rdp_port", "vnc_port"})
        if (auto st = add_column_if_missing(c, "servers", column, "INTEGER"); !st) return st;
    return {};
}

Status migration_operator_tables(Connection& c) {
    return batch(c, R"sql(
CREATE TABLE IF NOT EXISTS jump_hosts (
    server_id TEXT PRIMARY KEY,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT NOT NULL,
    private_key_path TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS health_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    server_id TEXT NOT NULL,
    sampled_at TEXT NOT NULL,
    cpu_percent REAL NOT NULL,
    mem_percent REAL NOT NULL,
    swap_percent REAL NOT NULL,
    load1 REAL NOT NULL,
    net_rx_rate REAL NOT NULL,
    net_tx_rate REAL NOT NULL,
    max_disk_percent REAL NOT NULL,
    failed_services INTEGER NOT NULL,
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS alert_rules (
    id TEXT PRIMARY KEY,
    server_id TEXT,
    metric TEXT NOT NULL,
    comparison TEXT NOT NULL,
    threshold REAL NOT NULL,
    consecutive_samples INTEGER NOT NULL,
    cooldown_seconds INTEGER NOT NULL,
    enabled INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS operator_alerts (
    id TEXT PRIMARY KEY,
    rule_id TEXT NOT NULL,
    server_id TEXT NOT NULL,
    metric TEXT NOT NULL,
    value REAL NOT NULL,
    threshold REAL NOT NULL,
    message TEXT NOT NULL,
    fired_at TEXT NOT NULL,
    acknowledged_at TEXT,
    FOREIGN KEY (rule_id) REFERENCES alert_rules(id) ON DELETE CASCADE,
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tunnel_policies (
    tunnel_id TEXT PRIMARY KEY,
    autostart INTEGER NOT NULL,
    auto_reconnect INTEGER NOT NULL,
    health_interval_secs INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (tunnel_id) REFERENCES tunnels(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS multi_host_runs (
    id TEXT PRIMARY KEY,
    command TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    results_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_health_history_server_time
    ON health_history(server_id, sampled_at DESC);
CREATE INDEX IF NOT EXISTS idx_operator_alerts_time
    ON operator_alerts(fired_at DESC);
)sql",
                 "failed to create jump-host and operator tables");
}

Status migration_history_indexes(Connection& c) {
    return batch(c, R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_started_at ON sessions(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_runbook_runs_started_at ON runbook_runs(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_multi_host_runs_started_at ON multi_host_runs(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_tunnels_server ON tunnels(server_id);
CREATE INDEX IF NOT EXISTS idx_tunnels_created_at ON tunnels(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_credentials_server ON credentials(server_id);
CREATE INDEX IF NOT EXISTS idx_operator_alerts_rule_server_time
    ON operator_alerts(rule_id, server_id, fired_at DESC);
CREATE TABLE IF NOT EXISTS app_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL CHECK (length(value) <= 4096),
    updated_at TEXT NOT NULL
);
)sql",
                 "failed to create history indexes");
}

Status migration_app_lock_meta(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS app_lock_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql");
}

Status migration_dashboard_open_alerts(Connection& c) {
    return batch(c,
                 "CREATE INDEX IF NOT EXISTS idx_operator_alerts_open_server\n"
                 "            ON operator_alerts(server_id) WHERE acknowledged_at IS NULL;",
                 "failed to create the dashboard open-alert index");
}

Status migration_session_indexes(Connection& c) {
    return batch(c, R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_unfinished
    ON sessions(started_at) WHERE ended_at IS NULL OR status IN ('active', 'open', 'running');
CREATE INDEX IF NOT EXISTS idx_sessions_ended_at
    ON sessions(ended_at) WHERE ended_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_runbook_runs_unfinished
    ON runbook_runs(started_at) WHERE ended_at IS NULL AND status IN ('active', 'open', 'running');
)sql",
                 "failed to create the session recovery and retention indexes");
}

Status add_audit_count_column(Connection& c) {
    return add_column_if_missing(c, "audit_log", "count", "INTEGER NOT NULL DEFAULT 1");
}

Status migration_server_anydesk_id(Connection& c) {
    return add_column_if_missing(c, "servers", "anydesk_id", "TEXT");
}

Status migration_server_ssh_options(Connection& c) {
    return add_column_if_missing(c, "servers", "ssh_options_json", "TEXT");
}

Status migration_server_console_options(Connection& c) {
    return add_column_if_missing(c, "servers", "console_options_json", "TEXT");
}

Status migration_server_appearance(Connection& c) {
    return add_column_if_missing(c, "servers", "appearance_json", "TEXT");
}

Status migration_tunnel_sort_order(Connection& c) {
    return add_column_if_missing(c, "tunnels", "sort_order", "INTEGER NOT NULL DEFAULT 0");
}

Status migration_import_batches(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS import_batch_servers (
    batch_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    server_id TEXT NOT NULL,
    stamp TEXT NOT NULL,
    PRIMARY KEY (batch_id, position)
);
)sql");
}

Status migration_health_os_name(Connection& c) {
    return add_column_if_missing(c, "health_history", "os_name", "TEXT");
}

Status migration_rolling_runs(Connection& c) {
    if (auto st =
            c.exec("CREATE INDEX IF NOT EXISTS idx_multi_host_runs_unfinished\n"
                   "    ON multi_host_runs(started_at) WHERE status IN ('running', 'paused');");
        !st)
        return st;
    return add_column_if_missing(c, "runbook_schedules", "rolling", "TEXT");
}

Status migration_server_monitoring_links(Connection& c) {
    return add_column_if_missing(c, "servers", "monitoring_links_json", "TEXT");
}

// When a tunnel ended with the application's clean quit; empty for every other status.
Status migration_tunnel_end_time(Connection& c) {
    return add_column_if_missing(c, "tunnels", "ended_at", "TEXT");
}

}  // namespace klv::database

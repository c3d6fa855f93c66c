#include "store/upgrade_steps.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace klv::database::upgrades {

namespace {

Status batch(Connection& c, const char* sql, const char* context) {
    if (auto st = c.exec(sql); !st) return std::unexpected(st.error().context(context));
    return {};
}

// Whether the table holds any row; the table name is a fixed text of the program.
Result<bool> has_rows(Connection& c, std::string_view table) {
    auto n = KLV_TRY(c.query_int64(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", table)));
    return n != 0;
}

}  // namespace

// --- 5, 37: audit log ---------------------------------------------------------------------

Status audit_log_store(Connection& c) {
    return batch(c, R"sql(
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    occurred_at TEXT NOT NULL,
    action TEXT NOT NULL CHECK (length(action) <= 64),
    outcome TEXT NOT NULL CHECK (outcome IN ('ok', 'denied', 'failed')),
    server_id TEXT,
    target TEXT,
    detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_log_time ON audit_log(occurred_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_action_time ON audit_log(action, occurred_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_server_time ON audit_log(server_id, occurred_at DESC);
)sql",
                 "failed to create the audit log table");
}

namespace {

Result<std::string> sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 is not available");
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

Result<std::string> compact(const nlohmann::json& value) {
    try {
        // Compact, UTF-8 as is, control characters escaped with lower-case hex digits.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(fmt::format("could not write audit chain text: {}", e.what()));
    }
}

nlohmann::json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

struct ChainHead {
    std::int64_t seq = 0;
    std::string hash;
};

Result<ChainHead> chain_head(Connection& c) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stmt = KLV_TRY(
            c.prepare("SELECT head_seq, head_hash FROM audit_chain_state WHERE singleton = 1"));
        bool row = KLV_TRY(stmt.step());
        if (row) return ChainHead{stmt.column_int64(0), stmt.column_text(1)};
        // No state row: rebuild it, then read it again.
        if (Status st = ensure_audit_chain_state(c); !st) return std::unexpected(st.error());
    }
    return fail("the audit chain state could not be read");
}

}  // namespace

Status ensure_audit_chain_state(Connection& c) {
    auto top = c.prepare(
        "SELECT seq, hash FROM (SELECT seq, hash FROM audit_log WHERE seq IS NOT NULL AND "
        "hash IS NOT NULL UNION ALL SELECT seq, hash FROM audit_chain_stubs) ORDER BY seq "
        "DESC LIMIT 1");
    if (!top) return std::unexpected(top.error());
    auto found = top->step();
    if (!found) return std::unexpected(found.error());
    std::int64_t seq = 0;
    std::string hash(kZeroHash);
    if (*found) {
        seq = top->column_int64(0);
        hash = top->column_text(1);
    }
    auto insert = c.prepare("INSERT OR IGNORE INTO audit_chain_state VALUES (1, ?1, ?2, 0, ?3)");
    if (!insert) return std::unexpected(insert.error());
    Status st = insert->bind(1, seq);
    if (st) st = insert->bind(2, hash);
    if (st) st = insert->bind(3, kZeroHash);
    if (st) st = insert->run();
    return st;
}

Result<std::string> audit_content_hash(const std::optional<std::string>& server_id,
                                       const std::optional<std::string>& target,
                                       const std::optional<std::string>& detail) {
    auto text = compact(nlohmann::json::array(
        {optional_json(server_id), optional_json(target), optional_json(detail)}));
    if (!text) return text;
    return sha256_hex(*text);
}

Result<std::string> audit_row_hash(std::int64_t seq, std::string_view id,
                                   std::string_view occurred_at, std::string_view action,
                                   std::string_view outcome, std::string_view content_hash,
                                   std::string_view prev_hash) {
    auto text = compact(nlohmann::json::array(
        {"klv-audit/1", seq, id, occurred_at, action, outcome, content_hash, prev_hash}));
    if (!text) return text;
    return sha256_hex(*text);
}

Status alert_rules_by_server(Connection& c) {
    return c.exec("CREATE INDEX IF NOT EXISTS idx_alert_rules_server ON alert_rules(server_id);");
}

Status audit_log_chain(Connection& c) {
    struct Column {
        const char* name;
        const char* definition;
    };
    for (Column col :
         {Column{"seq", "INTEGER"}, Column{"prev_hash", "TEXT"}, Column{"content_hash", "TEXT"},
          Column{"hash", "TEXT"}, Column{"scrubbed", "INTEGER NOT NULL DEFAULT 0"}})
        if (auto st = add_column_if_missing(c, "audit_log", col.name, col.definition); !st)
            return st;
    if (auto st = c.exec(fmt::format(R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_audit_log_seq ON audit_log(seq);
CREATE TABLE IF NOT EXISTS audit_chain_stubs (
    seq INTEGER PRIMARY KEY,
    prev_hash TEXT NOT NULL,
    hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_chain_state (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    head_seq INTEGER NOT NULL,
    head_hash TEXT NOT NULL,
    checkpoint_seq INTEGER NOT NULL,
    checkpoint_hash TEXT NOT NULL
);
INSERT OR IGNORE INTO audit_chain_state VALUES (1, 0, '{0}', 0, '{0}');
)sql",
                                     kZeroHash));
        !st)
        return st;

    struct Unchained {
        std::string id, occurred_at, action, outcome;
        std::optional<std::string> server_id, target, detail;
    };
    std::vector<Unchained> rows;
    {
        auto stmt = c.prepare(
            "SELECT id, occurred_at, action, outcome, server_id, target, detail FROM audit_log "
            "WHERE seq IS NULL ORDER BY occurred_at, rowid");
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                            stmt->column_text(3), stmt->column_optional_text(4),
                            stmt->column_optional_text(5), stmt->column_optional_text(6)});
        }
    }
    if (rows.empty()) return {};
    auto advance =
        c.prepare("UPDATE audit_chain_state SET head_seq = ?1, head_hash = ?2 WHERE singleton = 1");
    if (!advance) return std::unexpected(advance.error());
    auto link = c.prepare(
        "UPDATE audit_log SET seq = ?1, prev_hash = ?2, content_hash = ?3, hash = ?4 WHERE id = "
        "?5");
    if (!link) return std::unexpected(link.error());
    for (const Unchained& r : rows) {
        auto head = chain_head(c);
        if (!head) return std::unexpected(head.error());
        std::int64_t seq = head->seq + 1;
        auto content = audit_content_hash(r.server_id, r.target, r.detail);
        if (!content) return std::unexpected(content.error());
        auto hash =
            audit_row_hash(seq, r.id, r.occurred_at, r.action, r.outcome, *content, head->hash);
        if (!hash) return std::unexpected(hash.error());
        Status st = advance->reset();
        if (st) st = advance->bind(1, seq);
        if (st) st = advance->bind(2, *hash);
        if (st) st = advance->run();
        if (st) st = link->reset();
        if (st) st = link->bind(1, seq);
        if (st) st = link->bind(2, head->hash);
        if (st) st = link->bind(3, *content);
        if (st) st = link->bind(4, *hash);
        if (st) st = link->bind(5, r.id);
        if (st) st = link->run();
        if (!st) return st;
    }
    return {};
}

// --- 9: runbook schedules ------------------------------------------------------------------

Status runbook_schedules(Connection& c) {
    if (auto st = batch(c, R"sql(
CREATE TABLE IF NOT EXISTS runbook_schedules (
    id TEXT PRIMARY KEY,
    runbook_id TEXT NOT NULL,
    server_ids TEXT NOT NULL DEFAULT '[]',
    cron TEXT NOT NULL,
    variables TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 0,
    allow_unattended_confirmations INTEGER NOT NULL DEFAULT 0,
    allow_production INTEGER NOT NULL DEFAULT 0,
    catch_up TEXT NOT NULL DEFAULT 'skip' CHECK (catch_up IN ('skip', 'run_once')),
    plan_hash TEXT NOT NULL,
    disabled_reason TEXT,
    last_run_at TEXT,
    last_status TEXT,
    last_detail TEXT,
    next_run_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_runbook_schedules_runbook ON runbook_schedules(runbook_id);
)sql",
                        "failed to create runbook_schedules");
        !st)
        return st;
    if (auto st =
            add_column_if_missing(c, "runbook_runs", "trigger", "TEXT NOT NULL DEFAULT 'manual'");
        !st)
        return st;
    if (auto st = add_column_if_missing(c, "runbook_runs", "schedule_id", "TEXT"); !st) return st;
    return batch(c,
                 "CREATE INDEX IF NOT EXISTS idx_runbook_runs_schedule\n"
                 "    ON runbook_runs(schedule_id, started_at DESC) WHERE schedule_id IS NOT NULL;",
                 "failed to index scheduled runbook runs");
}

// --- 10, 12: sync ---------------------------------------------------------------------------

Status sync_store(Connection& c) {
    return batch(c, R"sql(
CREATE TABLE IF NOT EXISTS sync_items (
    item_id TEXT PRIMARY KEY,
    local_table TEXT NOT NULL,
    local_id TEXT,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    dirty INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    change_seq INTEGER NOT NULL DEFAULT 0,
    local_updated_at TEXT,
    pending INTEGER NOT NULL DEFAULT 0,
    ciphertext BLOB,
    updated_at TEXT NOT NULL,
    UNIQUE (local_table, local_id)
);
CREATE INDEX IF NOT EXISTS idx_sync_items_dirty ON sync_items(dirty) WHERE dirty = 1;
CREATE TABLE IF NOT EXISTS sync_state (
    singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
    user_id TEXT,
    vault_id TEXT,
    key_epoch INTEGER,
    public_key TEXT,
    sealed_vault_key BLOB,
    cursor INTEGER NOT NULL DEFAULT 0 CHECK (cursor >= 0),
    enabled INTEGER NOT NULL DEFAULT 0,
    opted_out INTEGER NOT NULL DEFAULT 0,
    last_sync_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_failures (
    item_id TEXT PRIMARY KEY,
    reason TEXT NOT NULL CHECK (length(reason) <= 256),
    seen_at TEXT NOT NULL
);
)sql",
                 "failed to create sync tables");
}

Status sync_replay_guard(Connection& c) {
    struct Column {
        const char *table, *name, *definition;
    };
    for (Column col : {Column{"sync_items", "seq", "INTEGER"},
                       Column{"sync_failures", "attempts", "INTEGER NOT NULL DEFAULT 1"},
                       Column{"sync_failures", "first_seen_at", "TEXT"},
                       Column{"sync_failures", "retry_revision", "INTEGER"}})
        if (auto st = add_column_if_missing(c, col.table, col.name, col.definition); !st)
            return std::unexpected(
                st.error().context(fmt::format("failed to add {}.{}", col.table, col.name)));
    return {};
}

// --- 13, 15: runbook approvals -------------------------------------------------------------

Status runbook_approval(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS runbook_approvals (
    id TEXT PRIMARY KEY,
    plan_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    requester_user_id TEXT NOT NULL,
    decided_by TEXT,
    expires_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_runbook_approvals_plan ON runbook_approvals(plan_hash);
)sql");
}

Status runbook_approval_run_binding(Connection& c) {
    return add_column_if_missing(c, "runbook_approvals", "run_started_at", "TEXT");
}

// --- 39: the approver the requester chose ---------------------------------------------------

// The gate accepts a decision only from the person the requester asked, not from whoever the
// account service names as the decider.
Status runbook_approval_approver(Connection& c) {
    return add_column_if_missing(c, "runbook_approvals", "approver_user_id", "TEXT");
}

// --- 41: the approval's terms as this device keeps them --------------------------------------

// The latest time this device lets an approval last, fixed when it first saw the approval and
// only ever brought forward, so that the account service can shorten an approval but not
// lengthen it.
Status runbook_approval_bound(Connection& c) {
    return add_column_if_missing(c, "runbook_approvals", "expiry_bound", "TEXT");
}

// --- 42: what an alert is about, and where it went ----------------------------------------------

// The certificate or check an alert is about, so that a rule watching four certificates of one
// server keeps four alerts instead of folding them into one (older alerts have none); and, per
// alert and channel, whether its latest delivery there was taken or failed, and why.
Status alert_subjects(Connection& c) {
    if (auto st = add_column_if_missing(c, "operator_alerts", "subject", "TEXT"); !st) return st;
    return batch(c, R"sql(
CREATE TABLE IF NOT EXISTS alert_deliveries (
    alert_id TEXT NOT NULL REFERENCES operator_alerts(id) ON DELETE CASCADE,
    channel TEXT NOT NULL,
    ok INTEGER NOT NULL,
    detail TEXT,
    at TEXT NOT NULL,
    PRIMARY KEY (alert_id, channel)
);
CREATE INDEX IF NOT EXISTS idx_alert_deliveries_failed ON alert_deliveries(channel, at) WHERE ok = 0;
)sql",
                 "failed to create the alert delivery table");
}

// --- 14: team server access ----------------------------------------------------------------

Status team_store(Connection& c) {
    if (auto st = add_column_if_missing(c, "servers", "org_grant_id", "TEXT"); !st) return st;
    if (auto st = add_column_if_missing(c, "servers", "org_id", "TEXT"); !st) return st;
    return batch(c, R"sql(
CREATE TABLE IF NOT EXISTS org_inventory_links (
    org_id TEXT NOT NULL,
    server_ref TEXT NOT NULL,
    local_server_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (org_id, server_ref)
);
CREATE TABLE IF NOT EXISTS account_key_pins (
    user_id TEXT PRIMARY KEY,
    public_key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    first_seen_at TEXT NOT NULL,
    verified_at TEXT,
    changed_public_key TEXT,
    changed_seen_at TEXT
);
CREATE TABLE IF NOT EXISTS team_vault_state (
    vault_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    purpose TEXT NOT NULL CHECK (purpose IN ('inventory', 'shared', 'access')),
    subject_user_id TEXT,
    role TEXT NOT NULL DEFAULT 'reader',
    key_epoch INTEGER NOT NULL DEFAULT 0,
    sealed_vault_key BLOB,
    sealed_by_user_id TEXT,
    next_sealed_vault_key BLOB,
    next_sealed_by_user_id TEXT,
    cursor INTEGER NOT NULL DEFAULT 0 CHECK (cursor >= 0),
    last_sync_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS team_vault_items (
    vault_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    seq INTEGER NOT NULL DEFAULT 0 CHECK (seq >= 0),
    key_epoch INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    body TEXT,
    dirty INTEGER NOT NULL DEFAULT 0,
    failure TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (vault_id, item_id)
);
CREATE INDEX IF NOT EXISTS idx_team_vault_items_dirty ON team_vault_items(vault_id) WHERE dirty = 1;
CREATE TABLE IF NOT EXISTS org_member_keys (
    org_id TEXT PRIMARY KEY,
    key_item_id TEXT NOT NULL,
    key_path TEXT NOT NULL,
    public_key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    published_fingerprint TEXT,
    created_at TEXT NOT NULL
);
)sql",
                 "failed to create team access tables");
}

// --- 17, 32, 34, 36: alerts, runs and health history -----------------------------------------

Status run_counts(Connection& c) {
    for (const char* column : {"host_count", "success_count"})
        if (auto st =
                add_column_if_missing(c, "multi_host_runs", column, "INTEGER NOT NULL DEFAULT 0");
            !st)
            return st;
    return c.exec(
        "UPDATE multi_host_runs SET\n"
        "            host_count = json_array_length(results_json),\n"
        "            success_count = (SELECT COUNT(*) FROM json_each(results_json)\n"
        "                             WHERE json_extract(json_each.value, '$.output.success') = "
        "1)\n"
        "         WHERE json_valid(results_json)");
}

Status alert_dedup(Connection& c) {
    struct Column {
        const char *name, *definition;
    };
    for (Column col :
         {Column{"count", "INTEGER NOT NULL DEFAULT 1"}, Column{"last_seen_at", "TEXT"},
          Column{"group_id", "TEXT"}, Column{"maintenance_window_id", "TEXT"}})
        if (auto st = add_column_if_missing(c, "operator_alerts", col.name, col.definition); !st)
            return st;
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_operator_alerts_server_time\n"
        "            ON operator_alerts(server_id, fired_at DESC);");
}

Status alert_runbooks(Connection& c) {
    struct Column {
        const char *table, *name, *definition;
    };
    for (Column col :
         {Column{"alert_rules", "runbook_id", "TEXT"},
          Column{"alert_rules", "runbook_mode", "TEXT NOT NULL DEFAULT 'suggest'"},
          Column{"alert_rules", "runbook_interval_minutes", "INTEGER NOT NULL DEFAULT 60"},
          Column{"runbook_runs", "alert_id", "TEXT"}})
        if (auto st = add_column_if_missing(c, col.table, col.name, col.definition); !st) return st;
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_runbook_runs_alert\n"
        "            ON runbook_runs(alert_id) WHERE alert_id IS NOT NULL;");
}

Status disk_history(Connection& c) {
    return add_column_if_missing(c, "health_history", "disks_json", "TEXT");
}

// A server's organisation links are looked up by the server at every save of its profile; the
// index also gives them in the order they are listed.
Status inventory_links_by_server(Connection& c) {
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_org_inventory_links_local\n"
        "            ON org_inventory_links(local_server_id, org_id, server_ref);");
}

// The hourly means of each mount's use, kept by triggers as samples are written so that a
// forecast reads one row per mount and hour instead of every sample of the week. An hour is
// `CAST(julianday(sampled_at) * 24 AS INTEGER)`, the bucket the forecast groups by; `sum_day`
// adds each sample's day within its hour (julianday minus hour / 24), which keeps the sum small
// enough to stay exact. A sample deleted or changed marks its hour stale: a reader takes a
// stale hour from the samples again, and the row is never trusted until then. Only numbers
// count, as in the forecast; a sample whose disk use is not a JSON object adds nothing.
Status disk_hours(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS health_disk_hours (
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    hour INTEGER NOT NULL,
    mount TEXT NOT NULL,
    samples INTEGER NOT NULL,
    sum_day REAL NOT NULL,
    sum_percent REAL NOT NULL,
    min_day REAL NOT NULL,
    max_day REAL NOT NULL,
    stale INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (server_id, hour, mount)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS health_disk_hours_add AFTER INSERT ON health_history
WHEN CASE WHEN json_valid(NEW.disks_json) THEN json_type(NEW.disks_json) END = 'object'
     AND julianday(NEW.sampled_at) IS NOT NULL
BEGIN
    INSERT INTO health_disk_hours
        (server_id, hour, mount, samples, sum_day, sum_percent, min_day, max_day)
    SELECT NEW.server_id, h.hour, d.key, 1, h.jd - h.hour / 24.0, d.value, h.jd, h.jd
    FROM (SELECT julianday(NEW.sampled_at) AS jd,
                 CAST(julianday(NEW.sampled_at) * 24 AS INTEGER) AS hour) h,
         json_each(NEW.disks_json) d
    WHERE json_type(d.value) IN ('integer', 'real')
    ON CONFLICT (server_id, hour, mount) DO UPDATE SET
        samples = samples + 1,
        sum_day = sum_day + excluded.sum_day,
        sum_percent = sum_percent + excluded.sum_percent,
        min_day = min(min_day, excluded.min_day),
        max_day = max(max_day, excluded.max_day);
END;
CREATE TRIGGER IF NOT EXISTS health_disk_hours_remove AFTER DELETE ON health_history
WHEN OLD.disks_json IS NOT NULL
BEGIN
    UPDATE health_disk_hours SET stale = 1
    WHERE server_id = OLD.server_id AND hour = CAST(julianday(OLD.sampled_at) * 24 AS INTEGER)
      AND stale = 0;
END;
CREATE TRIGGER IF NOT EXISTS health_disk_hours_change
AFTER UPDATE OF server_id, sampled_at, disks_json ON health_history
BEGIN
    UPDATE health_disk_hours SET stale = 1
    WHERE server_id IN (OLD.server_id, NEW.server_id)
      AND hour IN (CAST(julianday(OLD.sampled_at) * 24 AS INTEGER),
                   CAST(julianday(NEW.sampled_at) * 24 AS INTEGER));
    INSERT INTO health_disk_hours
        (server_id, hour, mount, samples, sum_day, sum_percent, min_day, max_day, stale)
    SELECT NEW.server_id, CAST(julianday(NEW.sampled_at) * 24 AS INTEGER), '', 0, 0, 0, 0, 0, 1
    WHERE julianday(NEW.sampled_at) IS NOT NULL
    ON CONFLICT (server_id, hour, mount) DO UPDATE SET stale = 1;
END;
DELETE FROM health_disk_hours;
INSERT INTO health_disk_hours
    (server_id, hour, mount, samples, sum_day, sum_percent, min_day, max_day)
SELECT server_id, hour, mount, COUNT(*), SUM(jd - hour / 24.0), SUM(percent), MIN(jd), MAX(jd)
FROM (SELECT h.server_id, d.key AS mount, d.value AS percent, julianday(h.sampled_at) AS jd,
             CAST(julianday(h.sampled_at) * 24 AS INTEGER) AS hour
      FROM health_history h,
           json_each(CASE WHEN CASE WHEN json_valid(h.disks_json)
                                    THEN json_type(h.disks_json) END = 'object'
                          THEN h.disks_json ELSE '{}' END) d
      WHERE julianday(h.sampled_at) IS NOT NULL AND json_type(d.value) IN ('integer', 'real'))
GROUP BY server_id, hour, mount;
)sql");
}

// The running sums of each mount's line through its hourly means, so that a forecast made every
// sample reads one row per mount instead of every hour of the week. A row covers the kept hours
// after `from_hour` (the hour its window started in, which a forecast always reads from the
// samples) up to `to_hour`; its times are days since `from_hour` began and its values are less
// `ref_percent` (the first hour's mean), so a flat disk sums to exact zeros. The forecast builds
// and extends the rows itself; a sample written, deleted or changed in an hour a row covers drops
// the server's rows, which the next forecast builds again from the hourly means.
Status disk_fits(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS health_disk_fits (
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    mount TEXT NOT NULL,
    from_hour INTEGER NOT NULL,
    to_hour INTEGER NOT NULL,
    hours INTEGER NOT NULL,
    ref_percent REAL NOT NULL,
    sum_day REAL NOT NULL,
    sum_percent REAL NOT NULL,
    sum_day_day REAL NOT NULL,
    sum_day_percent REAL NOT NULL,
    sum_percent_percent REAL NOT NULL,
    first_day REAL NOT NULL,
    last_day REAL NOT NULL,
    PRIMARY KEY (server_id, mount)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS health_disk_fits_add AFTER INSERT ON health_history
BEGIN
    DELETE FROM health_disk_fits WHERE server_id = NEW.server_id
      AND CAST(julianday(NEW.sampled_at) * 24 AS INTEGER) BETWEEN from_hour + 1 AND to_hour;
END;
CREATE TRIGGER IF NOT EXISTS health_disk_fits_remove AFTER DELETE ON health_history
BEGIN
    DELETE FROM health_disk_fits WHERE server_id = OLD.server_id
      AND CAST(julianday(OLD.sampled_at) * 24 AS INTEGER) BETWEEN from_hour + 1 AND to_hour;
END;
CREATE TRIGGER IF NOT EXISTS health_disk_fits_change
AFTER UPDATE OF server_id, sampled_at, disks_json ON health_history
BEGIN
    DELETE FROM health_disk_fits WHERE server_id IN (OLD.server_id, NEW.server_id);
END;
DELETE FROM health_disk_fits;
)sql");
}

// --- 19, 20, 22: routes, identities and folders ---------------------------------------------

Status route(Connection& c) {
    // One row per hop of a server's route through saved bastion servers, in position order.
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS server_route_hops (
    server_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    hop_server_id TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (server_id, position),
    FOREIGN KEY (server_id) REFERENCES servers(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_server_route_hops_hop ON server_route_hops(hop_server_id);
)sql");
}

Status identities(Connection& c) {
    if (auto st = c.exec(R"sql(
CREATE TABLE IF NOT EXISTS identities (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    username TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    private_key_path TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS group_defaults (
    group_name TEXT PRIMARY KEY,
    username TEXT,
    port INTEGER,
    identity_id TEXT,
    environment TEXT,
    ssh_options_json TEXT,
    updated_at TEXT NOT NULL
);
)sql");
        !st)
        return st;
    if (auto st = add_column_if_missing(c, "servers", "identity_id", "TEXT"); !st) return st;
    if (auto st = add_column_if_missing(c, "servers", "overrides_json", "TEXT"); !st) return st;
    return c.exec("CREATE INDEX IF NOT EXISTS idx_servers_identity ON servers(identity_id);");
}

namespace {

std::string_view trim_white_space(std::string_view piece) {
    // Leading: decode forward. Trailing: remember where the last non-space character ended.
    std::size_t start = 0, end = 0, i = 0;
    bool seen = false;
    while (i < piece.size()) {
        std::size_t len = 0;
        char32_t cp = klv::utf8::decode_at(piece, i, len);
        if (!klv::utf8::is_white_space(cp)) {
            if (!seen) start = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? piece.substr(start, end - start) : std::string_view();
}

}  // namespace

std::string normalize_group_path(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = path.find('/', pos);
        std::string_view piece = trim_white_space(path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (!piece.empty()) {
            if (!out.empty()) out += '/';
            out += piece;
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

Status normalize_stored_group_paths(Connection& c) {
    std::vector<std::string> stored;
    {
        auto stmt = c.prepare("SELECT group_name FROM group_defaults");
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            stored.push_back(stmt->column_text(0));
        }
    }
    auto rename =
        c.prepare("UPDATE OR IGNORE group_defaults SET group_name = ?2 WHERE group_name = ?1");
    if (!rename) return std::unexpected(rename.error());
    for (const std::string& path : stored) {
        std::string normal = normalize_group_path(path);
        if (normal.empty() || normal == path) continue;
        Status st = rename->reset();
        if (st) st = rename->bind(1, path);
        if (st) st = rename->bind(2, normal);
        if (st) st = rename->run();
        if (!st) return st;
    }
    return {};
}

Status group_paths(Connection& c) {
    if (auto st = normalize_stored_group_paths(c); !st) return st;
    // Servers in nested folders must keep the values that now differ from the defaults reaching
    // them through their parent folders. Working that out needs the folder-defaults resolution,
    // which lies above the store and comes in through database::open's step bodies: without
    // it, refuse rather than record the step as done.
    auto nested = c.prepare(
        "SELECT id, group_name FROM servers WHERE group_name IS NOT NULL AND org_grant_id IS NULL "
        "ORDER BY id");
    if (!nested) return std::unexpected(nested.error());
    auto defaults_for =
        c.prepare("SELECT EXISTS (SELECT 1 FROM group_defaults WHERE group_name = ?1)");
    if (!defaults_for) return std::unexpected(defaults_for.error());
    for (;;) {
        auto row = nested->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        std::string path = normalize_group_path(nested->column_text(1));
        if (path.find('/') == std::string::npos) continue;
        // Every prefix that ends before a "/", then the whole path.
        for (std::size_t cut = 0; cut != std::string::npos;) {
            std::size_t slash = path.find('/', cut);
            std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
            Status st = defaults_for->reset();
            if (st) st = defaults_for->bind(1, prefix);
            if (!st) return st;
            auto found = defaults_for->step();
            if (!found) return std::unexpected(found.error());
            if (*found && defaults_for->column_int64(0) != 0)
                return fail(fmt::format(
                    "server {} lies in the nested folder {} under folder defaults, and this build "
                    "cannot yet work out which of its values to keep",
                    nested->column_text(0), path));
            cut = slash == std::string::npos ? slash : slash + 1;
        }
    }
    return {};
}

// --- 24: telemetry --------------------------------------------------------------------------

Status telemetry(Connection& c) {
    if (auto st = batch(c, R"sql(
CREATE TABLE IF NOT EXISTS telemetry_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    properties_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql",
                        "failed to create the telemetry queue");
        !st)
        return st;
    auto servers = has_rows(c, "servers");
    if (!servers) return std::unexpected(servers.error());
    auto sessions = has_rows(c, "sessions");
    if (!sessions) return std::unexpected(sessions.error());
    // An installation being upgraded predates the first-connection measurement.
    const char* key =
        *servers || *sessions ? "telemetry.first_connection" : "telemetry.installed_at";
    auto insert = c.prepare(
        "INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?2) ON CONFLICT(key) DO "
        "NOTHING");
    if (!insert) return std::unexpected(insert.error());
    Status st = insert->bind(1, key);
    if (st) st = insert->bind(2, time::store_now());
    if (st) st = insert->run();
    return st;
}

// --- 25, 30, 31, 33: TLS checks, incidents, maintenance windows, health checks ---------------

Status tls_checks(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS tls_checks (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    sni TEXT,
    from_server INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    checked_at TEXT,
    state TEXT,
    expires_at_ms INTEGER,
    detail TEXT,
    stage INTEGER NOT NULL DEFAULT 0,
    stage_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tls_checks_server ON tls_checks(server_id);
)sql");
}

Status incidents(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS incidents (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('open', 'investigating', 'mitigated', 'resolved')),
    severity TEXT NOT NULL CHECK (severity IN ('critical', 'high', 'medium', 'low')),
    owner TEXT,
    owner_user_id TEXT,
    server_ids_json TEXT NOT NULL DEFAULT '[]',
    source TEXT NOT NULL CHECK (source IN ('manual', 'alert', 'recipe')),
    source_ref TEXT,
    started_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    mitigated_at TEXT,
    resolved_at TEXT,
    shared_org_id TEXT,
    shared_item_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_incidents_updated ON incidents(updated_at DESC);
CREATE TABLE IF NOT EXISTS incident_events (
    incident_id TEXT NOT NULL REFERENCES incidents(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    kind TEXT NOT NULL,
    at TEXT NOT NULL,
    server_id TEXT,
    ref_id TEXT,
    summary TEXT NOT NULL,
    verdict TEXT,
    author TEXT,
    clock_offset_ms INTEGER,
    PRIMARY KEY (incident_id, id)
);
)sql");
}

Status maintenance(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS maintenance_windows (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    server_id TEXT REFERENCES servers(id) ON DELETE CASCADE,
    group_path TEXT,
    schedule_json TEXT NOT NULL CHECK (length(schedule_json) <= 4096),
    pause_runbooks INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql");
}

Status health_checks(Connection& c) {
    return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS health_checks (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    spec_json TEXT NOT NULL CHECK (length(spec_json) <= 8192),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS health_check_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    check_id TEXT NOT NULL REFERENCES health_checks(id) ON DELETE CASCADE,
    checked_at TEXT NOT NULL,
    ok INTEGER NOT NULL,
    latency_ms INTEGER,
    detail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_health_check_results_check ON health_check_results(check_id, id DESC);
)sql");
}

// --- 29: runbook versions -------------------------------------------------------------------

Status runbook_versions(Connection& c) {
    if (auto st = c.exec(R"sql(
CREATE TABLE IF NOT EXISTS runbook_versions (
    id TEXT PRIMARY KEY,
    runbook_id TEXT NOT NULL,
    number INTEGER NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    content_yaml TEXT NOT NULL,
    author TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL,
    restored_from INTEGER,
    plan_hash TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    UNIQUE (runbook_id, number)
);
)sql");
        !st)
        return st;
    if (auto st = add_column_if_missing(c, "runbook_schedules", "runbook_version_id", "TEXT"); !st)
        return st;
    // Every existing runbook gets a first version carrying the hash of its previewed plan. The
    // preview belongs to the runbook engine above the store, which passes its own body of this
    // step (StepBodies): without it, refuse rather than mark the step done and leave those
    // runbooks without versions for good.
    auto runbooks = has_rows(c, "runbooks");
    if (!runbooks) return std::unexpected(runbooks.error());
    if (*runbooks)
        return fail(
            "the first versions of the saved runbooks need the runbook engine's own form of this "
            "step");
    return {};
}

}  // namespace klv::database::upgrades

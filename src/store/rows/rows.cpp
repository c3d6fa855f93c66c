#include "store/rows/rows.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "models/text_rules.hpp"
#include "operations/bounded_output.hpp"

namespace klv::database {

namespace {

template <class T, class Decode>
Result<std::vector<T>> collect(sqlite::Statement& q, Decode decode, std::string_view what) {
    std::vector<T> out;
    for (;;) {
        auto more = KLV_TRY(q.step());
        if (!more) break;
        auto item = decode(q.row());
        if (!item)
            return std::unexpected(item.error().context(fmt::format("cannot read a {} row", what)));
        out.push_back(std::move(*item));
    }
    return out;
}

std::int64_t clamp_limit(std::optional<std::int64_t> limit, std::int64_t fallback) {
    return std::clamp<std::int64_t>(limit.value_or(fallback), 1, kMaxListLimit);
}

Status ignore_count(Result<std::int64_t> changed) {
    if (!changed) return std::unexpected(changed.error());
    return {};
}

Result<models::SessionRecord> row_to_session(const sqlite::Row& row) {
    models::SessionRecord s;
    auto id = KLV_TRY(row.text("id"));
    auto server_id = KLV_TRY(row.text("server_id"));
    auto protocol = KLV_TRY(row.text("protocol"));
    auto started_at = KLV_TRY(row.text("started_at"));
    auto ended_at = KLV_TRY(row.optional_text("ended_at"));
    auto status = KLV_TRY(row.text("status"));
    s.id = std::move(id);
    s.server_id = std::move(server_id);
    s.protocol = std::move(protocol);
    s.started_at = std::move(started_at);
    s.ended_at = std::move(ended_at);
    s.status = std::move(status);
    return s;
}

Result<models::RunbookRun> row_to_run(const sqlite::Row& row) {
    models::RunbookRun r;
    auto id = KLV_TRY(row.text("id"));
    auto runbook_id = KLV_TRY(row.text("runbook_id"));
    auto server_id = KLV_TRY(row.text("server_id"));
    auto started_at = KLV_TRY(row.text("started_at"));
    auto ended_at = KLV_TRY(row.optional_text("ended_at"));
    auto status = KLV_TRY(row.text("status"));
    auto output = KLV_TRY(row.text("output_json"));
    auto trigger = KLV_TRY(row.text("trigger"));
    auto schedule_id = KLV_TRY(row.optional_text("schedule_id"));
    auto alert_id = KLV_TRY(row.optional_text("alert_id"));
    r.id = std::move(id);
    r.runbook_id = std::move(runbook_id);
    r.server_id = std::move(server_id);
    r.started_at = std::move(started_at);
    r.ended_at = std::move(ended_at);
    r.status = std::move(status);
    auto results = records::read<std::vector<models::StepResult>>(std::string_view(output));
    if (results) r.results = std::move(*results);
    r.trigger = std::move(trigger);
    r.schedule_id = std::move(schedule_id);
    r.alert_id = std::move(alert_id);
    return r;
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

// --- tunnels ---

Result<models::Tunnel> row_to_tunnel(const sqlite::Row& row) {
    models::Tunnel t;
    auto id = KLV_TRY(row.text("id"));
    auto server_id = KLV_TRY(row.text("server_id"));
    auto type = KLV_TRY(row.text("type"));
    auto local_host = KLV_TRY(row.optional_text("local_host"));
    auto local_port = KLV_TRY(row.port("local_port"));
    auto remote_host = KLV_TRY(row.optional_text("remote_host"));
    auto remote_port = KLV_TRY(row.optional_port("remote_port"));
    auto status = KLV_TRY(row.text("status"));
    auto created_at = KLV_TRY(row.text("created_at"));
    auto ended_at = KLV_TRY(row.optional_text("ended_at"));
    t.id = std::move(id);
    t.server_id = std::move(server_id);
    t.type = std::move(type);
    t.local_host = std::move(local_host);
    t.local_port = local_port;
    t.remote_host = std::move(remote_host);
    t.remote_port = remote_port;
    t.status = std::move(status);
    t.created_at = std::move(created_at);
    t.ended_at = std::move(ended_at);
    return t;
}

Result<std::vector<models::Tunnel>> list_tunnels(Connection& c) {
    auto q = KLV_TRY(c.prepare("SELECT * FROM tunnels ORDER BY sort_order, created_at DESC"));
    return collect<models::Tunnel>(q, row_to_tunnel, "tunnel");
}

Result<std::optional<models::Tunnel>> get_tunnel(Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare("SELECT * FROM tunnels WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    auto found = KLV_TRY(q.step());
    if (!found) return std::optional<models::Tunnel>();
    auto tunnel = KLV_TRY(row_to_tunnel(q.row()));
    return std::optional<models::Tunnel>(std::move(tunnel));
}

Status set_tunnel_status(Connection& c, std::string_view id, std::string_view status) {
    return ignore_count(
        execute(c, "UPDATE tunnels SET status=?2, ended_at=NULL WHERE id=?1", {id, status}));
}

Status restore_tunnel(Connection& c, const models::Tunnel& t) {
    std::optional<std::int64_t> place;
    return restore_tunnel(c, t, place);
}

Status restore_tunnel(Connection& c, const models::Tunnel& t, std::optional<std::int64_t>& place) {
    if (!place)
        place = KLV_TRY(c.query_int64("SELECT COALESCE(MIN(sort_order), 0) - 1 FROM tunnels"));
    auto q = KLV_TRY(c.prepare(
        "INSERT INTO tunnels "
        "(id,server_id,type,local_host,local_port,remote_host,remote_port,status,created_at,"
        "sort_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
        "ON CONFLICT(id) DO UPDATE SET server_id=excluded.server_id, type=excluded.type, "
        "local_host=excluded.local_host, local_port=excluded.local_port, "
        "remote_host=excluded.remote_host, remote_port=excluded.remote_port "
        "RETURNING sort_order AS placed"));
    KLV_TRY(q.bind(1, t.id));
    KLV_TRY(q.bind(2, t.server_id));
    KLV_TRY(q.bind(3, t.type));
    KLV_TRY(q.bind(4, t.local_host));
    KLV_TRY(q.bind(5, std::int64_t(t.local_port)));
    KLV_TRY(q.bind(6, t.remote_host));
    KLV_TRY(q.bind(7, t.remote_port));
    KLV_TRY(q.bind(8, t.status));
    KLV_TRY(q.bind(9, time::store_now()));
    KLV_TRY(q.bind(10, *place));
    if (!KLV_TRY(q.step())) return fail("restoring a tunnel returned no row");
    // Every tunnel stands after `place`, so only a new one can stand there: the next new one
    // goes before it. An updated one keeps its place and the next new one takes this place.
    if (KLV_TRY(q.row().integer("placed")) == *place) --*place;
    while (KLV_TRY(q.step())) {
    }
    return {};
}

Result<std::int64_t> close_running_tunnels(Connection& c, std::string_view ended_at) {
    return execute(c,
                   "UPDATE tunnels SET status='closed', ended_at=?1 "
                   "WHERE status IN ('active', 'starting')",
                   {ended_at});
}

// --- terminal sessions ---

Status open_session(Connection& c, std::string_view id, std::string_view server_id,
                    std::string_view protocol) {
    std::string now = time::store_now();
    return ignore_count(execute(c,
                                "INSERT OR REPLACE INTO sessions "
                                "(id,server_id,protocol,started_at,status) "
                                "VALUES (?1,?2,?3,?4,'open')",
                                {id, server_id, protocol, now}));
}

Status close_session(Connection& c, std::string_view id, std::string_view ended_at) {
    std::string now = ended_at.empty() ? time::store_now() : std::string(ended_at);
    return ignore_count(execute(
        c, "UPDATE sessions SET ended_at=?2, status='closed' WHERE id=?1 AND ended_at IS NULL",
        {id, now}));
}

Result<std::vector<models::SessionRecord>> list_sessions(Connection& c,
                                                         std::optional<std::int64_t> limit) {
    auto q =
        KLV_TRY(c.prepare("SELECT id,server_id,protocol,started_at,ended_at,status "
                          "FROM sessions ORDER BY started_at DESC LIMIT ?1"));
    KLV_TRY(q.bind(1, clamp_limit(limit, kDefaultSessionLimit)));
    return collect<models::SessionRecord>(q, row_to_session, "session");
}

// --- runbook runs ---

Result<std::string> stored_step_results(const std::vector<models::StepResult>& results) {
    std::vector<models::StepResult> bounded = results;
    for (auto& step : bounded) {
        step.stdout_text = operations::bounded_output(step.stdout_text);
        step.stderr_text = operations::bounded_output(step.stderr_text);
    }
    try {
        return records::write(bounded);
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot encode the step results as JSON: {}", e.what()));
    }
}

Status insert_runbook_run(Connection& c, const models::RunbookRun& run) {
    auto output = KLV_TRY(stored_step_results(run.results));
    auto q =
        KLV_TRY(c.prepare("INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, "
                          "ended_at, status, output_json, trigger, schedule_id, alert_id) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    KLV_TRY(q.bind(1, run.id));
    KLV_TRY(q.bind(2, run.runbook_id));
    KLV_TRY(q.bind(3, run.server_id));
    KLV_TRY(q.bind(4, run.started_at));
    KLV_TRY(q.bind(5, run.ended_at));
    KLV_TRY(q.bind(6, run.status));
    KLV_TRY(q.bind(7, output));
    KLV_TRY(q.bind(8, run.trigger));
    KLV_TRY(q.bind(9, run.schedule_id));
    KLV_TRY(q.bind(10, run.alert_id));
    return q.run();
}

Status finish_runbook_run(Connection& c, std::string_view id, std::string_view status,
                          std::string_view ended_at,
                          const std::vector<models::StepResult>& results) {
    auto output = KLV_TRY(stored_step_results(results));
    return ignore_count(execute(
        c, "UPDATE runbook_runs SET status = ?2, ended_at = ?3, output_json = ?4 WHERE id = ?1",
        {id, status, ended_at, output}));
}

Result<std::vector<models::RunbookRun>> list_runbook_runs(Connection& c,
                                                          std::optional<std::int64_t> limit) {
    auto q =
        KLV_TRY(c.prepare("SELECT id,runbook_id,server_id,started_at,ended_at,status,"
                          "output_json,trigger,schedule_id,alert_id "
                          "FROM runbook_runs ORDER BY started_at DESC LIMIT ?1"));
    KLV_TRY(q.bind(1, clamp_limit(limit, kDefaultRunLimit)));
    return collect<models::RunbookRun>(q, row_to_run, "runbook run");
}

// --- runbooks ---

Result<models::Runbook> row_to_runbook(const sqlite::Row& row) {
    models::Runbook r;
    auto id = KLV_TRY(row.text("id"));
    auto name = KLV_TRY(row.text("name"));
    auto description = KLV_TRY(row.text("description"));
    auto content = KLV_TRY(row.text("content_yaml"));
    auto builtin = KLV_TRY(row.integer("builtin"));
    auto created_at = KLV_TRY(row.text("created_at"));
    auto updated_at = KLV_TRY(row.text("updated_at"));
    r.id = std::move(id);
    r.name = std::move(name);
    r.description = std::move(description);
    r.content_yaml = std::move(content);
    r.builtin = builtin != 0;
    r.created_at = std::move(created_at);
    r.updated_at = std::move(updated_at);
    return r;
}

Result<models::Runbook> get_runbook(Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare("SELECT * FROM runbooks WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    auto found = KLV_TRY(q.step());
    if (!found) return fail(fmt::format("runbook {} not found", id));
    return row_to_runbook(q.row());
}

Result<std::vector<models::Runbook>> list_runbooks(Connection& c) {
    auto q =
        KLV_TRY(c.prepare("SELECT * FROM runbooks ORDER BY builtin DESC, name COLLATE NOCASE"));
    return collect<models::Runbook>(q, row_to_runbook, "runbook");
}

Result<std::string> write_runbook_row(Connection& c, std::string_view name,
                                      std::string_view description, std::string_view content_yaml,
                                      const std::optional<std::string>& id) {
    std::string now = time::store_now();
    std::string row_id;
    if (id) {
        row_id = *id;
        auto changed =
            KLV_TRY(execute(c,
                            "UPDATE runbooks SET name=?2, description=?3, content_yaml=?4, "
                            "updated_at=?5 WHERE id=?1",
                            {row_id, name, description, content_yaml, now}));
        if (changed > 0) return row_id;
    } else {
        row_id = uuid_v4();
    }
    KLV_TRY(ignore_count(execute(c,
                                 "INSERT INTO runbooks (id, name, description, content_yaml, "
                                 "builtin, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)",
                                 {row_id, name, description, content_yaml, now})));
    return row_id;
}

// --- command snippets ---

Result<models::CommandSnippet> row_to_snippet(const sqlite::Row& row) {
    models::CommandSnippet s;
    auto id = KLV_TRY(row.text("id"));
    auto label = KLV_TRY(row.text("label"));
    auto command = KLV_TRY(row.text("command"));
    auto tags = KLV_TRY(row.text("tags_json"));
    auto created_at = KLV_TRY(row.text("created_at"));
    auto updated_at = KLV_TRY(row.text("updated_at"));
    s.id = std::move(id);
    s.label = std::move(label);
    s.command = std::move(command);
    auto list = records::read<std::vector<std::string>>(std::string_view(tags));
    if (list) s.tags = std::move(*list);
    s.created_at = std::move(created_at);
    s.updated_at = std::move(updated_at);
    return s;
}

Result<std::vector<models::CommandSnippet>> list_command_snippets(Connection& c) {
    auto q = KLV_TRY(c.prepare("SELECT * FROM command_snippets ORDER BY label COLLATE NOCASE"));
    return collect<models::CommandSnippet>(q, row_to_snippet, "command snippet");
}

Status delete_command_snippet(Connection& c, std::string_view id) {
    return ignore_count(execute(c, "DELETE FROM command_snippets WHERE id = ?1", {id}));
}

std::vector<std::string> normalize_snippet_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const auto& tag : tags) {
        std::string lowered = lower_case(models::text::trim(tag));
        if (!lowered.empty()) out.push_back(std::move(lowered));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Status validate_snippet_input(const models::CommandSnippetInput& in) {
    if (models::text::trim(in.label).empty()) return fail("snippet label is required");
    if (models::text::trim(in.command).empty()) return fail("snippet command is required");
    if (models::text::char_count(in.label) > kMaxSnippetLabel)
        return fail("snippet label must be 80 characters or less");
    if (models::text::char_count(in.command) > kMaxSnippetCommand)
        return fail("snippet command must be 4000 characters or less");
    if (normalize_snippet_tags(in.tags).size() > kMaxSnippetTags)
        return fail("snippet can target at most 16 tags");
    return {};
}

Result<models::CommandSnippet> save_command_snippet(Connection& c,
                                                    const models::CommandSnippetInput& in) {
    KLV_TRY(validate_snippet_input(in));
    std::string id = in.id && !models::text::trim(*in.id).empty() ? *in.id : uuid_v4();
    std::string label(models::text::trim(in.label));
    std::string command(models::text::trim(in.command));
    std::string tags;
    try {
        tags = records::write(normalize_snippet_tags(in.tags));
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot encode the snippet tags as JSON: {}", e.what()));
    }
    std::string now = time::store_now();
    auto changed =
        KLV_TRY(execute(c,
                        "UPDATE command_snippets SET label=?2, command=?3, tags_json=?4, "
                        "updated_at=?5 WHERE id=?1",
                        {id, label, command, tags, now}));
    if (changed == 0)
        KLV_TRY(ignore_count(execute(c,
                                     "INSERT INTO command_snippets (id, label, command, "
                                     "tags_json, created_at, updated_at) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                                     {id, label, command, tags, now})));
    auto q = KLV_TRY(c.prepare("SELECT * FROM command_snippets WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    auto found = KLV_TRY(q.step());
    if (!found) return fail(fmt::format("command snippet {} was not stored", id));
    return row_to_snippet(q.row());
}

}  // namespace klv::database

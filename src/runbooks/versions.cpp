#include "runbooks/versions.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/team_shared.hpp"
#include "runbooks/validation.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"

namespace klv::runbook_versions {

namespace {

Result<std::uint32_t> version_number(std::int64_t value, std::string_view column) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return fail(
            fmt::format("column `{}`: {} does not fit an unsigned 32-bit number", column, value));
    return static_cast<std::uint32_t>(value);
}

std::atomic<AuthorSource> g_author_source{nullptr};

std::string signed_in_author(database::Connection& c) {
    AuthorSource source = g_author_source.load();
    if (!source) return {};
    return source(c).value_or(std::string());
}

}  // namespace

void set_author_source(AuthorSource source) {
    g_author_source.store(source);
}

std::string plan_hash_of(std::string_view yaml) {
    auto preview = runbooks::preview_yaml(yaml, std::nullopt);
    if (!preview) return {};
    return runbook_schedules::plan_hash(*preview);
}

std::string plan_hash_of(std::string_view yaml, models::RunbookSpec spec) {
    // The checks preview_yaml makes before it reads the text.
    if (yaml.size() > runbooks::kMaxYamlBytes || redaction::contains_known_secret(yaml)) return {};
    auto preview = runbooks::preview_spec(std::move(spec), std::nullopt);
    if (!preview) return {};
    return runbook_schedules::plan_hash(*preview);
}

std::string_view wire_name(VersionSource source) {
    switch (source) {
        case VersionSource::save:
            return "save";
        case VersionSource::restore:
            return "restore";
        case VersionSource::sync:
            return "sync";
        case VersionSource::backup:
            return "backup";
        case VersionSource::builtin:
            return "builtin";
        case VersionSource::shared:
            return "shared";
    }
    return "save";
}

Result<RunbookVersion> row_to_version(const sqlite::Row& row) {
    RunbookVersion v;
    auto id = KLV_TRY(row.text("id"));
    auto runbook_id = KLV_TRY(row.text("runbook_id"));
    auto number = KLV_TRY(row.integer("number"));
    auto name = KLV_TRY(row.text("name"));
    auto description = KLV_TRY(row.text("description"));
    auto content = KLV_TRY(row.text("content_yaml"));
    auto author = KLV_TRY(row.text("author"));
    auto source = KLV_TRY(row.text("source"));
    auto restored = KLV_TRY(row.optional_integer("restored_from"));
    auto plan_hash = KLV_TRY(row.text("plan_hash"));
    auto created_at = KLV_TRY(row.text("created_at"));
    auto n = KLV_TRY(version_number(number, "number"));
    v.id = std::move(id);
    v.runbook_id = std::move(runbook_id);
    v.number = n;
    v.name = std::move(name);
    v.description = std::move(description);
    v.content_yaml = std::move(content);
    v.author = std::move(author);
    v.source = std::move(source);
    if (restored) {
        auto r = KLV_TRY(version_number(*restored, "restored_from"));
        v.restored_from = r;
    }
    v.plan_hash = std::move(plan_hash);
    v.created_at = std::move(created_at);
    return v;
}

Result<std::optional<RunbookVersion>> latest(database::Connection& c, std::string_view runbook_id) {
    auto q =
        KLV_TRY(c.prepare("SELECT * FROM runbook_versions WHERE runbook_id = ?1 "
                          "ORDER BY number DESC LIMIT 1"));
    KLV_TRY(q.bind(1, runbook_id));
    auto found = KLV_TRY(q.step());
    if (!found) return std::optional<RunbookVersion>();
    auto v = KLV_TRY(row_to_version(q.row()));
    return std::optional<RunbookVersion>(std::move(v));
}

Result<std::optional<RunbookVersion>> insert_if_changed(
    database::Connection& c, const models::Runbook& runbook, VersionSource source,
    std::optional<std::uint32_t> restored_from, std::string_view author,
    std::optional<std::uint32_t> lowest, std::string_view created_at,
    std::optional<std::string> plan_hash) {
    // The newest version's number, and whether it holds this text, compared where it is stored:
    // the newest text (as large as the runbook) is not copied out to be compared.
    auto newest = KLV_TRY(
        c.prepare("SELECT number, name = ?2 AND description = ?3 AND content_yaml = ?4 AS same "
                  "FROM runbook_versions WHERE runbook_id = ?1 ORDER BY number DESC LIMIT 1"));
    KLV_TRY(newest.bind(1, runbook.id));
    KLV_TRY(newest.bind(2, runbook.name));
    KLV_TRY(newest.bind(3, runbook.description));
    KLV_TRY(newest.bind(4, runbook.content_yaml));
    std::uint32_t number = 1;
    if (KLV_TRY(newest.step())) {
        if (KLV_TRY(newest.row().integer("same")) != 0) return std::optional<RunbookVersion>();
        const auto latest_number =
            KLV_TRY(version_number(KLV_TRY(newest.row().integer("number")), "number"));
        if (latest_number == std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("runbook {} has too many versions", runbook.id));
        number = latest_number + 1;
    }
    if (lowest && number < *lowest) number = *lowest;

    RunbookVersion v;
    v.id = uuid_v4();
    v.runbook_id = runbook.id;
    v.number = number;
    v.name = runbook.name;
    v.description = runbook.description;
    v.content_yaml = runbook.content_yaml;
    v.author = std::string(author);
    v.source = std::string(wire_name(source));
    if (source == VersionSource::restore) v.restored_from = restored_from;
    v.plan_hash = plan_hash ? std::move(*plan_hash) : plan_hash_of(runbook.content_yaml);
    v.created_at = created_at.empty() ? time::store_now() : std::string(created_at);

    auto q = KLV_TRY(
        c.prepare("INSERT INTO runbook_versions (id, runbook_id, number, name, description, "
                  "content_yaml, author, source, restored_from, plan_hash, created_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    KLV_TRY(q.bind(1, v.id));
    KLV_TRY(q.bind(2, v.runbook_id));
    KLV_TRY(q.bind(3, static_cast<std::int64_t>(v.number)));
    KLV_TRY(q.bind(4, v.name));
    KLV_TRY(q.bind(5, v.description));
    KLV_TRY(q.bind(6, v.content_yaml));
    KLV_TRY(q.bind(7, v.author));
    KLV_TRY(q.bind(8, v.source));
    if (v.restored_from)
        KLV_TRY(q.bind(9, static_cast<std::int64_t>(*v.restored_from)));
    else
        KLV_TRY(q.bind(9, std::nullopt));
    KLV_TRY(q.bind(10, v.plan_hash));
    KLV_TRY(q.bind(11, v.created_at));
    KLV_TRY(q.run());
    return std::optional<RunbookVersion>(std::move(v));
}

Result<std::optional<RunbookVersion>> record(database::Connection& c, std::string_view runbook_id,
                                             VersionSource source,
                                             std::optional<std::uint32_t> restored_from,
                                             std::optional<std::string> plan_hash) {
    auto runbook = KLV_TRY(database::get_runbook(c, runbook_id));
    std::string author = source == VersionSource::builtin ? std::string() : signed_in_author(c);
    return insert_if_changed(c, runbook, source, restored_from, author, std::nullopt, "",
                             std::move(plan_hash));
}

Result<std::optional<RunbookVersion>> get(database::Connection& c, std::string_view version_id) {
    auto q = KLV_TRY(c.prepare("SELECT * FROM runbook_versions WHERE id = ?1"));
    KLV_TRY(q.bind(1, version_id));
    auto found = KLV_TRY(q.step());
    if (!found) return std::optional<RunbookVersion>();
    auto v = KLV_TRY(row_to_version(q.row()));
    return std::optional<RunbookVersion>(std::move(v));
}

Result<RunbookVersion> ensure_current(database::Connection& c, std::string_view runbook_id) {
    std::optional<RunbookVersion> written;
    auto local = database::get_runbook(c, runbook_id);
    if (local) {
        auto source = local->builtin ? VersionSource::builtin : VersionSource::save;
        written = KLV_TRY(insert_if_changed(c, *local, source, std::nullopt, "", std::nullopt, ""));
    } else {
        auto shared = KLV_TRY(team_shared::shared_runbook(c, runbook_id));
        if (!shared) return fail(local.error().display());
        written = KLV_TRY(insert_if_changed(c, shared->runbook, VersionSource::shared, std::nullopt,
                                            shared->latest_version_author,
                                            shared->latest_version_number, ""));
    }
    if (written) return std::move(*written);
    auto newest = KLV_TRY(latest(c, runbook_id));
    if (!newest) return fail(fmt::format("runbook {} has no version", runbook_id));
    return std::move(*newest);
}

Result<RunbookVersion> for_schedule(database::Connection& c, std::string_view runbook_id,
                                    const std::optional<std::string>& version_id) {
    if (!version_id) return ensure_current(c, runbook_id);
    auto found = KLV_TRY(get(c, *version_id));
    if (!found || found->runbook_id != runbook_id) return fail(std::string(kNoSuchVersion));
    return std::move(*found);
}

Status delete_for(database::Connection& c, std::string_view runbook_id) {
    auto q = KLV_TRY(c.prepare("DELETE FROM runbook_versions WHERE runbook_id = ?1"));
    KLV_TRY(q.bind(1, runbook_id));
    return q.run();
}

Status migrate(database::Connection& c) {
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
    KLV_TRY(database::add_column_if_missing(c, "runbook_schedules", "runbook_version_id", "TEXT"));
    auto runbooks = KLV_TRY(database::list_runbooks(c));
    for (const auto& runbook : runbooks) {
        auto source = runbook.builtin ? VersionSource::builtin : VersionSource::save;
        KLV_TRY(insert_if_changed(c, runbook, source, std::nullopt, "", std::nullopt,
                                  runbook.updated_at));
    }
    return {};
}

}  // namespace klv::runbook_versions

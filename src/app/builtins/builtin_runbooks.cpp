#include "app/builtins/builtin_runbooks.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "runbooks/versions.hpp"

namespace klv::builtin_runbooks {

namespace {

constexpr std::array<Document, 15> kDocuments = {{
#include "app/builtins/documents.inc"
}};

Status bind_all(sqlite::Statement& statement, std::initializer_list<std::string_view> values) {
    int index = 1;
    for (std::string_view value : values) {
        if (auto bound = statement.bind(index++, value); !bound) return bound;
    }
    return {};
}

Result<std::int64_t> count_builtin(database::Connection& c, std::string_view name) {
    auto statement = c.prepare("SELECT COUNT(*) FROM runbooks WHERE name = ?1 AND builtin = 1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, name); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    return statement->column_int64(0);
}

Result<std::vector<std::string>> builtin_ids(database::Connection& c, std::string_view name) {
    auto statement = c.prepare("SELECT id FROM runbooks WHERE name = ?1 AND builtin = 1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, name); !bound) return std::unexpected(bound.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ids.push_back(statement->column_text(0));
    }
    return ids;
}

Status run_statement(database::Connection& c, std::string_view sql,
                     std::initializer_list<std::string_view> values) {
    auto statement = c.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_all(*statement, values); !bound) return bound;
    return statement->run();
}

const Document* shipped(std::string_view name) {
    for (const Document& document : kDocuments)
        if (document.name == name) return &document;
    return nullptr;
}

// The names whose built-in rows all hold the shipped texts and whose latest versions record
// exactly those texts: seeding them would change nothing, so one query replaces their five
// statements each. Empty when the query fails (every runbook then takes the full path).
std::set<std::string, std::less<>> unchanged(database::Connection& c) {
    auto statement = c.prepare(
        "SELECT r.name, r.description, r.content_yaml, v.name, v.description, v.content_yaml "
        "FROM runbooks r LEFT JOIN runbook_versions v ON v.runbook_id = r.id AND v.number = "
        "(SELECT MAX(number) FROM runbook_versions WHERE runbook_id = r.id) "
        "WHERE r.builtin = 1");
    if (!statement) return {};
    std::map<std::string, bool, std::less<>> same;
    for (;;) {
        auto row = statement->step();
        if (!row) return {};
        if (!*row) break;
        std::string name = statement->column_text(0);
        const Document* document = shipped(name);
        if (document == nullptr) continue;
        const bool row_same = statement->column_text(1) == document->list_description &&
                              statement->column_text(2) == document->content_yaml &&
                              !statement->is_null(3) && statement->column_text(3) == name &&
                              statement->column_text(4) == document->list_description &&
                              statement->column_text(5) == document->content_yaml;
        auto [it, inserted] = same.try_emplace(std::move(name), row_same);
        if (!inserted) it->second = it->second && row_same;
    }
    std::set<std::string, std::less<>> out;
    for (auto& [name, all_same] : same)
        if (all_same) out.insert(name);
    return out;
}

}  // namespace

std::span<const Document> documents() {
    return kDocuments;
}

Status seed_one(database::Connection& c, const Document& document) {
    auto count = count_builtin(c, document.name);
    if (!count) return std::unexpected(count.error());
    const std::string now = time::store_now();
    if (*count > 0) {
        // Only rows whose texts differ change, so an unchanged row keeps its updated_at.
        auto updated = run_statement(
            c,
            "UPDATE runbooks SET description=?2, content_yaml=?3, updated_at=?4\n"
            "             WHERE name=?1 AND builtin=1 AND (description<>?2 OR content_yaml<>?3)",
            {document.name, document.list_description, document.content_yaml, now});
        if (!updated) return updated;
    } else {
        const std::string id = uuid_v4();
        auto inserted = run_statement(
            c,
            "INSERT INTO runbooks "
            "(id,name,description,content_yaml,builtin,created_at,updated_at)\n"
            "             VALUES (?1,?2,?3,?4,1,?5,?5)",
            {id, document.name, document.list_description, document.content_yaml, now});
        if (!inserted) return inserted;
    }
    auto ids = builtin_ids(c, document.name);
    if (!ids) return std::unexpected(ids.error());
    for (const std::string& id : *ids) {
        // A version is added only when the content differs from the latest recorded one.
        auto version = runbook_versions::record(c, id, runbook_versions::VersionSource::builtin);
        if (!version) return std::unexpected(version.error());
    }
    return {};
}

void seed(database::Connection& c) {
    // All fifteen go into one transaction: a commit per statement made the first start wait for
    // some thirty syncs of the file. A runbook that fails is still only logged, and what was
    // written for it stays, as without a transaction; only a failed commit loses the seeding,
    // which the next start repeats. Inside a caller's transaction the seeding joins it.
    const bool own = !c.in_transaction();
    if (own) {
        if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) {
            startup_report::warn("could not seed the built-in runbooks: " +
                                 begun.error().display());
            return;
        }
    }
    const auto skip = unchanged(c);
    for (const Document& document : kDocuments) {
        if (skip.contains(document.name)) continue;
        if (auto seeded = seed_one(c, document); !seeded) {
            startup_report::warn(fmt::format("could not seed built-in runbook {}: {}",
                                             document.name, seeded.error().display()));
        }
    }
    if (!own) return;
    // SQLite may already have rolled back after a failure such as a full disk.
    if (!c.in_transaction()) {
        startup_report::warn(
            "could not seed the built-in runbooks: the transaction was rolled back");
        return;
    }
    if (auto committed = c.exec("COMMIT"); !committed) {
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
        startup_report::warn("could not seed the built-in runbooks: " +
                             committed.error().display());
    }
}

}  // namespace klv::builtin_runbooks

#include "store/rows/query.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace klv::database {

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "null";
    }
}

Error column_error(std::string_view column, std::string_view what) {
    return Error(fmt::format("column `{}`: {}", column, what));
}

}  // namespace

Result<int> Row::index(std::string_view column) const {
    const std::size_t n = names_->size();
    std::size_t i = next_ < n ? next_ : 0;
    for (std::size_t k = 0; k < n; ++k) {
        if ((*names_)[i] == column) {
            next_ = i + 1;
            return static_cast<int>(i);
        }
        if (++i == n) i = 0;
    }
    return std::unexpected(column_error(column, "not in the result"));
}

Result<std::optional<std::string_view>> Row::optional_view_at(int i,
                                                              std::string_view column) const {
    // One lookup of the column's value serves the type check and the text. The connection is
    // used by one thread at a time, which is what SQLite asks of this kind of value.
    sqlite3_value* value = sqlite3_column_value(stmt_, i);
    int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) return std::optional<std::string_view>();
    if (type != SQLITE_TEXT)
        return std::unexpected(
            column_error(column, fmt::format("expected text, found {}", type_name(type))));
    const auto* p = sqlite3_value_text(value);
    int n = sqlite3_value_bytes(value);
    if (p == nullptr) return std::optional<std::string_view>(std::string_view());
    return std::optional<std::string_view>(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}

Result<std::string_view> Row::view_at(int i, std::string_view column) const {
    auto v = optional_view_at(i, column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(column_error(column, "expected text, found null"));
    return **v;
}

Result<std::optional<std::string>> Row::optional_text_at(int i, std::string_view column) const {
    auto v = optional_view_at(i, column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<std::string>();
    return std::optional<std::string>(std::in_place, **v);
}

Result<std::string> Row::text_at(int i, std::string_view column) const {
    auto v = view_at(i, column);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
}

Result<std::optional<std::int64_t>> Row::optional_integer_at(int i, std::string_view column) const {
    sqlite3_value* value = sqlite3_column_value(stmt_, i);
    int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER)
        return std::unexpected(
            column_error(column, fmt::format("expected an integer, found {}", type_name(type))));
    return std::optional<std::int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<std::uint16_t>> Row::optional_port_at(int i, std::string_view column) const {
    auto v = optional_integer_at(i, column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<std::uint16_t>();
    if (**v < 0 || **v > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(
            column_error(column, fmt::format("{} is outside the port range 0 to 65535", **v)));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**v));
}

Result<std::uint16_t> Row::port_at(int i, std::string_view column) const {
    auto v = optional_port_at(i, column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(column_error(column, "expected an integer, found null"));
    return **v;
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
    auto i = index(column);
    if (!i) return std::unexpected(i.error());
    return optional_text_at(*i, column);
}

Result<std::string> Row::text(std::string_view column) const {
    auto i = index(column);
    if (!i) return std::unexpected(i.error());
    return text_at(*i, column);
}

Result<std::optional<std::int64_t>> Row::optional_integer(std::string_view column) const {
    auto i = index(column);
    if (!i) return std::unexpected(i.error());
    return optional_integer_at(*i, column);
}

Result<std::int64_t> Row::integer(std::string_view column) const {
    auto v = optional_integer(column);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(column_error(column, "expected an integer, found null"));
    return **v;
}

Result<std::optional<std::uint16_t>> Row::optional_port(std::string_view column) const {
    auto i = index(column);
    if (!i) return std::unexpected(i.error());
    return optional_port_at(*i, column);
}

Result<std::uint16_t> Row::port(std::string_view column) const {
    auto i = index(column);
    if (!i) return std::unexpected(i.error());
    return port_at(*i, column);
}

Query::Query(sqlite3* db, sqlite::Statement statement)
    : db_(db), statement_(std::move(statement)), stmt_(statement_.handle()) {}

Query::Query(Query&& other) noexcept
    : db_(other.db_),
      statement_(std::move(other.statement_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Query::~Query() = default;

Result<Query> Query::prepare(Connection& connection, std::string_view sql) {
    sqlite3* db = connection.handle();
    if (db == nullptr) return fail("the database connection is closed");
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (statement->handle() == nullptr) return fail("empty SQL statement");
    return Query(db, std::move(*statement));
}

Status Query::check(int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(sqlite::error_from(db_, rc));
}

Status Query::bind(int index, std::string_view text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT));
}

Status Query::bind(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

Status Query::bind(int index, std::nullopt_t) {
    return check(sqlite3_bind_null(stmt_, index));
}

Status Query::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind(index, std::nullopt);
    return bind(index, std::string_view(*text));
}

Status Query::bind(int index, std::optional<std::uint16_t> value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, static_cast<std::int64_t>(*value));
}

Result<bool> Query::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite::error_from(db_, rc));
}

Result<std::int64_t> Query::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

}  // namespace klv::database

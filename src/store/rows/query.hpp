#pragma once
// A prepared statement whose result rows are read by column name with checked types. Row
// decoders take a Row so that a wrong type or an out-of-range number fails with the column's
// name, rather than being converted silently the way SQLite's own accessors do.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

namespace klv::database {

using Connection = sqlite::Connection;

class Row {
  public:
    explicit Row(sqlite3_stmt* stmt, const std::vector<std::string>* names)
        : stmt_(stmt), names_(names) {}

    Result<std::string> text(std::string_view column) const;
    Result<std::optional<std::string>> optional_text(std::string_view column) const;
    Result<std::int64_t> integer(std::string_view column) const;
    Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
    // An integer from 0 to 65535.
    Result<std::uint16_t> port(std::string_view column) const;
    Result<std::optional<std::uint16_t>> optional_port(std::string_view column) const;

    // Decoders of many rows of one statement look each column up once and then read it by its
    // position; `column` is the name that errors give. The checks are those of the readers above.
    Result<int> index(std::string_view column) const;
    Result<std::string> text_at(int index, std::string_view column) const;
    Result<std::optional<std::string>> optional_text_at(int index, std::string_view column) const;
    // The text without a copy, valid until the statement steps again.
    Result<std::optional<std::string_view>> optional_view_at(int index,
                                                             std::string_view column) const;
    Result<std::string_view> view_at(int index, std::string_view column) const;
    Result<std::optional<std::int64_t>> optional_integer_at(int index,
                                                            std::string_view column) const;
    Result<std::uint16_t> port_at(int index, std::string_view column) const;
    Result<std::optional<std::uint16_t>> optional_port_at(int index, std::string_view column) const;

  private:
    sqlite3_stmt* stmt_;
    const std::vector<std::string>* names_;
    // Decoders read columns mostly in table order, so the search starts after the last match.
    mutable std::size_t next_ = 0;
};

class Query {
  public:
    static Result<Query> prepare(Connection& connection, std::string_view sql);

    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    // Parameters are numbered from 1, as ?1, ?2, ... in the SQL text.
    Status bind(int index, std::string_view text);
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::nullopt_t);
    Status bind(int index, const std::optional<std::string>& text);
    Status bind(int index, std::optional<std::uint16_t> value);

    // True when a row is available through row(), false when the statement is done.
    Result<bool> step();
    // Runs to completion; the number of rows the statement changed.
    Result<std::int64_t> run();
    Row row() const { return Row(stmt_, &statement_.column_names()); }

  private:
    Query(sqlite3* db, sqlite::Statement statement);
    Status check(int rc);
    sqlite3* db_;
    // From the connection's cache; it goes back there, reset, when the query is destroyed.
    sqlite::Statement statement_;
    sqlite3_stmt* stmt_;
};

}  // namespace klv::database

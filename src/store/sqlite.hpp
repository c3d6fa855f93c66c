#pragma once
// A thin RAII layer over the SQLite C API. Failures become klv::Error values whose innermost link
// carries the domain "sqlite" and the extended result code, so callers can look for a particular
// cause (a damaged file, a constraint) anywhere in a chain. Values always travel as bound
// parameters; only fixed text of the program is ever placed into SQL.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::sqlite {

// The error of the connection's last failed call, with the given code.
Error error_from(sqlite3* db, int code);

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as ?1, ?2, ... in the SQL text.
    Status bind(int index, std::string_view text);
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, double value);
    Status bind(int index, std::nullopt_t);
    Status bind(int index, const std::optional<std::string>& text);
    Status bind_blob(int index, const std::vector<std::uint8_t>& bytes);

    // Advances to the next row: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Runs to completion, ignoring any rows.
    Status run();
    Status reset();

    int column_count() const;
    bool is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    // Views into the current row without a copy; valid until the next step(), reset() or a
    // conversion of the same column.
    std::string_view column_view(int column) const;
    std::span<const std::uint8_t> column_blob_view(int column) const;
    sqlite3_stmt* handle() const { return stmt_; }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
  public:
    // Opens (creating when missing) a read-write connection with URI names allowed and without
    // SQLite's own per-connection mutex: the owner serialises all use.
    static Result<Connection> open(const std::filesystem::path& path);
    // Opens an existing file for reading only (`query_only`: any statement that would change it
    // fails), beside the connection that writes it. In WAL mode such a connection reads the last
    // commit while the writer is inside a transaction, and never waits for it.
    static Result<Connection> open_reader(const std::filesystem::path& path);

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    void close();

    Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements of fixed program text without parameters.
    Status exec(const std::string& sql);
    // The first column of the first row of a statement, as an integer.
    Result<std::int64_t> query_int64(std::string_view sql);
    bool in_transaction() const;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A deferred transaction that rolls back when it is destroyed without commit().
class Transaction {
  public:
    static Result<Transaction> begin(Connection& connection);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : connection_(other.connection_), open_(other.open_) {
        other.open_ = false;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    Status commit();
    void rollback();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection), open_(true) {}
    Connection* connection_;
    bool open_;
};

}  // namespace klv::sqlite

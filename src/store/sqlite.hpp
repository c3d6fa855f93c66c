#pragma once
// A thin RAII layer over the SQLite C API. Failures become klv::Error values whose innermost link
// carries the domain "sqlite" and the extended result code, so callers can look for a particular
// cause (a damaged file, a constraint) anywhere in a chain. Values always travel as bound
// parameters; only fixed text of the program is ever placed into SQL.
//
// Each connection keeps the statements it prepared in a bounded cache keyed by their text, so a
// statement run again skips SQLite's parse and plan. A Statement handed out by `prepare` belongs
// to its user until it is destroyed; it then goes back to the cache reset, with its bindings
// cleared. Two users of one text at once get two statements. A change of the schema through the
// connection, and its close, empty the cache.
//
// A statement's current row is read in one of two ways: by position through the column_*
// readers, which convert as SQLite does, or through row(), whose readers find a column by name
// and check its storage class, so that a wrong type or an out-of-range number fails with the
// column's name instead of being converted silently.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::sqlite {

// The error of the connection's last failed call, with the given code.
Error error_from(sqlite3* db, int code);

class StatementCache;

// The current row of a statement, read by column name with checked types; valid until the
// statement steps again, is reset or is destroyed.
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

// A prepared statement as the cache keeps it: its text, the handle and, once asked for, the names
// of its result columns, which stay with it between uses.
struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> names;
    bool named = false;
    // SQLite prepares a statement again by itself when the schema moved under it; the names are
    // read again when this count moves.
    int reprepared = 0;
    ~CachedStatement();
    CachedStatement() = default;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
};

class Statement {
  public:
    Statement() = default;
    // A statement of its own, finalised when destroyed rather than kept.
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    Statement(sqlite3* db, std::unique_ptr<CachedStatement> slot,
              std::shared_ptr<StatementCache> home);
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
    Status bind(int index, std::optional<std::uint16_t> value);
    Status bind_blob(int index, const std::vector<std::uint8_t>& bytes);

    // Advances to the next row: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Runs to completion, ignoring any rows.
    Status run();
    // The rows changed by the connection's last completed INSERT, UPDATE or DELETE: after run(),
    // this statement's.
    std::int64_t changes() const;
    Status reset();

    int column_count() const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int column) const;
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
    // The names of the result columns, read once per prepared statement and again after SQLite
    // prepared it anew; valid while this Statement holds it.
    const std::vector<std::string>& column_names() const;
    // The current row, read by column name with checked types.
    Row row() const { return Row(stmt_, &column_names()); }

  private:
    void release();
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::unique_ptr<CachedStatement> slot_;
    std::shared_ptr<StatementCache> home_;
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

    // A statement of the text from the connection's cache, or newly prepared when none of that
    // text is idle. The text must hold exactly one statement.
    Result<Statement> prepare(std::string_view sql);

    // The most statements kept idle; the least recently used one beyond it is finalised.
    static constexpr std::size_t kDefaultCacheCapacity = 256;
    void set_statement_cache_capacity(std::size_t capacity);
    struct CacheCounts {
        std::size_t idle = 0;        // statements kept, waiting for their next use
        std::uint64_t prepared = 0;  // statements SQLite prepared for this connection's cache
    };
    CacheCounts statement_cache_counts() const;
    // Runs one or more statements of fixed program text without parameters.
    Status exec(const std::string& sql);
    // The first column of the first row of a statement, as an integer.
    Result<std::int64_t> query_int64(std::string_view sql);
    bool in_transaction() const;

  private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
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

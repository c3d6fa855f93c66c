#include "store/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

namespace klv::sqlite {

Error error_from(sqlite3* db, int code) {
    // The connection's message describes its last failure; without a connection (or when the
    // message belongs to another call) the generic text of the code is the best there is.
    std::string message = db != nullptr && sqlite3_extended_errcode(db) == code
                              ? sqlite3_errmsg(db)
                              : sqlite3_errstr(code);
    return Error(std::move(message), "sqlite", code);
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

namespace {
Status check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return std::unexpected(error_from(db, rc));
    return {};
}
}  // namespace

Status Statement::bind(int index, std::string_view text) {
    return check_bind(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
    return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
    return check_bind(db_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::nullopt_t) {
    return check_bind(db_, sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind(index, std::nullopt);
    return bind(index, std::string_view(*text));
}

Status Statement::bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
    return check_bind(
        db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_from(db_, rc));
}

Status Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
    }
}

Status Statement::reset() {
    sqlite3_reset(stmt_);
    return check_bind(db_, sqlite3_clear_bindings(stmt_));
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::string_view Statement::column_view(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    if (p == nullptr) return {};
    const int n = sqlite3_column_bytes(stmt_, column);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> Statement::column_blob_view(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    if (p == nullptr) return {};
    const int n = sqlite3_column_bytes(stmt_, column);
    return {p, static_cast<std::size_t>(n)};
}

namespace {

// SQLite keeps process-wide memory statistics, taking a global mutex on every allocation of every
// connection. Nothing here reads them, and the schema upgrade of a new file spends about a
// seventh of its time on them. The setting only takes before the library's first use; when
// something else in the process started SQLite earlier, the call is refused and changes nothing.
void configure_library_once() {
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
    configure_library_once();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_from(db, rc);
        sqlite3_close(db);  // a handle is returned even on failure, and must be released
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return Connection(db);
}

Result<Connection> Connection::open_reader(const std::filesystem::path& path) {
    configure_library_once();
    sqlite3* db = nullptr;
    // Read-write at the file level so that it shares the write-ahead log's index as any other
    // connection does; query_only keeps it from changing anything.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_from(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    Connection connection(db);
    if (auto st = connection.exec("PRAGMA query_only = ON"); !st)
        return std::unexpected(st.error());
    return connection;
}

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Connection::close() {
    if (db_ != nullptr) {
        // Every statement is owned by a Statement object; close_v2 defers the close until the
        // last of them is finalised instead of failing.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    return Statement(db_, stmt);
}

Status Connection::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(Error(std::move(text), "sqlite", sqlite3_extended_errcode(db_)));
    }
    return {};
}

Result<std::int64_t> Connection::query_int64(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(Error(fmt::format("no row from {}", sql)));
    return stmt->column_int64(0);
}

bool Connection::in_transaction() const {
    return db_ != nullptr && !sqlite3_get_autocommit(db_);
}

Result<Transaction> Transaction::begin(Connection& connection) {
    if (auto st = connection.exec("BEGIN DEFERRED"); !st) return std::unexpected(st.error());
    return Transaction(connection);
}

Transaction::~Transaction() {
    rollback();
}

Status Transaction::commit() {
    if (!open_) return fail("the transaction is no longer open");
    if (auto st = connection_->exec("COMMIT"); !st) return st;
    open_ = false;
    return {};
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    // A failed statement may already have ended the transaction; only roll back an open one.
    if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

}  // namespace klv::sqlite

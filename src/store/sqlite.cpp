#include "store/sqlite.hpp"

#include <fmt/format.h>

#include <limits>
#include <list>
#include <unordered_map>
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

// The idle statements of one connection, most recently returned first. Used under the owner's
// serialisation of the connection, like the connection itself.
class StatementCache {
  public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The idle statement of this text, taken out of the cache; none when there is none.
    std::unique_ptr<CachedStatement> take(std::string_view sql) {
        settle();
        auto it = by_text_.find(sql);
        if (it == by_text_.end()) return nullptr;
        auto slot = std::move(*it->second);
        lru_.erase(it->second);
        by_text_.erase(it);
        return slot;
    }

    void give_back(std::unique_ptr<CachedStatement> slot) {
        sqlite3_reset(slot->stmt);
        sqlite3_clear_bindings(slot->stmt);
        // A statement prepared before the schema moved, or one of a text already idle (its
        // twin was in use at once), is not kept.
        if (settle() || closed_ || capacity_ == 0 || by_text_.contains(slot->sql)) return;
        lru_.push_front(std::move(slot));
        by_text_.emplace(std::string_view(lru_.front()->sql), lru_.begin());
        trim();
    }

    void note_prepared() { ++prepared_; }
    void note_schema_change() { schema_moved_ = true; }
    void set_capacity(std::size_t capacity) {
        capacity_ = capacity;
        trim();
    }
    std::size_t idle() const { return lru_.size(); }
    std::uint64_t prepared() const { return prepared_; }

    void close() {
        closed_ = true;
        clear();
    }

  private:
    // Drops every idle statement once the schema moved; true when it did.
    bool settle() {
        if (!schema_moved_) return false;
        schema_moved_ = false;
        clear();
        return true;
    }
    void clear() {
        by_text_.clear();
        lru_.clear();
    }
    void trim() {
        while (lru_.size() > capacity_) {
            by_text_.erase(std::string_view(lru_.back()->sql));
            lru_.pop_back();
        }
    }

    std::list<std::unique_ptr<CachedStatement>> lru_;
    // Keys view the text held by each idle statement, which does not move while it is idle.
    std::unordered_map<std::string_view, std::list<std::unique_ptr<CachedStatement>>::iterator>
        by_text_;
    std::size_t capacity_ = Connection::kDefaultCacheCapacity;
    std::uint64_t prepared_ = 0;
    bool schema_moved_ = false;
    bool closed_ = false;
};

CachedStatement::~CachedStatement() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt)
    : db_(db), stmt_(stmt), slot_(std::make_unique<CachedStatement>()) {
    slot_->stmt = stmt;
}

Statement::Statement(sqlite3* db, std::unique_ptr<CachedStatement> slot,
                     std::shared_ptr<StatementCache> home)
    : db_(db), stmt_(slot->stmt), slot_(std::move(slot)), home_(std::move(home)) {}

void Statement::release() {
    if (slot_ && home_) home_->give_back(std::move(slot_));
    slot_.reset();
    home_.reset();
    stmt_ = nullptr;
}

Statement::~Statement() {
    release();
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::move(other.slot_)),
      home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        slot_ = std::move(other.slot_);
        home_ = std::move(other.home_);
    }
    return *this;
}

const std::vector<std::string>& Statement::column_names() const {
    static const std::vector<std::string> none;
    if (!slot_ || stmt_ == nullptr) return none;
    CachedStatement& s = *slot_;
    const int reprepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (!s.named || s.reprepared != reprepared) {
        const int n = sqlite3_column_count(stmt_);
        s.names.clear();
        s.names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            s.names.emplace_back(name != nullptr ? name : "");
        }
        s.named = true;
        s.reprepared = reprepared;
    }
    return s.names;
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

Status Statement::bind(int index, std::optional<std::uint16_t> value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, static_cast<std::int64_t>(*value));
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

std::int64_t Statement::changes() const {
    return db_ != nullptr ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0;
}

Status Statement::reset() {
    sqlite3_reset(stmt_);
    return check_bind(db_, sqlite3_clear_bindings(stmt_));
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

int Statement::column_type(int column) const {
    return sqlite3_column_type(stmt_, column);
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

namespace {

// Told of every action a statement being prepared will take; the ones that change the schema
// mark the connection's cached statements stale. It never refuses anything.
int watch_schema(void* cache, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_ALTER_TABLE:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            static_cast<StatementCache*>(cache)->note_schema_change();
            break;
        default:
            break;
    }
    return SQLITE_OK;
}

}  // namespace

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {
    sqlite3_set_authorizer(db_, watch_schema, cache_.get());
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

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

void Connection::close() {
    if (db_ != nullptr) {
        // Idle statements go now; a statement still in use is finalised when its user lets it
        // go, and close_v2 defers the close until then instead of failing.
        sqlite3_set_authorizer(db_, nullptr, nullptr);
        if (cache_) cache_->close();
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    cache_.reset();
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) return fail("the database connection is closed");
    if (auto slot = cache_->take(sql)) return Statement(db_, std::move(slot), cache_);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    if (stmt == nullptr) return Statement(db_, nullptr);  // text without a statement
    cache_->note_prepared();
    auto slot = std::make_unique<CachedStatement>();
    slot->sql.assign(sql);
    slot->stmt = stmt;
    return Statement(db_, std::move(slot), cache_);
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
    if (cache_) cache_->set_capacity(capacity);
}

Connection::CacheCounts Connection::statement_cache_counts() const {
    if (!cache_) return {};
    return {cache_->idle(), cache_->prepared()};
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

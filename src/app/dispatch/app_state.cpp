#include "app/dispatch/app_state.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <thread>

#include "app/startup_report/startup_report.hpp"
#include "store/redaction/redaction.hpp"

namespace klv {

struct SharedDatabase::Reader {
    database::Connection connection;
    bool busy = false;
};

SharedDatabase::SharedDatabase(database::Connection connection)
    : connection_(std::move(connection)) {
    if (connection_.is_open())
        if (const char* file = sqlite3_db_filename(connection_.handle(), "main")) path_ = file;
    if (!path_.empty()) checkpoints_.emplace(connection_);
}

SharedDatabase::~SharedDatabase() = default;

SharedDatabase::Lock::Lock(SharedDatabase& owner)
    : owner_(&owner), lock_(owner.mutex_), connection_(&owner.connection_) {
    owner.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

SharedDatabase::Lock::Lock(Lock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      connection_(other.connection_) {}

SharedDatabase::Lock::~Lock() {
    // Before the mutex is released (the members go after this body).
    if (owner_ != nullptr) owner_->holder_.store(std::thread::id(), std::memory_order_relaxed);
}

SharedDatabase::Lock SharedDatabase::lock() {
    redaction::wait_for_preload();
    return Lock(*this);
}

bool SharedDatabase::held_by_this_thread() const {
    // Only this thread stores its own id, so a relaxed read tells it whether it holds the lock.
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

SharedDatabase::ReadLock::ReadLock(ReadLock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      reader_(std::exchange(other.reader_, nullptr)),
      writer_(std::move(other.writer_)),
      connection_(other.connection_) {
    other.writer_.reset();
}

SharedDatabase::ReadLock::~ReadLock() {
    if (reader_ == nullptr) return;
    // The read transaction ends here; a failed statement may have ended it already. A reader
    // that cannot end it would keep its old snapshot: it is closed instead of given back.
    if (reader_->connection.in_transaction()) (void)reader_->connection.exec("ROLLBACK");
    owner_->give_back(reader_, reader_->connection.in_transaction());
}

SharedDatabase::Reader* SharedDatabase::take_reader() {
    std::unique_lock guard(readers_mutex_);
    for (;;) {
        for (auto& reader : readers_)
            if (!reader->busy) {
                reader->busy = true;
                return reader.get();
            }
        if (readers_failed_ || path_.empty()) return nullptr;
        if (readers_.size() < kReaders) break;
        reader_returned_.wait(guard);
    }
    // Opened under the pool's mutex: a few milliseconds, once per reader in the process's life.
    auto opened = database::Connection::open_reader(path_);
    if (!opened) {
        readers_failed_ = true;
        startup_report::warn(
            fmt::format("could not open a reading connection to the database, reads wait for the "
                        "writer: {}",
                        opened.error().display()));
        return nullptr;
    }
    auto reader = std::make_unique<Reader>(Reader{std::move(*opened), true});
    readers_.push_back(std::move(reader));
    return readers_.back().get();
}

void SharedDatabase::give_back(Reader* reader, bool broken) {
    {
        std::lock_guard guard(readers_mutex_);
        reader->busy = false;
        if (broken) std::erase_if(readers_, [reader](const auto& r) { return r.get() == reader; });
    }
    reader_returned_.notify_one();
}

SharedDatabase::ReadLock SharedDatabase::read() {
    redaction::wait_for_preload();
    ReadLock out;
    out.owner_ = this;
    // Under the writer's own lock, reads go through it: they see its open transaction, and the
    // writer never waits for a reader.
    if (held_by_this_thread()) {
        out.connection_ = &connection_;
        return out;
    }
    if (Reader* reader = take_reader()) {
        // One snapshot for every statement of the hold: a commit in between is seen by none.
        if (auto st = reader->connection.exec("BEGIN"); st) {
            out.reader_ = reader;
            out.connection_ = &reader->connection;
            return out;
        }
        give_back(reader, true);
    }
    out.writer_.emplace(Lock(*this));
    out.connection_ = &connection_;
    return out;
}

std::expected<void, DomainError> require_unlocked(AppState& state) {
    if (state.app_lock.is_locked()) return std::unexpected(DomainError::app_locked(""));
    return {};
}

}  // namespace klv

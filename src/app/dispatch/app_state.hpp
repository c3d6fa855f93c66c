#pragma once
// AppState: the state every backend command shares. It is built once by the start-up sequence,
// after the database is open and the stored app-lock flag is read, registered in the managed-state
// registry and kept until the process ends. Its members guard themselves.
//
// Lock order: the database's locks (the writer's and the readers') are never held together with
// the app lock's mutexes; between the writer and the readers, see SharedDatabase.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/app_lock/app_lock.hpp"
#include "store/checkpoints.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv {

// The process's database: the one connection that writes, behind its mutex, and a few connections
// that only read (`read()`). The writer's log is checkpointed on a thread of its own
// (`sqlite::BackgroundCheckpoints`), so that no commit waits for a checkpoint's disk writes; it
// stops before the connections close, so that the writer's close leaves one whole file.
//
// A caller holds the writer's lock for the whole of one database operation, and across a
// transaction that spans several; the store's row operations take the connection, so the caller
// decides how long that is. A command that only reads takes `read()` instead: the file is in WAL
// mode, so a reading connection sees the last commit, in one snapshot for as long as it is held,
// and never waits for the writer's lock or its transaction, however long a background pass holds
// them. It never sees a part of a transaction, and it cannot write (its statements fail).
//
// Lock order: a thread that holds the writer's lock and asks for `read()` reads through the writer
// (it sees its own transaction) without taking anything more; a thread that holds a reading
// connection may take the writer's lock. So a holder of the writer's lock never waits for a
// reader, and no two holders wait for each other in a circle. The audit writer's thread, which
// takes the mutex itself, never reads.
class SharedDatabase {
  public:
    explicit SharedDatabase(database::Connection connection);
    ~SharedDatabase();
    SharedDatabase(const SharedDatabase&) = delete;
    SharedDatabase& operator=(const SharedDatabase&) = delete;

    class Lock {
      public:
        Lock(Lock&& other) noexcept;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock();
        database::Connection& operator*() const { return *connection_; }
        database::Connection* operator->() const { return connection_; }

      private:
        friend class SharedDatabase;
        explicit Lock(SharedDatabase& owner);
        SharedDatabase* owner_;
        std::unique_lock<std::mutex> lock_;
        database::Connection* connection_;
    };

    struct Reader;

    // One reading connection, held by one thread, inside one read transaction; or the writer,
    // for a thread that already holds it or when no reading connection can be opened (a
    // database without a file).
    class ReadLock {
      public:
        ReadLock(ReadLock&& other) noexcept;
        ReadLock& operator=(ReadLock&&) = delete;
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;
        ~ReadLock();
        database::Connection& operator*() const { return *connection_; }
        database::Connection* operator->() const { return connection_; }
        // Whether this reads through a connection of its own (false: through the writer).
        bool separate() const { return reader_ != nullptr; }

      private:
        friend class SharedDatabase;
        ReadLock() = default;
        SharedDatabase* owner_ = nullptr;
        Reader* reader_ = nullptr;
        std::optional<Lock> writer_;
        database::Connection* connection_ = nullptr;
    };

    // Waits for the start-up secret preload first (without holding anything), so that nobody
    // holds the database while the redactor waits for the preload, then takes the lock.
    Lock lock();

    // A reading connection, after the same wait for the preload. Up to kReaders are open at
    // once, opened as they are first needed; a caller beyond them waits for one to be given back.
    ReadLock read();
    static constexpr std::size_t kReaders = 4;

    // The mutex and the connection it guards, for a component that takes the lock itself and
    // has waited for the preload on its own (the audit writer's thread).
    std::mutex& mutex() { return mutex_; }
    database::Connection& unguarded_connection() { return connection_; }

  private:
    Reader* take_reader();
    void give_back(Reader* reader, bool broken);
    bool held_by_this_thread() const;

    std::mutex mutex_;
    // The thread that holds `mutex_` through a Lock, if any.
    std::atomic<std::thread::id> holder_{};
    database::Connection connection_;
    // The file the readers open; empty when the database has none (in memory).
    std::string path_;

    std::mutex readers_mutex_;
    std::condition_variable reader_returned_;
    // Declared after the writer, so that they close before it.
    std::vector<std::unique_ptr<Reader>> readers_;
    bool readers_failed_ = false;
    // The writer's checkpoints, on a connection of their own; declared last, so that they stop
    // and their connection closes first, and the writer's close is the file's last.
    std::optional<sqlite::BackgroundCheckpoints> checkpoints_;
};

class AppState {
  public:
    // Named in the error of a command whose state is not registered yet.
    static constexpr std::string_view kStateName = "AppState";

    // `app_lock_flag` is the stored app-lock flag (unreadable counts as not set). The lock starts
    // engaged and required, so that commands are refused until it is unlocked or found
    // unnecessary: settled at once when the flag is set, otherwise when the start-up
    // verification has checked the keyring. `settle_wait` replaces the 5 s wait (tests).
    AppState(database::Connection connection, bool app_lock_flag,
             std::optional<app_lock::Duration> settle_wait = std::nullopt)
        : db(std::move(connection)), app_lock(app_lock_flag, settle_wait) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    SharedDatabase db;

    // AppState keeps the database and the lock only. A subsystem's manager (terminals, tunnels,
    // transfers, health, ...) is a state of its own, declared in its subsystem's folder and
    // registered beside AppState (`StateRegistry::manage`); its commands receive it as a `T&`
    // parameter, so this file does not grow with every subsystem.

    app_lock::AppLock app_lock;
};

// The second lock check that a handler which must not run while the workspace is locked makes
// when its task runs: app.locked without a command context while locked.
std::expected<void, DomainError> require_unlocked(AppState& state);

}  // namespace klv

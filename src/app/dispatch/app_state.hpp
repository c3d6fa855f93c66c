#pragma once
// AppState: the state every backend command shares. It is built once by the start-up sequence,
// after the database is open and the stored app-lock flag is read, registered in the managed-state
// registry and kept until the process ends. Its members guard themselves.
//
// Lock order: the database lock is never held together with the app lock's mutexes.

#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "store/app_lock/app_lock.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv {

// The process's one database connection behind its mutex. A caller holds the lock for the whole
// of one database operation, and across a transaction that spans several; the store's row
// operations take the connection, so the caller decides how long that is.
class SharedDatabase {
  public:
    explicit SharedDatabase(database::Connection connection) : connection_(std::move(connection)) {}
    SharedDatabase(const SharedDatabase&) = delete;
    SharedDatabase& operator=(const SharedDatabase&) = delete;

    class Lock {
      public:
        database::Connection& operator*() const { return *connection_; }
        database::Connection* operator->() const { return connection_; }

      private:
        friend class SharedDatabase;
        Lock(std::mutex& mutex, database::Connection& connection)
            : lock_(mutex), connection_(&connection) {}
        std::unique_lock<std::mutex> lock_;
        database::Connection* connection_;
    };

    // Waits for the start-up secret preload first (without holding anything), so that nobody
    // holds the database while the redactor waits for the preload, then takes the lock.
    Lock lock();

    // The mutex and the connection it guards, for a component that takes the lock itself and
    // has waited for the preload on its own (the audit writer's thread).
    std::mutex& mutex() { return mutex_; }
    database::Connection& unguarded_connection() { return connection_; }

  private:
    std::mutex mutex_;
    database::Connection connection_;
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

#include "store/checkpoints.hpp"

#include <fmt/format.h>

#include <cstring>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"

namespace klv::sqlite {

namespace {

// The thread's own connection to the file, read once so that it has found the log: a connection
// that never read does not know the file is in WAL mode, and its checkpoint does nothing.
Result<sqlite3*> open_for_checkpoints(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_from(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    const int read = sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr);
    if (read != SQLITE_OK) {
        Error e = error_from(db, sqlite3_extended_errcode(db));
        sqlite3_close(db);
        return std::unexpected(std::move(e));
    }
    return db;
}

}  // namespace

BackgroundCheckpoints::BackgroundCheckpoints(Connection& writer) : writer_(writer.handle()) {
    if (writer_ == nullptr) return;
    const char* file = sqlite3_db_filename(writer_, "main");
    if (file == nullptr || *file == '\0') return;
    path_ = file;
    // Replaces SQLite's automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_hook(writer_, &BackgroundCheckpoints::committed, this);
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
    // The writer's commits no longer come here, whoever closes it later.
    if (!path_.empty()) sqlite3_wal_autocheckpoint(writer_, kWakeAt);
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

BackgroundCheckpoints::Counts BackgroundCheckpoints::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

int BackgroundCheckpoints::committed(void* self, sqlite3* db, const char* schema, int pages) {
    static_cast<BackgroundCheckpoints*>(self)->after_commit(db, schema, pages);
    // The commit has happened whatever the checkpoint did; an error here would fail the COMMIT
    // statement all the same.
    return SQLITE_OK;
}

void BackgroundCheckpoints::after_commit(sqlite3* db, const char* schema, int pages) {
    if (pages < kWakeAt) return;
    // The thread's connection checkpoints the main file only (an attached file in WAL mode is
    // the writer's own).
    const bool main = std::strcmp(schema, "main") == 0;
    if (main && pages < kWriterTakesOverAt && wake()) return;
    {
        // After the thread's checkpoint: of two at once, one would find the other's lock and copy
        // nothing.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !thread_busy_; });
        writer_busy_ = true;
    }
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
        std::lock_guard lock(mutex_);
        writer_busy_ = false;
        ++counts_.by_writer;
    }
    changed_.notify_all();
}

bool BackgroundCheckpoints::wake() {
    {
        std::lock_guard lock(mutex_);
        if (unavailable_) return false;
        if (!thread_.joinable()) {
            auto thread = threads::spawn("db-checkpoint", [this] { serve(); });
            if (!thread) {
                unavailable_ = true;
                startup_report::warn(fmt::format(
                    "could not start the database's checkpoint thread, commits checkpoint the "
                    "log themselves: {}",
                    thread.error().display()));
                return false;
            }
            thread_ = std::move(*thread);
        }
        due_ = true;
    }
    changed_.notify_all();
    return true;
}

void BackgroundCheckpoints::serve() {
    auto opened = open_for_checkpoints(path_);
    std::unique_lock lock(mutex_);
    if (!opened) {
        unavailable_ = true;
        due_ = false;
        lock.unlock();
        startup_report::warn(
            fmt::format("could not open the database's checkpoint connection, commits checkpoint "
                        "the log themselves: {}",
                        opened.error().display()));
        return;
    }
    sqlite3* db = *opened;
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || (due_ && !writer_busy_); });
        if (quit_) break;
        due_ = false;
        thread_busy_ = true;
        lock.unlock();
        // A busy or failed checkpoint leaves the log as it was; the next commit asks again.
        (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        thread_busy_ = false;
        ++counts_.background;
        changed_.notify_all();
    }
    lock.unlock();
    sqlite3_close_v2(db);
}

}  // namespace klv::sqlite

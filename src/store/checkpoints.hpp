#pragma once
// The checkpoints of a file in WAL mode, taken on a thread of their own instead of inside the
// writer's commits.
//
// SQLite's automatic checkpoint runs on the committing connection, inside COMMIT: the commit that
// finds the log past 1000 pages copies it into the file and waits for the disk twice, tens of
// milliseconds for which the writer (and whoever waits for its lock) stands still. Here the
// writer's automatic checkpoint is off. After each of its commits a WAL hook looks at the log's
// length and, from kWakeAt pages on, wakes the thread, which runs a PASSIVE checkpoint on a
// connection of its own to the same file: it copies what no reader still needs without taking a
// lock that the writer or a reader waits for, and once everything is copied the writer's next
// transaction starts the log again from its beginning. Readers keep their snapshots throughout; a
// commit stays as durable as the writer's own `synchronous` level makes it.
//
// Should the log reach kWriterTakesOverAt pages all the same (the thread falls behind a writer
// that commits faster than the disk takes the pages, or a reader held an old snapshot for long),
// the committing connection checkpoints itself after the thread's checkpoint under way, as SQLite
// would: the log stays bounded. So it does from kWakeAt on when no thread or no connection could be
// had, with a WARN line.
//
// The destructor gives the writer SQLite's automatic checkpoint back, waits for a checkpoint under
// way and closes the thread's connection, so that the owner's close of the writer is the close of
// the file's last connection, which copies the whole log into the file and removes it.
//
// Lock order: a commit (under whatever lock its owner holds) takes the mutex here to wake the
// thread, and waits for the thread's checkpoint only when it must checkpoint itself; the thread
// takes no other lock and never waits for the writer.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "store/sqlite.hpp"

namespace klv::sqlite {

class BackgroundCheckpoints {
  public:
    // The log's length in pages that wakes the thread: SQLite's own automatic checkpoint's.
    static constexpr int kWakeAt = 1000;
    // The log's length in pages from which the committing connection checkpoints itself.
    static constexpr int kWriterTakesOverAt = 4 * kWakeAt;

    // For the one connection that writes a file in WAL mode (the owner serialises its use); it
    // must stay open until this is destroyed. The thread starts when the log first reaches
    // kWakeAt pages. A connection without a file keeps SQLite's automatic checkpoint.
    explicit BackgroundCheckpoints(Connection& writer);
    ~BackgroundCheckpoints();
    BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
    BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

    struct Counts {
        std::uint64_t background = 0;  // checkpoints the thread ran
        std::uint64_t by_writer = 0;   // checkpoints a commit ran itself
    };
    Counts counts() const;

  private:
    static int committed(void* self, sqlite3* db, const char* schema, int pages);
    void after_commit(sqlite3* db, const char* schema, int pages);
    // False when no thread will take the checkpoint.
    bool wake();
    void serve();

    sqlite3* writer_ = nullptr;
    std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool due_ = false;          // a commit asked for a checkpoint the thread has not begun
    bool thread_busy_ = false;  // the thread is inside a checkpoint
    bool writer_busy_ = false;  // a commit is inside its own checkpoint
    bool unavailable_ = false;  // no thread or no connection: commits checkpoint themselves
    bool quit_ = false;
    Counts counts_;
    std::thread thread_;
};

}  // namespace klv::sqlite

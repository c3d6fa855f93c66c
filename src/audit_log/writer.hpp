#pragma once
// The audit writer: emit() puts an event on a bounded queue and returns at once; one thread,
// "audit-log", stores the events in batches under the database lock, publishes the chain head,
// applies retention from time to time and records lost events as one "audit.dropped" entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "audit_log/event.hpp"
#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::audit_log::writer {

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kBatchSize = 64;
inline constexpr std::uint32_t kRetentionEvery = 256;

// The database as the application holds it: the connection and the mutex that guards it.
struct Database {
    std::mutex* mutex = nullptr;
    sqlite::Connection* connection = nullptr;
};
// Finds the application's database; none while start-up has not registered it.
using DatabaseLookup = std::function<std::optional<Database>()>;

inline std::atomic<std::uint64_t> DROPPED{0};
inline std::atomic<std::int64_t> LAST_DROP_WARNING{std::numeric_limits<std::int64_t>::min()};

// Starts the writer once; a second call changes nothing.
void start(DatabaseLookup lookup);
// Asks the writer to store the events already queued and end, waiting at most `wait` for it;
// true when its thread has ended and been joined. Given up, the thread goes on, stores the
// events queued by then, releases what it holds and ends; a later call waits for it again. Once
// the thread has ended, later events are counted as dropped. For the application's exit, so that
// no batch is half-way through the database while the process tears down.
bool stop(std::chrono::milliseconds wait);
// Queues the event; never blocks and never fails (a lost event is counted).
void emit(AuditEvent event);
void note_dropped(std::string_view reason, std::int64_t now_unix_seconds);

namespace testing {
// Stops the writer (waiting at most `wait`) and lets the next start() begin a new one, for a
// process that runs the start-up more than once; false when the writer did not end in time.
bool forget(std::chrono::milliseconds wait);
}  // namespace testing

struct Batch {
    std::vector<AuditEntry> entries;
    bool retention_due = false;
};
// Stores a batch in one write transaction, refreshes the head and, when due, applies retention.
Status insert_sanitized(sqlite::Connection& c, const Batch& batch);

}  // namespace klv::audit_log::writer

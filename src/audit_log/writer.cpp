#include "audit_log/writer.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "audit_log/chain.hpp"
#include "audit_log/store.hpp"
#include "audit_log/text.hpp"
#include "base/threads.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::audit_log::writer {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AuditEvent> events;
    std::atomic<bool> stopped{false};
    // Guarded by `mutex`: stop() asks the thread to store what is queued and end; `finished` is
    // set by the thread as its last act, `done` tells stop() about it.
    bool stopping = false;
    bool finished = false;
    std::condition_variable done;
    std::thread thread;
};

// Set by start(); lives for the rest of the process (emit() may still hold it after a test's
// forget()).
std::atomic<Queue*> SINK{nullptr};
std::mutex start_mutex;
bool started = false;  // guarded by start_mutex
// The writers a test forgot, kept (never freed) for an emit() that may still hold one.
std::vector<Queue*>* const RETIRED = new std::vector<Queue*>();  // guarded by start_mutex

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

void add_dropped(std::uint64_t n) {
    std::uint64_t cur = DROPPED.load();
    while (!DROPPED.compare_exchange_weak(cur, saturating_add(cur, n))) {
    }
}

std::string joined(const Error& e) {
    return redaction::redact(e.display());
}

Status insert_batch(sqlite::Connection& c, const Batch& batch, store::BatchStatements& statements);

// `statements` live as long as the writer thread and are used only under the database lock.
Status attempt(const DatabaseLookup& lookup, const Batch& batch,
               store::BatchStatements& statements) {
    auto db = lookup ? lookup() : std::nullopt;
    if (!db || !db->mutex || !db->connection) return fail("application state is not ready");
    std::lock_guard lock(*db->mutex);
    static bool indexed = false;  // only the writer thread gets here
    if (!indexed) indexed = store::ensure_merge_index(*db->connection).has_value();
    return insert_batch(*db->connection, batch, statements);
}

// The statements belong to the application's connection, which has no mutex of its own: they are
// finalized under the database lock, like every other use, and before the thread lets go of the
// lookup (which may hold the last reference to the connection's owner). A lookup finds nothing
// only before the state is registered, when no statement has been prepared.
void release(const DatabaseLookup& lookup, store::BatchStatements& statements) {
    if (statements.empty()) return;
    auto db = lookup ? lookup() : std::nullopt;
    if (!db || !db->mutex) return;
    std::lock_guard lock(*db->mutex);
    statements.drop();
}

void run(Queue* queue, DatabaseLookup lookup) {
    std::uint32_t retention_counter = kRetentionEvery;
    store::BatchStatements statements;
    for (;;) {
        std::vector<AuditEvent> events;
        bool drained = false;
        {
            std::unique_lock lock(queue->mutex);
            queue->ready.wait(lock, [&] { return !queue->events.empty() || queue->stopping; });
            if (queue->events.empty()) {  // stopping, and everything is stored
                lock.unlock();
                release(lookup, statements);
                return;
            }
            while (!queue->events.empty() && events.size() < kBatchSize) {
                events.push_back(std::move(queue->events.front()));
                queue->events.pop_front();
            }
            drained = queue->events.empty();
        }
        Batch batch;
        batch.entries.reserve(events.size() + 1);
        for (const AuditEvent& e : events)
            batch.entries.push_back(sanitize(e));
        std::uint64_t lost = events.size();
        if (drained) {
            std::uint64_t dropped = DROPPED.exchange(0);
            if (dropped != 0) {
                AuditEvent ev(AuditAction::kAuditDropped);
                ev.outcome = AuditOutcome::failed;
                ev.detail = "queue full or writer unavailable";
                AuditEntry entry = sanitize(ev);
                entry.count =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(dropped, store::kMaxCount));
                batch.entries.push_back(std::move(entry));
                lost = saturating_add(lost, dropped);
            }
        }
        std::uint64_t sum = static_cast<std::uint64_t>(retention_counter) + batch.entries.size();
        if (sum >= kRetentionEvery) {
            batch.retention_due = true;
            retention_counter = 0;
        } else {
            retention_counter = static_cast<std::uint32_t>(sum);
        }
        Status st = attempt(lookup, batch, statements);
        if (!st) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            st = attempt(lookup, batch, statements);
        }
        if (!st) {
            add_dropped(lost);
            startup_report::warn(fmt::format(
                "could not write {} audit log event(s); they are counted as dropped: {}",
                events.size(), joined(st.error())));
        }
    }
}

}  // namespace

void start(DatabaseLookup lookup) {
    std::lock_guard once(start_mutex);
    if (started) return;
    started = true;
    auto* queue = new Queue();
    SINK.store(queue);
    auto thread = threads::spawn("audit-log", [queue, lookup = std::move(lookup)] {
        run(queue, lookup);
        queue->stopped.store(true);
        std::lock_guard lock(queue->mutex);
        queue->finished = true;
        queue->done.notify_all();
    });
    if (!thread) {
        queue->stopped.store(true);
        startup_report::warn(
            fmt::format("could not start the audit log writer: {}", thread.error().display()));
        return;
    }
    std::lock_guard lock(queue->mutex);
    queue->thread = std::move(*thread);
}

bool stop(std::chrono::milliseconds wait) {
    Queue* queue = SINK.load();
    if (!queue) return true;
    std::thread thread;
    {
        std::unique_lock lock(queue->mutex);
        queue->stopping = true;
        queue->ready.notify_one();
        // A batch still waits for the database: the process may end without it. The thread stays
        // in the queue, ends by itself once the batch is through, and a later stop waits for it.
        if (!queue->done.wait_for(lock, wait, [&] { return queue->finished; })) return false;
        thread = std::move(queue->thread);
    }
    // Joined, not only finished: the thread's own teardown (its captures, thread-local state of
    // the libraries it called) is over when stop returns true.
    if (thread.joinable()) thread.join();
    return true;
}

namespace testing {

bool forget(std::chrono::milliseconds wait) {
    std::lock_guard once(start_mutex);
    if (!stop(wait)) return false;
    if (Queue* queue = SINK.exchange(nullptr)) RETIRED->push_back(queue);
    started = false;
    return true;
}

}  // namespace testing

void emit(AuditEvent event) {
    event.server_id = text::cap_raw(std::move(event.server_id));
    event.target = text::cap_raw(std::move(event.target));
    event.detail = text::cap_raw(std::move(event.detail));
    Queue* queue = SINK.load();
    if (!queue) return note_dropped("writer is not running", unix_now());
    if (queue->stopped.load()) return note_dropped("writer stopped", unix_now());
    {
        // The writer holds this lock only to move events out, never while it stores them.
        std::unique_lock lock(queue->mutex);
        if (queue->events.size() >= kQueueCapacity) {
            lock.unlock();
            return note_dropped("queue is full", unix_now());
        }
        queue->events.push_back(std::move(event));
    }
    queue->ready.notify_one();
}

void note_dropped(std::string_view reason, std::int64_t now) {
    std::uint64_t n = saturating_add(DROPPED.fetch_add(1), 1);
    std::int64_t last = LAST_DROP_WARNING.load();
    std::int64_t elapsed;
    if (__builtin_sub_overflow(now, last, &elapsed))
        elapsed = std::numeric_limits<std::int64_t>::max();
    if (elapsed < 60) return;
    if (!LAST_DROP_WARNING.compare_exchange_strong(last, now)) return;
    startup_report::warn(
        fmt::format("audit log {}; {} event(s) dropped and not yet recorded", reason, n));
}

Status insert_sanitized(sqlite::Connection& c, const Batch& batch) {
    store::BatchStatements statements;
    return insert_batch(c, batch, statements);
}

namespace {

Status insert_batch(sqlite::Connection& c, const Batch& batch, store::BatchStatements& statements) {
    // A write transaction from the start: the chain head is read under the write lock, so a
    // second process appending at the same time (the command-line tool) cannot fork the chain.
    // The head is read once under that lock and then kept in memory for the batch, so a head
    // cached from an earlier batch is never trusted: another process may have moved it.
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return st;
    if (auto st = store::store_batch(c, batch.entries, statements); !st) {
        (void)c.exec("ROLLBACK");
        return st;
    }
    if (auto st = c.exec("COMMIT"); !st) {
        (void)c.exec("ROLLBACK");
        statements.drop();
        return st;
    }
    chain::refresh_head(c);
    if (batch.retention_due) {
        Status st = c.exec("BEGIN IMMEDIATE");
        if (st) {
            auto applied = store::apply_retention(c);
            if (!applied) st = std::unexpected(applied.error());
        }
        if (st) st = c.exec("COMMIT");
        if (!st) {
            if (c.in_transaction()) (void)c.exec("ROLLBACK");
            startup_report::warn(
                fmt::format("could not apply audit log retention: {}", joined(st.error())));
        }
    }
    return {};
}

}  // namespace

}  // namespace klv::audit_log::writer

#pragma once
// The real audit log in tests: the process's one audit writer stores into the database of the
// newest AppState handed to `audit_into`, and `audit_rows` reads back what it stored, in order.
// Header only: a test that includes it links the audit log and the dispatch modules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "audit_log/writer.hpp"

namespace klv::test {

// One stored audit entry. Repeats of an action with the same outcome, server and target within
// ten seconds are merged into the first one's entry, which keeps its detail and counts them.
struct AuditRow {
    std::string action;
    std::string outcome;
    std::optional<std::string> detail;
    std::int64_t count = 1;
    // Read for the tests that look at it; rows compare without it.
    std::optional<std::string> target = std::nullopt;
    bool operator==(const AuditRow& o) const {
        return action == o.action && outcome == o.outcome && detail == o.detail && count == o.count;
    }
};
inline std::ostream& operator<<(std::ostream& out, const AuditRow& row) {
    return out << row.action << " " << row.outcome << " " << row.detail.value_or("(none)") << " x"
               << row.count;
}

namespace detail {
// Every state given to the writer stays alive until the process ends, as in the application,
// because the writer's thread may still be in a batch on it.
struct AuditWorlds {
    std::mutex mutex;
    std::vector<std::shared_ptr<AppState>> kept;  // the newest last
    std::uint64_t barriers = 0;
};
inline AuditWorlds& audit_worlds() {
    static auto* worlds = new AuditWorlds;  // never destroyed: the writer outlives every test
    return *worlds;
}
inline constexpr const char* kBarrierTarget = "test-audit-barrier-";

// The writer stores what is queued and ends before the process does, as at the application's
// exit: a batch still running while the libraries tear down (OpenSSL's hashing) would crash.
class StopAuditWriter : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_TRUE(audit_log::writer::stop(std::chrono::seconds(10)))
            << "the audit writer did not end";
    }
};
inline ::testing::Environment* const kStopAuditWriter =
    ::testing::AddGlobalTestEnvironment(new StopAuditWriter);
}  // namespace detail

inline void audit_into(std::shared_ptr<AppState> state) {
    {
        auto& worlds = detail::audit_worlds();
        std::lock_guard lock(worlds.mutex);
        worlds.kept.push_back(std::move(state));
    }
    audit_log::writer::start([]() -> std::optional<audit_log::writer::Database> {
        auto& worlds = detail::audit_worlds();
        std::lock_guard lock(worlds.mutex);
        AppState* current = worlds.kept.back().get();
        return audit_log::writer::Database{&current->db.mutex(),
                                           &current->db.unguarded_connection()};
    });
}

// Every entry of the table in the order it was made, once every event emitted before the call
// is stored: a barrier event goes through the writer's queue behind them and is left out.
inline std::vector<AuditRow> audit_rows(AppState& state) {
    std::string barrier;
    {
        auto& worlds = detail::audit_worlds();
        std::lock_guard lock(worlds.mutex);
        barrier = detail::kBarrierTarget + std::to_string(++worlds.barriers);
    }
    audit_log::writer::emit(
        audit_log::AuditEvent(audit_log::AuditAction::kAuditDropped).with_target(barrier));
    std::vector<AuditRow> rows;
    bool passed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!passed && std::chrono::steady_clock::now() < deadline) {
        rows.clear();
        {
            auto db = state.db.lock();
            auto q = db->prepare(
                "SELECT action, outcome, detail, count, target FROM audit_log ORDER BY rowid");
            if (!q) break;
            for (;;) {
                auto row = q->step();
                if (!row || !*row) break;
                const std::string target = q->is_null(4) ? "" : q->column_text(4);
                if (target == barrier) passed = true;
                if (target.starts_with(detail::kBarrierTarget)) continue;
                AuditRow out{q->column_text(0), q->column_text(1), std::nullopt,
                             q->column_int64(3)};
                if (!q->is_null(2)) out.detail = q->column_text(2);
                if (!q->is_null(4)) out.target = target;
                rows.push_back(std::move(out));
            }
        }
        if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(passed) << "the audit writer did not store its queue";
    return rows;
}

}  // namespace klv::test

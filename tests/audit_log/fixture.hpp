#pragma once
// A real audit database in a temporary folder, opened with every upgrade step, and helpers that
// store entries at chosen times.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "audit_log/chain.hpp"
#include "audit_log/store.hpp"
#include "audit_log/writer.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class AuditDb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
    }

    audit_log::writer::Database handle() { return {&mutex, &db}; }

    // Stores one entry at `when` with the given texts; returns the stored row.
    audit_log::AuditEntry put(std::chrono::system_clock::time_point when,
                              audit_log::AuditAction action = audit_log::AuditAction::kServerSave,
                              std::optional<std::string> detail = std::nullopt,
                              audit_log::AuditOutcome outcome = audit_log::AuditOutcome::ok,
                              std::optional<std::string> target = std::nullopt) {
        audit_log::AuditEvent ev(action);
        ev.occurred_at = when;
        ev.outcome = outcome;
        ev.detail = std::move(detail);
        ev.target = std::move(target);
        auto stored = audit_log::store::store_row(db, audit_log::sanitize(ev));
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? *stored : audit_log::AuditEntry{};
    }

    // N distinct rows, one minute apart, ending `age` before now.
    void put_many(int n, std::chrono::system_clock::duration age = std::chrono::hours(1)) {
        auto start = std::chrono::system_clock::now() - age - std::chrono::minutes(n);
        for (int i = 0; i < n; ++i)
            put(start + std::chrono::minutes(i), audit_log::AuditAction::kServerSave,
                "row " + std::to_string(i), audit_log::AuditOutcome::ok, "t" + std::to_string(i));
    }

    void exec(const std::string& sql) {
        auto st = db.exec(sql);
        ASSERT_TRUE(st) << st.error().display();
    }
    std::int64_t scalar(const std::string& sql) {
        auto v = db.query_int64(sql);
        EXPECT_TRUE(v) << v.error().display();
        return v ? *v : -1;
    }
    audit_log::chain::ChainReport verify() {
        auto r = audit_log::chain::verify(db);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : audit_log::chain::ChainReport{};
    }

    TempDir dir;
    std::mutex mutex;
    sqlite::Connection db;
};

}  // namespace klv::test

// Audit actions, events and how command results become audit outcomes.

#include <gtest/gtest.h>

#include <set>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"

namespace klv::test {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::AuditOutcome;

TEST(AuditActions, NamesAreDistinctShortAndFindable) {
    std::set<std::string_view> names;
    for (AuditAction a : AuditAction::all()) {
        EXPECT_TRUE(names.insert(a.as_str()).second) << a.as_str();
        EXPECT_LE(a.as_str().size(), 64u);
        EXPECT_EQ(AuditAction::from_name(a.as_str()), a);
    }
    EXPECT_EQ(names.size(), 129u);
    EXPECT_FALSE(AuditAction::from_name("Server.save"));
}

TEST(AuditActions, ThirteenAreProtected) {
    std::set<std::string_view> prot;
    for (AuditAction a : AuditAction::all())
        if (a.is_protected()) prot.insert(a.as_str());
    const std::set<std::string_view> expected = {
        "app_lock.configure",      "app_lock.disable",  "app_lock.reset",
        "app_lock.unlock",         "app_lock.engage",   "backup.export",
        "backup.import",           "audit.export",      "audit.dropped",
        "remote_connect.incoming", "settings.weakened", "ai_control.configure",
        "recording.delete"};
    EXPECT_EQ(prot, expected);
}

TEST(AuditEvents, BuildersAndCommandFlag) {
    AuditEvent fresh(AuditAction::kServerSave);
    EXPECT_EQ(fresh.outcome, AuditOutcome::ok);
    EXPECT_FALSE(fresh.fixed_outcome);
    auto a = AuditEvent(AuditAction::kRemoteRun).with_target("t").with_command("ls -l");
    EXPECT_EQ(a.target, "ls -l");
    EXPECT_TRUE(a.is_command);
    auto b = AuditEvent(AuditAction::kRemoteRun).with_command("ls -l").with_target("later");
    EXPECT_EQ(b.target, "later");
    EXPECT_TRUE(b.is_command);
}

DomainError with_context(std::string_view code_kind, DomainError::Context ctx) {
    if (code_kind == "policy")
        return DomainError::sync("policy.denied", "m", false, std::move(ctx));
    if (code_kind == "policy.deniedx")
        return DomainError::sync("policy.deniedx", "m", false, std::move(ctx));
    return DomainError::sync("app.lockedx", "m", false, std::move(ctx));
}

TEST(AuditOutcomes, ClassificationByCode) {
    struct Case {
        DomainError error;
        AuditOutcome outcome;
        const char* detail;
    };
    const Case cases[] = {
        {DomainError::policy("execution.remote_commands", "x"), AuditOutcome::denied,
         "policy execution.remote_commands"},
        {with_context("policy", {}), AuditOutcome::denied, "policy unknown"},
        {DomainError::app_locked("cmd"), AuditOutcome::denied, "app.locked"},
        {DomainError::account_required("cmd"), AuditOutcome::denied, "account.required"},
        {DomainError::validation("path", "bad"), AuditOutcome::failed,
         "validation.invalid_value (path)"},
        {DomainError::internal("boom"), AuditOutcome::failed, "internal.unexpected"},
        {with_context("policy.deniedx", {}), AuditOutcome::failed, "policy.deniedx"},
        {with_context("app.lockedx", {}), AuditOutcome::failed, "app.lockedx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        auto got = audit_log::classify(c.error);
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.detail, c.detail);
    }
}

TEST(AuditOutcomes, WithResultCompletesOutcomeAndDetail) {
    using R = std::expected<int, DomainError>;
    const R refused = std::unexpected(DomainError::policy("data.diagnostic_export", "no"));
    auto csv =
        audit_log::with_result(AuditEvent(AuditAction::kAuditExport).with_detail("csv"), refused);
    EXPECT_EQ(csv.outcome, AuditOutcome::denied);
    EXPECT_EQ(csv.detail, "csv \u00b7 policy data.diagnostic_export");
    auto empty =
        audit_log::with_result(AuditEvent(AuditAction::kAuditExport).with_detail(""), refused);
    EXPECT_EQ(empty.detail, "policy data.diagnostic_export");
    auto ok =
        audit_log::with_result(AuditEvent(AuditAction::kAuditExport).with_detail("csv"), R(1));
    EXPECT_EQ(ok.outcome, AuditOutcome::ok);
    EXPECT_EQ(ok.detail, "csv");
    AuditEvent fixed(AuditAction::kAuditExport);
    fixed.fixed_outcome = AuditOutcome::failed;
    EXPECT_EQ(audit_log::with_result(fixed, R(1)).outcome, AuditOutcome::failed);
    auto fixed_err = audit_log::with_result(fixed, refused);
    EXPECT_EQ(fixed_err.outcome, AuditOutcome::failed);
    EXPECT_EQ(fixed_err.detail, "policy data.diagnostic_export");
}

TEST(AuditOutcomes, HelpersReturnTheResultUnchanged) {
    using R = std::expected<std::string, DomainError>;
    R ok("value");
    EXPECT_EQ(audit_log::observe(AuditEvent(AuditAction::kServerSave), ok).value(), "value");
    EXPECT_EQ(audit_log::denied_only(AuditEvent(AuditAction::kServerSave), ok).value(), "value");
    R err = std::unexpected(DomainError::validation("name", "bad"));
    auto back = audit_log::denied_only(AuditEvent(AuditAction::kServerSave), err);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().correlation_id(), err.error().correlation_id());
}

TEST(AuditTime, ParsesOffsetsAndFormatsMilliseconds) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (Case c : {Case{"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00.000Z"},
                   Case{"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123Z"},
                   Case{"2024-05-01t10:00:00z", "2024-05-01T10:00:00.000Z"}}) {
        auto t = audit_log::parse_rfc3339(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(audit_log::format_time(*t), c.out);
    }
    for (const char* bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
                            "2024-02-30T10:00:00Z", "tomorrow", "2024-05-01T10:00:00Zjunk"})
        EXPECT_FALSE(audit_log::parse_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace klv::test

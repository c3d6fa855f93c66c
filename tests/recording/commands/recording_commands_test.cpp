#include "recording/commands/recordings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/shutdown/shutdown.hpp"
#include "recording/format.hpp"
#include "recording/recorder.hpp"
#include "recording/registry.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"

namespace klv::commands::recordings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using session_recording::SessionRecordings;
using session_recording::Slot;
using test::AuditRow;

constexpr const char* kOrgId = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kDenied =
    "Blocked by your organization's policy: Terminal session recording. Contact your "
    "organization admin.";

// An audit entry with the fields these commands fill.
struct Audited {
    std::string action;
    std::string outcome;
    std::optional<std::string> detail;
    std::optional<std::string> server;
    std::optional<std::string> target;
    bool operator==(const Audited&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Audited& a) {
    return out << a.action << " " << a.outcome << " " << a.detail.value_or("-") << " "
               << a.server.value_or("-") << " " << a.target.value_or("-");
}

// The commands through the real dispatcher and lock gate, the registry registered as state and
// the organisation's policy from a signed account document.
class RecordingWorld : public test::DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        test::audit_into(state);
        recordings = std::make_shared<SessionRecordings>(db_dir / "recordings");
        registry.manage(recordings);
        dispatch::CommandTable table;
        register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override { (void)audited(); }

    std::shared_ptr<Slot> attach(const std::string& session, const std::string& server) {
        auto slot = std::make_shared<Slot>(120, 40);
        EXPECT_TRUE(recordings->attach(session,
                                       {.session_id = session,
                                        .kind = "ssh",
                                        .server_id = server,
                                        .server_name = "web-" + server,
                                        .environment = "production"},
                                       slot));
        return slot;
    }
    // The organisation's policies; null: no organisation manages the account.
    void organisation(const json& policies) {
        auto db = state->db.lock();
        if (policies.is_null()) {
            ASSERT_TRUE(database::commercial_value_set(*db, account::kDocumentKey, "{}"));
            return;
        }
        org_.apply(*db, policies, "member");
    }
    void save_settings(bool enabled, std::uint32_t days, std::uint32_t mb) {
        auto db = state->db.lock();
        AppSettings s;
        if (auto loaded = database::load_settings(*db)) s = *loaded;
        s.session_recording_enabled = enabled;
        s.session_recording_retention_days = days;
        s.session_recording_max_total_mb = mb;
        auto saved = database::save_settings(*db, s);
        ASSERT_TRUE(saved) << saved.error().display();
    }
    // Every audit entry stored so far, once the writer has stored its queue.
    std::vector<Audited> audited() {
        (void)test::audit_rows(*state);
        std::vector<Audited> out;
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT action, outcome, detail, server_id, target FROM audit_log "
            "WHERE coalesce(target, '') NOT LIKE 'test-audit-barrier-%' ORDER BY rowid");
        EXPECT_TRUE(q);
        if (!q) return out;
        auto text = [&](int i) -> std::optional<std::string> {
            if (q->is_null(i)) return std::nullopt;
            return q->column_text(i);
        };
        while (q->step().value_or(false))
            out.push_back({q->column_text(0), q->column_text(1), text(2), text(3), text(4)});
        return out;
    }
    // The entries made since the last call.
    std::vector<Audited> new_audit() {
        auto all = audited();
        std::vector<Audited> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    test::Answer command(const std::string& name, const std::string& session, bool direct = false) {
        return call(name, {{"sessionId", session}}, direct);
    }

    std::shared_ptr<SessionRecordings> recordings;
    test::OrgPolicy org_;
    std::size_t seen_ = 0;
};

TEST_F(RecordingWorld, WhileLockedNothingHappensAndNothingIsAudited) {
    attach("term-1", "srv-1");
    test::set_locked(*state, true);
    for (const char* name :
         {"session_recording_start", "session_recording_stop", "session_recording_state"}) {
        for (const bool direct : {false, true}) {
            const auto answer = command(name, "term-1", direct);
            EXPECT_FALSE(answer.ok) << name;
            EXPECT_EQ(answer.code(), "app.locked") << name << (direct ? " (direct)" : "");
        }
    }
    EXPECT_EQ(recordings->recording_id("term-1"), std::nullopt);
    EXPECT_FALSE(fs::exists(recordings->folder()));
    EXPECT_TRUE(audited().empty());
}

TEST_F(RecordingWorld, StartStopAndStateReplyWithTheStateInItsOrder) {
    attach("term-1", "srv-1");
    auto answer = command("session_recording_state", "term-1");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"recording":false,"recording_id":null,"policy":"optional"})");
    answer = command("session_recording_state", "term-unknown");
    EXPECT_EQ(answer.text, R"({"recording":false,"recording_id":null,"policy":"optional"})");

    answer = command("session_recording_start", "term-1");
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string id = answer.value["recording_id"];
    ASSERT_TRUE(session_recording::valid_id(id)) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"recording":true,"recording_id":")" + id + R"(","policy":"optional"})");
    EXPECT_TRUE(fs::is_regular_file(session_recording::recording_path(recordings->folder(), id)));
    EXPECT_EQ(command("session_recording_state", "term-1").text, answer.text);
    session_recording::record_output(*recordings->entry("term-1")->slot, "uptime\r\n");

    answer = command("session_recording_stop", "term-1");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"recording":false,"recording_id":null,"policy":"optional"})");
    answer = command("session_recording_stop", "term-1");  // nothing records: still a success
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(fs::exists(session_recording::recording_path(recordings->folder(), id)));

    EXPECT_EQ(audited(), (std::vector<Audited>{
                             {"recording.start", "ok", "manual", "srv-1", id},
                             {"recording.stop", "ok", std::nullopt, "srv-1", id},
                             {"recording.stop", "ok", std::nullopt, "srv-1", std::nullopt},
                         }));
}

TEST_F(RecordingWorld, RefusalsCarryTheirCodeFieldAndTextAndAreAudited) {
    struct Case {
        const char* name;
        json policies;  // null: no organisation
        bool attached;
        bool recording;
        bool blocked_folder;
        const char* command;
        const char* code;
        const char* field;
        std::string message;
        Audited audit;
    };
    const std::vector<Case> cases = {
        {"start while the organisation forbids recording",
         {{"history.session_recording", "forbidden"}},
         true,
         false,
         false,
         "session_recording_start",
         "policy.denied",
         "",
         kDenied,
         {"recording.start", "denied", "manual \u00b7 policy history.session_recording", "srv-1",
          std::nullopt}},
        {"start of a session that is not attached",
         nullptr,
         false,
         false,
         false,
         "session_recording_start",
         "validation.invalid_value",
         "session_id",
         std::string(kNotRunningMessage),
         {"recording.start", "failed", "manual \u00b7 validation.invalid_value (session_id)",
          std::nullopt, std::nullopt}},
        {"stop of a session that is not attached",
         nullptr,
         false,
         false,
         false,
         "session_recording_stop",
         "validation.invalid_value",
         "session_id",
         std::string(kNotRunningMessage),
         {"recording.stop", "failed", "validation.invalid_value (session_id)", std::nullopt,
          std::nullopt}},
        {"stop of a recording the organisation requires",
         {{"history.session_recording", "required"}},
         true,
         true,
         false,
         "session_recording_stop",
         "policy.denied",
         "",
         std::string(kRequiredMessage),
         {"recording.stop", "denied", "policy history.session_recording", "srv-1", std::nullopt}},
        {"start whose file cannot be created",
         nullptr,
         true,
         false,
         true,
         "session_recording_start",
         "internal.unexpected",
         "",
         std::string(kInternalMessage),
         {"recording.start", "failed", "manual \u00b7 internal.unexpected", "srv-1", std::nullopt}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = "term-" + std::to_string(++n);
        ASSERT_NO_FATAL_FAILURE(organisation(c.policies));
        if (c.attached) attach(session, "srv-1");
        std::optional<std::string> running;
        if (c.recording) running = recordings->start(session, 1 << 30, 30).value();
        if (c.blocked_folder) test::write_file(recordings->folder(), "in the way");
        (void)new_audit();

        const auto answer = command(c.command, session);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code(), c.code);
        EXPECT_EQ(answer.field(), c.field);
        EXPECT_EQ(answer.message(), c.message);
        EXPECT_EQ(new_audit(), std::vector<Audited>{c.audit});
        // A refused stop leaves the recording running, and the state says so.
        EXPECT_EQ(recordings->recording_id(session), running);
        if (running) {
            const auto now = command("session_recording_state", session);
            EXPECT_EQ(now.text, R"({"recording":true,"recording_id":")" + *running +
                                    R"(","policy":"required"})");
        }
        fs::remove_all(recordings->folder());
    }
}

TEST_F(RecordingWorld, ThePlanCombinesTheSettingsWithTheOrganisation) {
    struct Case {
        const char* name;
        bool enabled;
        std::uint32_t days;
        std::uint32_t mb;
        json policies;
        std::uint32_t plan_days;
        policy::SessionRecording policy;
        bool record;
    };
    using P = policy::SessionRecording;
    const std::vector<Case> cases = {
        {"the defaults", false, 30, 2048, nullptr, 30, P::optional, false},
        {"optional follows the setting", true, 30, 2048, nullptr, 30, P::optional, true},
        {"a smaller cap lowers the retention",
         true,
         90,
         64,
         {{"recordings.retention_days", 14}},
         14,
         P::optional,
         true},
        {"a larger cap leaves it",
         false,
         90,
         102400,
         {{"recordings.retention_days", 365}},
         90,
         P::optional,
         false},
        {"the history cap lowers the recordings cap",
         false,
         90,
         2048,
         {{"recordings.retention_days", 14}, {"history.retention_days", 7}},
         7,
         P::optional,
         false},
        {"required records whatever the setting",
         false,
         30,
         2048,
         {{"history.session_recording", "required"}},
         30,
         P::required,
         true},
        {"forbidden never records",
         true,
         30,
         2048,
         {{"history.session_recording", "forbidden"}},
         30,
         P::forbidden,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(save_settings(c.enabled, c.days, c.mb));
        ASSERT_NO_FATAL_FAILURE(organisation(c.policies));
        auto db = state->db.lock();
        auto plan = recording_plan(*db);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->max_total_bytes, std::uint64_t{c.mb} * 1048576);
        EXPECT_EQ(plan->retention_days, c.plan_days);
        EXPECT_EQ(plan->policy, c.policy);
        EXPECT_EQ(plan->record, c.record);
    }
}

TEST_F(RecordingWorld, EnforcedRetentionNamesTheOrganisationThatCapsIt) {
    const struct {
        const char* name;
        json policies;
        std::optional<EnforcedRetention> expected;
    } cases[] = {
        {"no organisation", nullptr, std::nullopt},
        {"an organisation without a cap",
         {{"history.session_recording", "optional"}},
         std::nullopt},
        {"a recordings cap", {{"recordings.retention_days", 14}}, EnforcedRetention{kOrgId, 14}},
        {"both caps",
         {{"recordings.retention_days", 14}, {"history.retention_days", 7}},
         EnforcedRetention{kOrgId, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(organisation(c.policies));
        auto db = state->db.lock();
        EXPECT_EQ(enforced_retention(*db), c.expected);
    }
}

// The page's events as the policy pass sends them.
class PageEvents {
  public:
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    dispatch::page_events::ScopedSink sink_{[this](std::string_view name, std::string payload,
                                                   std::optional<std::string_view>) -> Status {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(name) + " " + payload);
        return {};
    }};
};

TEST_F(RecordingWorld, ARequiredPolicyStartsOnlyTheSessionsNotRecording) {
    auto first = attach("term-1", "srv-1");
    attach("term-2", "srv-2");
    const std::string running = recordings->start("term-1", 1 << 30, 30).value();
    ASSERT_NO_FATAL_FAILURE(organisation({{"history.session_recording", "required"}}));
    PageEvents events;
    (void)new_audit();

    apply_recording_policy(registry);
    EXPECT_EQ(recordings->recording_id("term-1"), running);
    const auto started = recordings->recording_id("term-2");
    ASSERT_TRUE(started);
    EXPECT_EQ(events.take(),
              std::vector<std::string>{std::string(kPolicyAppliedEvent) + R"( ["term-2"])"});
    EXPECT_EQ(
        new_audit(),
        (std::vector<Audited>{{"recording.start", "ok", "required by policy", "srv-2", *started}}));

    // A second pass finds nothing to change and tells nobody.
    apply_recording_policy(registry);
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(new_audit().empty());
}

TEST_F(RecordingWorld, AForbiddingPolicyStopsRunningRecordings) {
    auto slot = attach("term-1", "srv-1");
    attach("term-2", "srv-2");
    const std::string running = recordings->start("term-1", 1 << 30, 30).value();
    session_recording::record_output(*slot, "top\r\n");
    ASSERT_NO_FATAL_FAILURE(organisation({{"history.session_recording", "forbidden"}}));
    PageEvents events;
    (void)new_audit();

    apply_recording_policy(registry);
    EXPECT_EQ(recordings->recording_id("term-1"), std::nullopt);
    EXPECT_TRUE(recordings->is_attached("term-1"));
    EXPECT_TRUE(fs::exists(session_recording::recording_path(recordings->folder(), running)));
    EXPECT_EQ(events.take(),
              std::vector<std::string>{std::string(kPolicyAppliedEvent) + R"( ["term-1"])"});
    EXPECT_EQ(
        new_audit(),
        (std::vector<Audited>{{"recording.stop", "ok", "forbidden by policy", "srv-1", running}}));
}

TEST_F(RecordingWorld, APassUnderAnOptionalPolicyChangesNothing) {
    attach("term-1", "srv-1");
    const std::string running = recordings->start("term-1", 1 << 30, 30).value();
    attach("term-2", "srv-2");
    PageEvents events;
    (void)new_audit();
    apply_recording_policy(registry);
    EXPECT_EQ(recordings->recording_id("term-1"), running);
    EXPECT_EQ(recordings->recording_id("term-2"), std::nullopt);
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(new_audit().empty());
}

TEST_F(RecordingWorld, ARequiredRecordingThatCannotStartIsWarnedAndAuditedAsFailed) {
    test::ScopedLog log;
    attach("term-1", "srv-1");
    test::write_file(recordings->folder(), "in the way");
    ASSERT_NO_FATAL_FAILURE(organisation({{"history.session_recording", "required"}}));
    PageEvents events;
    (void)new_audit();

    apply_recording_policy(registry);
    EXPECT_EQ(recordings->recording_id("term-1"), std::nullopt);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(log.count("WARN  terminal term-1 keeps running without the recording the policy "
                        "requires: could not create "),
              1u)
        << log.text();
    EXPECT_EQ(new_audit(), (std::vector<Audited>{{"recording.start", "failed",
                                                  "required by policy \u00b7 internal.unexpected",
                                                  "srv-1", std::nullopt}}));
}

// The subsystem's start-up step on a registry of its own, as start-up calls it.
class RecordingInstall : public test::DispatchTest {
  protected:
    void SetUp() override {
        shutdown::testing::clear_steps();
        ASSERT_NO_FATAL_FAILURE(open_state());
    }
    void TearDown() override { shutdown::testing::clear_steps(); }
    test::TempDir app_data;
};

TEST_F(RecordingInstall, RegistersTheRegistryPrunesAtStartAndFinishesEverySlotAtExit) {
    test::ScopedLog log;
    const fs::path folder = app_data / "recordings";
    fs::create_directories(folder);
    const fs::path old = folder / "0a8e2f4c-1b6d-4c3e-9f70-5d2a1b3c4d5e.cast";
    test::write_file(old, "{}\n");
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), long_ago, 0), 0);

    auto retention = install(registry, app_data.path());
    ASSERT_TRUE(retention);
    retention->join();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(log.count("INFO  deleted 1 terminal recording(s) past retention or the size cap"), 1u)
        << log.text();

    auto recordings = registry.get<SessionRecordings>();
    ASSERT_TRUE(recordings);
    EXPECT_EQ(recordings->folder(), folder);
    auto slot = std::make_shared<Slot>(80, 24);
    ASSERT_TRUE(recordings->attach("term-1", {.session_id = "term-1", .kind = "local"}, slot));
    const std::string id = recordings->start("term-1", 1 << 30, 30).value();
    session_recording::record_output(*slot, "last words");

    shutdown_children(registry);
    EXPECT_TRUE(recordings->ids().empty());
    EXPECT_FALSE(slot->current_id());
    const std::string text = test::read_file(session_recording::recording_path(folder, id));
    EXPECT_NE(text.find(R"(,"o","last words"])"), std::string::npos) << text;
}

}  // namespace
}  // namespace klv::commands::recordings

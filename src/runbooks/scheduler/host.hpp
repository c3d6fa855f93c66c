#pragma once
// What an unattended run needs of the application, and the refusals it shares with every other
// unattended run: the scheduler reaches the lock state, the organisation policy, the page's change
// event and the operator's alert channels only through SchedulerHost, so that tests drive it with
// a host of their own. check_run_gates and server_gate are the policy gates of a whole run and of
// one target; a refusal is kept as a Denial, whose reason is what the run history records.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "models/server.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "policy/effective.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::runbook_scheduler {

// What the scheduler asks the host to announce. `key` is a schedule id, or "approval_required"
// for the one notice that names every schedule blocked by the approval policy.
struct ScheduleNotice {
    std::string key;
    std::string runbook_name;
    std::string status;
    std::string detail;  // may be empty
};

class SchedulerHost {
  public:
    virtual ~SchedulerHost() = default;
    // True exactly while the workspace's app lock is engaged.
    virtual bool is_locked() = 0;
    // The organisation policy now in force.
    virtual std::expected<policy::EffectivePolicy, DomainError> gate(sqlite::Connection& c) = 0;
    // Tells the page that schedules or their runs changed; a failure is ignored.
    virtual void changed() = 0;
    // Announces the notice as an operator alert; never fails towards the caller.
    virtual void notify(const ScheduleNotice& notice) = 0;
};

// Why an unattended run, or one target of it, was refused.
struct Denial {
    std::string reason;
    DomainError error;

    // "policy <key>" for a policy refusal, the error's message otherwise.
    static Denial from_error(DomainError error);
    static Denial validation(std::string field, std::string_view message);
};

// The policy gates of an unattended run as a whole: runbooks allowed, unattended runs allowed,
// and no rule that every step be confirmed by a person.
std::expected<void, DomainError> check_run_gates(const policy::EffectivePolicy& policy);

// The target loaded and cleared for an unattended runbook run, or the reason it may not be run.
std::expected<models::Server, std::string> server_gate(sqlite::Connection& c,
                                                       const policy::EffectivePolicy& policy,
                                                       std::string_view server_id);

// The operator alert a notice becomes (a fresh id, the redacted message, fired now).
operations::alerts::OperatorAlert notice_alert(const ScheduleNotice& notice,
                                               clock::Wall::time_point now);

// The application's host. `Deliver` hands one batch of alerts to the operator's channels (the
// alert delivery of the window module); it runs on the runtime's waiting lane.
class AppHost final : public SchedulerHost {
  public:
    static constexpr std::string_view kStateName = "the runbook scheduler";
    using Deliver = std::function<std::expected<void, std::string>(
        AppState& state, std::string_view source,
        std::span<const operations::alerts::OperatorAlert> alerts, bool desktop)>;

    AppHost(dispatch::AppHandle app, Deliver deliver, clock::Clock& clock = clock::system());

    bool is_locked() override;
    std::expected<policy::EffectivePolicy, DomainError> gate(sqlite::Connection& c) override;
    void changed() override;
    void notify(const ScheduleNotice& notice) override;

    dispatch::AppHandle app() const { return app_; }
    clock::Clock& clock() const { return clock_; }

  private:
    dispatch::AppHandle app_;
    Deliver deliver_;
    clock::Clock& clock_;
};

}  // namespace klv::runbook_scheduler

#include "runbooks/scheduler/host.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "app/dispatch/page_events.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::runbook_scheduler {

namespace {
constexpr std::string_view kConfirmAll = "execution.confirm_all";
}  // namespace

Denial Denial::from_error(DomainError error) {
    std::string reason;
    if (error.code() == "policy.denied") {
        const auto& context = error.context();
        auto it = context.find("policy");
        reason = "policy " + (it == context.end() ? std::string("unknown") : it->second);
    } else {
        reason = error.message();
    }
    return Denial{std::move(reason), std::move(error)};
}

Denial Denial::validation(std::string field, std::string_view message) {
    return from_error(DomainError::validation(std::move(field), message));
}

std::expected<void, DomainError> check_run_gates(const policy::EffectivePolicy& policy) {
    if (auto ok = policy.require("execution.runbooks"); !ok) return ok;
    if (auto ok = policy.require("execution.scheduled_runbooks"); !ok) return ok;
    if (const auto* entry = policy.entry(kConfirmAll)) {
        if (const bool* on = entry->value.as_bool(); on && *on)
            return std::unexpected(DomainError::policy(
                std::string(kConfirmAll),
                "Your organization's policy requires an explicit confirmation for every target "
                "and step. Confirm to continue."));
    }
    return {};
}

std::expected<models::Server, std::string> server_gate(sqlite::Connection& c,
                                                       const policy::EffectivePolicy& policy,
                                                       std::string_view server_id) {
    auto server = database::get_server(c, server_id);
    if (!server) return std::unexpected("server unavailable: " + server.error().display());
    models::Server target = std::move(*server);
    if (auto ok = policy::require_connect_under(policy, c, target,
                                                {"protocols.ssh", "execution.runbooks"},
                                                policy::GrantCapability::Runbooks);
        !ok)
        return std::unexpected(Denial::from_error(std::move(ok.error())).reason);
    return target;
}

operations::alerts::OperatorAlert notice_alert(const ScheduleNotice& notice,
                                               clock::Wall::time_point now) {
    std::string message =
        fmt::format("Scheduled runbook \"{}\" {}", notice.runbook_name, notice.status);
    if (!notice.detail.empty()) message += ": " + notice.detail;
    operations::alerts::OperatorAlert alert;
    alert.id = uuid_v4();
    alert.rule_id = "runbook_schedule:" + notice.key;
    alert.metric = "runbook_schedule";
    alert.message = redaction::redact(message);
    alert.fired_at = time::format_rfc3339(std::chrono::time_point_cast<time::Clock::duration>(now),
                                          time::Fraction::kAuto, time::Offset::kPlusZero);
    alert.count = 1;
    return alert;
}

AppHost::AppHost(dispatch::AppHandle app, Deliver deliver, clock::Clock& clock)
    : app_(app), deliver_(std::move(deliver)), clock_(clock) {}

bool AppHost::is_locked() {
    auto state = app_.states ? app_.states->get<AppState>() : nullptr;
    if (!state) return true;
    return !require_unlocked(*state);
}

std::expected<policy::EffectivePolicy, DomainError> AppHost::gate(sqlite::Connection& c) {
    return policy::current(c);
}

void AppHost::changed() {
    (void)dispatch::page_events::emit("runbook-schedules-changed");
}

void AppHost::notify(const ScheduleNotice& notice) {
    auto state = app_.states ? app_.states->get<AppState>() : nullptr;
    if (!state) return;
    bool desktop = false;
    {
        auto db = state->db.lock();
        if (auto settings = database::load_settings(*db))
            desktop = settings->desktop_notifications_enabled;
    }
    std::vector<operations::alerts::OperatorAlert> alerts{notice_alert(notice, clock_.wall_now())};
    if (!deliver_) return;
    dispatch::Runtime::shared().post_waiting(
        [state = std::move(state), deliver = deliver_, alerts = std::move(alerts), desktop] {
            auto delivered = deliver(*state, "Runbook schedule", alerts, desktop);
            if (!delivered)
                startup_report::warn("scheduled runbook alert was not delivered: " +
                                     redaction::redact(delivered.error()));
        });
}

}  // namespace klv::runbook_scheduler

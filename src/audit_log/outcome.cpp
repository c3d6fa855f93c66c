#include "audit_log/outcome.hpp"

namespace klv::audit_log {

Classification classify(const DomainError& error) {
    const std::string code(error.code());
    if (code == "app.locked" || code == "account.required") return {AuditOutcome::denied, code};
    if (code == "policy.denied") {
        auto it = error.context().find("policy");
        return {AuditOutcome::denied,
                "policy " + (it == error.context().end() ? std::string("unknown") : it->second)};
    }
    if (auto it = error.context().find("field"); it != error.context().end())
        return {AuditOutcome::failed, code + " (" + it->second + ")"};
    return {AuditOutcome::failed, code};
}

void complete_from_error(AuditEvent& event, const DomainError& error) {
    Classification c = classify(error);
    event.outcome = event.fixed_outcome.value_or(c.outcome);
    if (!event.detail || event.detail->empty())
        event.detail = std::move(c.detail);
    else
        event.detail = *event.detail + " \u00b7 " + c.detail;
}

}  // namespace klv::audit_log

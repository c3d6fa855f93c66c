#include "app/startup/audit_events.hpp"

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"

namespace klv::startup {

std::optional<audit_log::AuditEvent> audit_event_named(std::string_view action) {
    const auto known = audit_log::AuditAction::from_name(action);
    if (!known) {
        startup_report::warn(fmt::format("unknown audit action {}: event not recorded", action));
        return std::nullopt;
    }
    return audit_log::AuditEvent(*known);
}

}  // namespace klv::startup

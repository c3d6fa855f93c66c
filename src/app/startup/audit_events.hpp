#pragma once
// The audit events that the app-lock and window commands describe by action name: the hooks of
// both modules name their actions as text, so that those modules need not depend on the audit
// log.

#include <optional>
#include <string_view>

#include "audit_log/event.hpp"

namespace klv::startup {

// The event of the named action; nothing, with a warning, for a name this build does not know
// (the event is then not recorded).
std::optional<audit_log::AuditEvent> audit_event_named(std::string_view action);

}  // namespace klv::startup

#pragma once
// The audit event of a file operation, the same for every pane: the server as the page named it,
// the target text and a detail that names the local side when there is one.

#include <optional>
#include <string_view>

#include "audit_log/event.hpp"

namespace klv::commands::files {

// `target` is a path, or "{from} → {to}" for two-path operations; with a local path the detail
// becomes "{detail} · local {localPath}". No outcome yet: observe() adds it. A local-pane event
// has no server, and an empty detail none.
audit_log::AuditEvent file_event(audit_log::AuditAction action,
                                 std::optional<std::string_view> server_id, std::string_view target,
                                 std::string_view detail,
                                 std::optional<std::string_view> local_path = std::nullopt);

}  // namespace klv::commands::files

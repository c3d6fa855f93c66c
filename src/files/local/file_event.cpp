#include "files/local/file_event.hpp"

#include <string>

namespace klv::commands::files {

audit_log::AuditEvent file_event(audit_log::AuditAction action,
                                 std::optional<std::string_view> server_id, std::string_view target,
                                 std::string_view detail,
                                 std::optional<std::string_view> local_path) {
    audit_log::AuditEvent event(action);
    if (server_id) event.server_id = std::string(*server_id);
    event.target = std::string(target);
    std::string text(detail);
    if (local_path) {
        text += " \u00b7 local ";
        text += *local_path;
    }
    if (!text.empty()) event.detail = std::move(text);
    return event;
}

}  // namespace klv::commands::files

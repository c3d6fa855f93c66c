#include "ai/control/tools/gate.hpp"

#include <fmt/format.h>

namespace klv::ai_control::tools {

using approval::Reason;

namespace {

std::string_view capability_word(Capability c) {
    switch (c) {
        case Capability::read:
            return "read";
        case Capability::input:
            return "input";
        case Capability::open:
            return "open";
        case Capability::run:
            return "run";
        case Capability::files:
            return "files";
        case Capability::close:
            return "close";
    }
    return "read";
}

}  // namespace

std::optional<GateVerdict> gate_for(std::string_view tool, const Permissions& permissions,
                                    const GateFlags& flags) {
    const auto capability = capability_for_tool(tool);
    if (!capability) return std::nullopt;
    const bool read_guarded = !flags.agent_session && !permissions.read_operator_sessions;
    if (tool == "send_input")
        return GateVerdict{*capability,
                           approval::ask_also(approval::decide(permissions, *capability,
                                                               flags.destructive, flags.production),
                                              {{!flags.agent_session, Reason::not_opened_by_agent},
                                               {flags.local_terminal, Reason::local_terminal}})};
    if (tool == "read_screen")
        return GateVerdict{
            *capability,
            approval::ask_also(approval::decide(permissions, *capability, false, false),
                               {{read_guarded, Reason::not_opened_by_agent}})};
    if (tool == "close_session")
        return GateVerdict{
            *capability,
            approval::ask_also(
                approval::decide(permissions, *capability, false, false),
                {{flags.production && permissions.production_always_ask, Reason::production},
                 {!flags.agent_session, Reason::not_opened_by_agent}})};
    return GateVerdict{*capability, approval::decide(permissions, *capability, flags.destructive,
                                                     flags.production)};
}

audit_log::AuditEvent blocked_event(const Call& call, Capability capability) {
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAiControlApproval)
                     .with_detail(fmt::format("{} \u00b7 blocked \u00b7 {} permission", call.tool,
                                              capability_word(capability)));
    event.outcome = audit_log::AuditOutcome::denied;
    // The builders change the event in place.
    if (call.command)
        (void)std::move(event).with_command(*call.command);
    else
        (void)std::move(event).with_target(call.tool);
    if (call.server_id) (void)std::move(event).with_server(*call.server_id);
    return event;
}

std::string too_long_text(std::size_t chars, std::size_t visible) {
    return fmt::format(
        "This needs the operator's approval, but it is {} characters long ({} once made visible) "
        "and the approval dialog shows at most {} in full. Nothing was sent. Split it into "
        "shorter steps, or put a long script in a file on the server first.",
        chars, visible, approval::kMaxDetailChars);
}

std::string approval_detail(std::string_view description, std::size_t earlier_typed,
                            const std::vector<PendingLine>& submitted) {
    if (submitted.empty()) return std::string(description);
    const PendingLine& first = submitted.front();
    if (first.opaque)
        return fmt::format(
            "{}\n\nThis runs a line edited with cursor, history, completion or other control "
            "keys, or one that re-runs a command from the shell history; Kelvantrim cannot tell "
            "what it contains. Typed so far: {}",
            description, first.text);
    if (earlier_typed > 0)
        return fmt::format("{}\n\nThis runs the line: {}", description, first.text);
    return std::string(description);
}

std::optional<std::string> typed_command(std::string_view text,
                                         const std::vector<PendingLine>& submitted) {
    std::string out;
    if (submitted.empty()) {
        out = std::string(text);
    } else {
        for (std::size_t i = 0; i < submitted.size(); ++i) {
            if (i > 0) out += '\n';
            out += submitted[i].text;
        }
    }
    if (out.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
    return out;
}

}  // namespace klv::ai_control::tools

#pragma once
// The permit rules of each tool, the refusal by permissions with its audit event, and the texts
// an approval of typed input shows. The steps that wait (permit, approve, stopped) are
// AiControlServer's.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/control/approval.hpp"
#include "ai/control/config.hpp"
#include "ai/control/tools/pipeline.hpp"
#include "audit_log/event.hpp"

namespace klv::ai_control::tools {

// What a tool body states about its call.
struct GateFlags {
    bool destructive = false;     // what runs or is typed is destructive, or cannot be known
    bool production = false;      // the server's environment is production
    bool agent_session = false;   // an agent opened the terminal session
    bool local_terminal = false;  // the session is a local shell
};

struct GateVerdict {
    Capability capability = Capability::read;
    approval::Verdict verdict;
};

// The capability of the tool and what its permission says; none for a name without one.
std::optional<GateVerdict> gate_for(std::string_view tool, const Permissions& permissions,
                                    const GateFlags& flags);

// The audit event of a call refused by the permission of its capability.
audit_log::AuditEvent blocked_event(const Call& call, Capability capability);

// The audit event of reading a terminal that no agent opened.
audit_log::AuditEvent operator_read_event(const terminal::screen::SessionMeta& meta,
                                          std::string_view mode);

// The refusal of a detail that the approval dialog could not show whole.
std::string too_long_text(std::size_t chars, std::size_t visible);
inline constexpr std::string_view kTooManyWaiting =
    "Too many actions already wait for the operator's approval (16); wait for an answer before "
    "asking again.";
inline constexpr std::string_view kDeclinedText = "The operator declined this action.";
inline constexpr std::string_view kTimedOutText =
    "The operator did not answer within 50 seconds, so the action was not performed.";
inline constexpr std::string_view kCancelledText =
    "The request was cancelled before the operator answered, so the action was not performed.";
inline constexpr std::string_view kWaitingProgress = "Waiting for the operator's approval";
// The first progress report comes this long into the wait, then one each time again.
inline constexpr std::chrono::seconds kProgressEvery{10};

struct Replayed;

// One line that typed input submits: its text, and whether cursor keys, history or completion
// edited it so that its text cannot be known.
struct PendingLine {
    std::string text;
    bool opaque = false;
    // The lines already submitted that the shell holds until the command they begin is complete
    // (a continuation, an open quote, a here-document, a trailing pipe), each ending in "\n". A
    // submitted line carries the whole command so far in `text` and leaves this empty.
    std::string earlier;

    // The input replayed over a copy of this line: the lines it submits, in order, and the line
    // left pending. This line stays as it is.
    Replayed apply(std::string_view input, std::optional<std::string_view> key,
                   bool press_enter) const;
    // What a Tab does: the shell completes at it (a word, a file name, a list of choices), so the
    // line can no longer be known.
    void tab();
    bool operator==(const PendingLine&) const = default;
};

struct Replayed {
    std::vector<PendingLine> submitted;
    PendingLine line;
};

// What an approval of typed input shows.
std::string approval_detail(std::string_view description, std::size_t earlier_typed,
                            const std::vector<PendingLine>& submitted);
// The command the typed input runs: the submitted lines, else the text; none when blank.
std::optional<std::string> typed_command(std::string_view text,
                                         const std::vector<PendingLine>& submitted);

}  // namespace klv::ai_control::tools

#pragma once
// One tool call from its request to its answer: the Call with its initial label, the checks every
// tool shares in a fixed order, the monitor line and the one text result. Also the helpers the
// tool bodies share: argument readers, the failure type, the JSON writer and the session label.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/control/config.hpp"
#include "ai/control/monitor.hpp"
#include "terminal/screen/registry.hpp"

namespace klv {
class DomainError;
}

namespace klv::ai_control {
class AiControl;
}

namespace klv::ai_control::tools {

using monitor::Outcome;

struct Failure {
    std::string message;
    Outcome outcome = Outcome::failed;

    static Failure failed(std::string message) { return {std::move(message), Outcome::failed}; }
    static Failure denied(std::string message) { return {std::move(message), Outcome::denied}; }
    bool operator==(const Failure&) const = default;
};

using CallResult = std::expected<std::string, Failure>;

// A DomainError as a failure: denied for an organisation policy, else failed.
Failure failure(const DomainError& error);

// The requesting peer's progress channel and the token the request carried.
struct Progress {
    nlohmann::json token;
    std::function<void(double progress, std::optional<double> total, std::string_view message)>
        send;
};

struct Call {
    std::string tool;
    // What the call sets out to do ("Type into …"), named as soon as the tool knows its target;
    // a failure reads this with its reason.
    std::string summary;
    // What it did ("Typed into …"), the line of a call that succeeded; empty: `summary`.
    std::string done;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> session_id;
    std::optional<std::string> command;
    std::stop_token cancel;
    std::optional<Progress> progress;

    void server(std::string_view id, std::string_view name);
    void session(const terminal::screen::SessionMeta& meta);
    // The monitor line of the finished call at `now_ms`.
    monitor::ActivityEntry entry(const CallResult& result, std::int64_t now_ms) const;
};

// The longest part of a failure's message that a monitor line keeps.
inline constexpr std::size_t kEntryMessageChars = 120;

// The initial label, made from the arguments before any check.
std::string initial_label(std::string_view tool, const nlohmann::json& args);
// A Call for the request: label, the string arguments the monitor and gate read, the token.
Call make_call(std::string_view tool, const nlohmann::json& args, std::stop_token cancel = {});

// Argument readers over one key of the argument object.
std::expected<std::string, Failure> required_str(const nlohmann::json& args, std::string_view key);
std::expected<std::optional<std::string>, Failure> optional_str(const nlohmann::json& args,
                                                                std::string_view key);
std::expected<std::optional<std::uint64_t>, Failure> optional_u64(const nlohmann::json& args,
                                                                  std::string_view key);
std::expected<std::optional<bool>, Failure> optional_bool(const nlohmann::json& args,
                                                          std::string_view key);

// Two-space indented JSON; "null" for a value that cannot be written.
std::string pretty(const nlohmann::json& value);
std::string session_label(const terminal::screen::SessionMeta& meta);
// The last n characters (Unicode scalar values) of the text.
std::string tail_chars(std::string_view text, std::size_t n);
std::string or_empty(std::string text);
// One line for an input: the text, "[key]", "[enter]", joined with spaces.
std::string describe_input(std::string_view text, std::optional<std::string_view> key,
                           bool press_enter);

// What dispatch needs from the world; each hook may be left empty where a test has none.
struct DispatchHooks {
    // The gate's refusal text, or none when the call may go on.
    std::function<std::optional<std::string>(const Call&)> gate;
    // The AI Control state, or none while it is not registered.
    std::function<AiControl*()> control;
    // The permissions of the capability check (empty: AiControl's).
    std::function<Permissions()> permissions;
    // The refusal of a capability set to deny (empty: the plain text, no audit).
    std::function<Failure(const Call&, Capability)> blocked;
    // The tool body; none when the name has no body.
    std::function<std::optional<CallResult>(Call&, const nlohmann::json&)> body;
};

// The shared checks in their order, then the body.
CallResult dispatch(Call& call, const nlohmann::json& args, const DispatchHooks& hooks);

// The text of a capability set to deny.
std::string blocked_text(Capability capability);

// The MCP tool result: one text content, redacted, and the error flag.
nlohmann::json answer(const CallResult& result);

// The bound on tool calls in flight in the process. A slot is held for the life of the guard.
inline constexpr std::size_t kMaxCallsInFlight = 32;
inline constexpr std::string_view kTooManyCalls =
    "Too many AI Control tool calls are running at once (32); wait for one to finish.";
class CallSlot {
  public:
    // None when all slots are taken.
    static std::optional<CallSlot> take();
    CallSlot(CallSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    CallSlot& operator=(CallSlot&&) = delete;
    ~CallSlot();
    static std::size_t in_flight();

  private:
    CallSlot() : held_(true) {}
    bool held_;
};

}  // namespace klv::ai_control::tools

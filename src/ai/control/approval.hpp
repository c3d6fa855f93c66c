#pragma once
// The operator approval queue: a tool call whose permission says "ask" waits here, at most 50
// seconds, for the operator's answer in the window. In memory only; at most 16 requests wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "ai/control/config.hpp"
#include "audit_log/event.hpp"
#include "base/clock.hpp"
#include "models/record.hpp"

namespace klv::ai_control::approval {

enum class ApprovalAction : std::uint8_t {
    open_ssh,
    open_local,
    send_input,
    run_command,
    read,
    sftp_list,
    close_session
};
enum class Reason : std::uint8_t {
    new_connection,
    destructive,
    production,
    permission,
    not_opened_by_agent,
    local_terminal
};
enum class Decision { approved, declined, timed_out, cancelled };

std::string_view action_word(ApprovalAction a);
std::string_view reason_word(Reason r);
std::string_view decision_text(Decision d);

struct Answer {
    bool approved = false;
    bool full_access = false;
};

struct ApprovalAsk {
    std::string title;
    std::string detail;
    std::vector<Reason> reasons;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::optional<std::string> command;
    ApprovalAction action = ApprovalAction::read;
};

struct ApprovalRequest {
    std::string id;
    ApprovalAction action = ApprovalAction::read;
    std::string title;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::string detail;
    std::uint64_t detail_chars = 0;
    std::vector<Reason> reasons;
    std::int64_t expires_at_ms = 0;
    std::optional<std::string> command;  // never written
    bool operator==(const ApprovalRequest&) const = default;
};

struct Verdict {
    enum class Kind { allow, ask, deny } kind = Kind::allow;
    std::vector<Reason> reasons;
};

inline constexpr std::int64_t kLimitMs = 50000;
inline constexpr std::size_t kMaxWaiting = 16;
inline constexpr std::size_t kMaxDetailChars = 2000;

// What the queue tells the window: the emit hook (event name, JSON text) and the attention hook
// (a new request, or none for a refresh of the title and tray).
struct Hooks {
    std::function<void(std::string_view, std::string)> emit;
    std::function<void(const ApprovalRequest*)> attention;
};

class Approvals {
  public:
    explicit Approvals(clock::Clock& clock) : clock_(&clock) {}

    // What the waiting call does every kPoll of its wait, given how long it has waited; it may
    // raise the stop signal.
    using Tick = std::function<void(clock::Mono::duration waited)>;
    static constexpr std::chrono::milliseconds kPoll{250};
    // Blocks until an answer, the stop signal, the limit or decline_all ends the request.
    Decision ask(const Hooks& hooks, const ApprovalAsk& ask, std::stop_token stop = {},
                 const Tick& tick = {});
    std::vector<ApprovalRequest> pending() const;
    std::size_t count() const;
    // True when no more requests may wait: the caller refuses before asking.
    bool full() const;
    bool answer(const std::string& id, Answer answer);
    void decline_all();
    bool full_access() const { return full_access_.load(); }
    // Swaps the flag under the queue's lock; with on and an id, answers that request approved
    // with full access. Returns the previous flag.
    bool swap_full_access(bool on, const std::optional<std::string>& id);

  private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Answer> answer;
        bool closed = false;
        bool waiting = true;
    };
    struct Pending {
        ApprovalRequest request;
        std::shared_ptr<Slot> slot;
    };
    static bool send(const std::shared_ptr<Slot>& slot, Answer answer);

    clock::Clock* clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> queue_;
    std::atomic<bool> full_access_{false};
};

Verdict decide(const Permissions& permissions, Capability capability, bool destructive,
               bool production);
Verdict ask_also(Verdict verdict, const std::vector<std::pair<bool, Reason>>& extra);
bool is_invisible(char32_t c);
// The visible detail, or its length in characters when that is more than 2000.
std::variant<std::string, std::size_t> displayable_detail(std::string_view text);
audit_log::AuditEvent decision_event(const ApprovalRequest& request, Decision decision,
                                     bool full_access);
std::string request_json(const ApprovalRequest& request);

}  // namespace klv::ai_control::approval

template <>
struct klv::records::Enum<klv::ai_control::approval::ApprovalAction> {
    using E = klv::ai_control::approval::ApprovalAction;
    static constexpr std::string_view name = "ApprovalAction";
    static constexpr std::array values = {
        std::pair{E::open_ssh, std::string_view("open_ssh")},
        std::pair{E::open_local, std::string_view("open_local")},
        std::pair{E::send_input, std::string_view("send_input")},
        std::pair{E::run_command, std::string_view("run_command")},
        std::pair{E::read, std::string_view("read")},
        std::pair{E::sftp_list, std::string_view("sftp_list")},
        std::pair{E::close_session, std::string_view("close_session")}};
};

template <>
struct klv::records::Enum<klv::ai_control::approval::Reason> {
    using E = klv::ai_control::approval::Reason;
    static constexpr std::string_view name = "ApprovalReason";
    static constexpr std::array values = {
        std::pair{E::new_connection, std::string_view("new_connection")},
        std::pair{E::destructive, std::string_view("destructive")},
        std::pair{E::production, std::string_view("production")},
        std::pair{E::permission, std::string_view("permission")},
        std::pair{E::not_opened_by_agent, std::string_view("not_opened_by_agent")},
        std::pair{E::local_terminal, std::string_view("local_terminal")}};
};

template <>
struct klv::records::Schema<klv::ai_control::approval::ApprovalRequest> {
    using R = klv::ai_control::approval::ApprovalRequest;
    static constexpr std::string_view name = "ApprovalRequest";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("action", &R::action),
                                              field("title", &R::title),
                                              field("server_id", &R::server_id, kOmitDefault),
                                              field("server_name", &R::server_name, kOmitDefault),
                                              field("environment", &R::environment, kOmitDefault),
                                              field("detail", &R::detail),
                                              field("detail_chars", &R::detail_chars),
                                              field("reasons", &R::reasons),
                                              field("expires_at_ms", &R::expires_at_ms),
                                              field("command", &R::command, kNeverWritten)};
};

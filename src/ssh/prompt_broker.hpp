#pragma once
// The process-wide broker of sign-in prompts: the askpass relays of background runs hand it the
// prompts they cannot answer themselves, and the page answers or dismisses them through the
// commands. The broker shows a prompt through its hooks (events to the page, attention to the
// window), keeps it until it is answered, dismissed, withdrawn by its run or expired, and
// remembers declines per server so that a caller can choose an unattended run next time.
//
// Without hooks nothing can be shown: prompts are declined at once. While the workspace is locked
// prompts are held back (not emitted) and shown once it is unlocked; their expiry keeps running.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "ssh/askpass.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::auth_prompt {

inline constexpr std::string_view kPromptEvent = "ssh-auth://prompt";
inline constexpr std::string_view kResolvedEvent = "ssh-auth://resolved";
// A prompt nobody answers is declined after this long, so that a run whose limit is suspended
// while it waits for its prompt cannot hang for ever.
inline constexpr std::chrono::seconds kExpiry{300};
// Declines older than this are forgotten.
inline constexpr std::chrono::seconds kDeclineMemory{600};
using askpass::kMaxAnswerBytes;

// What the audit hook records for an answered, declined or expired prompt (never the answer).
struct AuditRecord {
    std::optional<std::string> server_id;
    std::string target;   // the prompt text, redacted
    std::string detail;   // "<kind> <outcome>"
    bool failed = false;  // expired; answered and declined are the user's choice
};

struct Hooks {
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
    std::function<bool()> locked;
    std::function<void()> attention;
    std::function<void(const AuditRecord&)> audit;
};

// Replaces any hooks installed before, and tells the ssh argument builders that an interactive
// prompt can be shown from now on.
void install_hooks(Hooks hooks);
bool hooks_installed();

struct PromptRequest {
    std::optional<std::string> server_id;  // the profile the run was started for; none locally
    std::optional<std::string> server_name;
    askpass::RequestKind kind = askpass::RequestKind::Secret;
    std::string prompt;
};

enum class Resolution { Answered, Declined, Expired, Withdrawn };
std::string_view resolution_word(Resolution resolution);

struct Outcome {
    Resolution resolution = Resolution::Declined;
    // The answer when answered ("yes" for a confirm prompt; empty for a notice).
    vault_crypto::SecretString answer;
};

// One run's handle: withdrawing it resolves the run's waiting prompts as withdrawn, and any it
// asks afterwards at once.
class RunToken {
  public:
    RunToken();
    struct State;

  private:
    friend class Access;
    std::shared_ptr<State> state_;
};

// Blocks the calling relay thread until the prompt is resolved. A notice is shown (when it can
// be) and acknowledged at once; it is never kept pending.
Outcome ask(const PromptRequest& request, const RunToken& run);
// The run that asked ended first: its waiting prompts resolve "withdrawn".
void withdraw(const RunToken& run);

// The waiting prompt records, oldest first. Also shows the prompts the lock held back, when the
// workspace is no longer locked.
nlohmann::ordered_json pending();

struct Rejection {
    std::string field;
    std::string message;
};
inline constexpr std::string_view kNotPending = "this sign-in prompt is no longer pending";
inline constexpr std::string_view kBadAnswer =
    "the answer must be a single line of at most 4096 bytes";

std::expected<void, Rejection> answer(std::string_view id, std::string_view text);
std::expected<void, Rejection> dismiss(std::string_view id);

// Whether the user declined (or let expire) a prompt of this server within the last `seconds`.
bool declined_within(std::string_view server_id, std::int64_t seconds);

namespace testing {
void set_expiry(std::chrono::milliseconds expiry);
// Measures the expiry and the declines' ages on `clock` (which must outlive its use) for the
// prompts asked from now on.
void set_clock(clock::Clock& clock);
// Forgets the hooks, every prompt, every decline, and restores the expiry and the system clock.
void reset();
}  // namespace testing

}  // namespace klv::auth_prompt

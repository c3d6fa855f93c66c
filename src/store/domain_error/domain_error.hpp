#pragma once
// DomainError: the one error every backend command returns to the page. It carries a stable code,
// a message that is safe to show (redacted when it comes from the caller), whether trying again
// can help, a fresh correlation id that ties what the user sees to the log, and a small map of
// context values. An internal failure never shows its cause: the cause goes to the log, redacted,
// under the correlation id.
//
// Module klv_domain_error (src/store/domain_error/): `klv::DomainError`, the error every command
// returns; an internal failure whose cause the keyring marked unreachable (`kKeyringErrorDomain`,
// `kKeyringUnreachableCode`) becomes `keyring.unavailable` with the reason, and one that is a full
// disk (SQLite's SQLITE_FULL or its text, which names the disk holding the workspace; ENOSPC or
// EDQUOT of a file, with what was being written) becomes `storage.full`, never "An unexpected
// internal error occurred."; `reject_known_secret` (`known_secret.hpp`).

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace klv {

// A code is constant text chosen where the error is raised, never built at run time; the
// consteval constructor makes a computed code a compile error.
class ErrorCode {
  public:
    consteval ErrorCode(const char* code) : code_(code) {}  // NOLINT: literals convert implicitly
    std::string_view view() const { return code_; }

  private:
    const char* code_;
};

// The error domain and code the keyring layer marks its cause link with when the desktop's
// Secret Service cannot be reached at all; internal() turns such a cause into the error of
// keyring_unavailable, since it is no fault of the application and the user can mend it.
inline constexpr std::string_view kKeyringErrorDomain = "keyring";
inline constexpr int kKeyringUnreachableCode = 2;

// Codes for which repeating the same request later can succeed, across every subsystem.
bool is_retryable_code(std::string_view code);

class DomainError {
  public:
    using Context = std::map<std::string, std::string>;  // ordered by key, byte order

    // An internal failure; a cause that is an unreachable keyring gives keyring_unavailable.
    static DomainError internal(const Error& cause);
    static DomainError internal(std::string_view cause);
    static DomainError internal(const std::exception& cause);
    static DomainError validation(std::string field, std::string_view message);
    static DomainError policy(std::string policy_key, std::string_view message);
    static DomainError remote(std::string_view message);
    // "keyring.unavailable": the desktop keyring (Secret Service) cannot be reached; `reason`
    // says why (no session bus, no keyring daemon on it, no answer).
    static DomainError keyring_unavailable(std::string_view reason);
    // The general constructor for codes a feature chooses itself (sync., connect., app_lock., ...).
    static DomainError sync(ErrorCode code, std::string_view message, bool retryable,
                            Context context);
    static DomainError account(ErrorCode code, std::string_view message);
    static DomainError account_required(std::string command);
    static DomainError app_locked(std::string command);

    std::string_view code() const { return code_.view(); }
    const std::string& message() const { return message_; }
    bool retryable() const { return retryable_; }
    const std::string& correlation_id() const { return correlation_id_; }
    const Context& context() const { return context_; }

    // The same error (code, context, correlation id, retry flag) with another message, redacted:
    // a caller that knows which item failed puts its name in front.
    DomainError with_message(std::string_view message) const;

    // The object the page receives: exactly code, context, correlation_id, message, retryable.
    nlohmann::json to_json() const;
    std::string to_json_text() const { return to_json().dump(); }

  private:
    DomainError(ErrorCode code, std::string message, bool retryable, Context context);

    ErrorCode code_;
    std::string message_;
    bool retryable_;
    std::string correlation_id_;
    Context context_;
};

inline constexpr std::string_view kInternalMessage = "An unexpected internal error occurred.";
// The text of keyring.unavailable around its reason.
inline constexpr std::string_view kKeyringUnavailableFormat =
    "the desktop keyring (Secret Service) cannot be reached: {}. Kelvantrim keeps its secrets "
    "there: use it in a desktop session, or start a Secret Service (such as gnome-keyring) on "
    "this session's D-Bus, then try again";
inline constexpr std::string_view kAccountRequiredMessage = "Sign in to Kelvantrim to continue.";
inline constexpr std::string_view kAppLockedMessage =
    "Kelvantrim is locked. Unlock the workspace to continue.";

}  // namespace klv

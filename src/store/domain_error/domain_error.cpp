#include "store/domain_error/domain_error.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "store/redaction/redaction.hpp"

namespace klv {
namespace {

constexpr std::array<std::string_view, 11> kRetryable = {
    "remote.operation_failed", "remote.pty_busy",     "app.locked",
    "account.required",        "sync.offline",        "sync.keyring",
    "sync.throttled",          "connect.busy",        "connect.rate_limited",
    "connect.offline",         "keyring.unavailable",
};

DomainError::Context command_context(std::string command) {
    DomainError::Context ctx;
    if (!command.empty()) ctx.emplace("command", std::move(command));
    return ctx;
}

DomainError::Context one(std::string key, std::string value) {
    DomainError::Context ctx;
    ctx.emplace(std::move(key), std::move(value));
    return ctx;
}

}  // namespace

bool is_retryable_code(std::string_view code) {
    return std::find(kRetryable.begin(), kRetryable.end(), code) != kRetryable.end();
}

DomainError::DomainError(ErrorCode code, std::string message, bool retryable, Context context)
    : code_(code),
      message_(std::move(message)),
      retryable_(retryable || is_retryable_code(code.view())),
      correlation_id_(uuid_v4()),
      context_(std::move(context)) {}

DomainError DomainError::internal(std::string_view cause) {
    DomainError e("internal.unexpected", std::string(kInternalMessage), false, {});
    startup_report::error("internal backend error [" + e.correlation_id_ +
                          "]: " + redaction::redact(cause));
    return e;
}

// The whole chain reaches the log: the outermost message alone rarely says what went wrong.
DomainError DomainError::internal(const Error& cause) {
    if (const Error::Link* keyring = cause.find(kKeyringErrorDomain);
        keyring != nullptr && keyring->code == kKeyringUnreachableCode)
        return keyring_unavailable(keyring->message);
    return internal(std::string_view(cause.display()));
}

DomainError DomainError::keyring_unavailable(std::string_view reason) {
    return DomainError(
        "keyring.unavailable",
        redaction::redact(fmt::format(fmt::runtime(kKeyringUnavailableFormat), reason)), true, {});
}

DomainError DomainError::internal(const std::exception& cause) {
    return internal(std::string_view(cause.what()));
}

DomainError DomainError::validation(std::string field, std::string_view message) {
    return DomainError("validation.invalid_value", redaction::redact(message), false,
                       one("field", std::move(field)));
}

DomainError DomainError::with_message(std::string_view message) const {
    DomainError renamed = *this;
    renamed.message_ = redaction::redact(message);
    return renamed;
}

DomainError DomainError::policy(std::string policy_key, std::string_view message) {
    return DomainError("policy.denied", redaction::redact(message), false,
                       one("policy", std::move(policy_key)));
}

DomainError DomainError::remote(std::string_view message) {
    return DomainError("remote.operation_failed", redaction::redact(message), true, {});
}

DomainError DomainError::sync(ErrorCode code, std::string_view message, bool retryable,
                              Context context) {
    return DomainError(code, redaction::redact(message), retryable, std::move(context));
}

DomainError DomainError::account(ErrorCode code, std::string_view message) {
    return DomainError(code, redaction::redact(message), false, {});
}

DomainError DomainError::account_required(std::string command) {
    return DomainError("account.required", std::string(kAccountRequiredMessage), true,
                       command_context(std::move(command)));
}

DomainError DomainError::app_locked(std::string command) {
    return DomainError("app.locked", std::string(kAppLockedMessage), true,
                       command_context(std::move(command)));
}

nlohmann::json DomainError::to_json() const {
    nlohmann::json ctx = nlohmann::json::object();
    for (const auto& [k, v] : context_)
        ctx[k] = v;
    // nlohmann::json keeps object members ordered by name, which is the order the page expects.
    nlohmann::json j = nlohmann::json::object();
    j["code"] = std::string(code_.view());
    j["context"] = std::move(ctx);
    j["correlation_id"] = correlation_id_;
    j["message"] = message_;
    j["retryable"] = retryable_;
    return j;
}

}  // namespace klv

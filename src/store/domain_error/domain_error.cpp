#include "store/domain_error/domain_error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/dirs.hpp"
#include "base/random.hpp"
#include "store/redaction/redaction.hpp"

namespace klv {
namespace {

constexpr std::array<std::string_view, 12> kRetryable = {
    "remote.operation_failed", "remote.pty_busy",     "app.locked",
    "account.required",        "sync.offline",        "sync.keyring",
    "sync.throttled",          "connect.busy",        "connect.rate_limited",
    "connect.offline",         "keyring.unavailable", "storage.full",
};

// SQLite's primary result code SQLITE_FULL and its text, which also arrives as plain text from
// callers that pass a failure on as its message.
constexpr int kSqliteFull = 13;
constexpr std::string_view kSqliteFullText = "database or disk is full";

bool sqlite_full(const Error& cause) {
    for (const Error::Link& link : cause.chain())
        if (link.domain == "sqlite" && (link.code & 0xff) == kSqliteFull) return true;
    return false;
}

// The link before an errno link for a full disk or an exhausted quota: what was being written.
// Nothing when the chain holds no such cause.
std::optional<std::string> no_space_context(const Error& cause) {
    const auto& links = cause.chain();
    for (std::size_t i = 0; i < links.size(); ++i)
        if (links[i].domain == "errno" && (links[i].code == ENOSPC || links[i].code == EDQUOT))
            return i > 0 ? links[i - 1].message : std::string();
    return std::nullopt;
}

// The texts of storage.full: the workspace's disk (around its folder), and another file's write.
constexpr std::string_view kWorkspaceDiskFullFormat =
    "The disk holding the workspace ({}) is full, so this could not be saved. Free some space on "
    "it, then try again.";
constexpr std::string_view kDiskFullWhileFormat =
    "The disk is full ({}). Free some space on it, then try again.";
constexpr std::string_view kDiskFullMessage =
    "The disk is full. Free some space on it, then try again.";

std::string workspace_full_message() {
    auto folder = dirs::app_data();
    return folder ? fmt::format(fmt::runtime(kWorkspaceDiskFullFormat), folder->string())
                  : fmt::format(fmt::runtime(kWorkspaceDiskFullFormat), "its folder");
}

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

// "storage.full": a write failed for want of space, which is no fault of the application and
// which the operator can mend; retryable once space is freed. The cause goes to the log under the
// correlation id, as an internal failure's does.
DomainError storage_full(std::string_view message, std::string_view cause) {
    DomainError e = DomainError::sync("storage.full", message, true, {});
    startup_report::error("disk full [" + e.correlation_id() + "]: " + redaction::redact(cause));
    return e;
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
    if (cause.find(kSqliteFullText) != std::string_view::npos)
        return storage_full(workspace_full_message(), cause);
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
    // A full disk is no fault of the application, and the operator can mend it.
    if (sqlite_full(cause)) return storage_full(workspace_full_message(), cause.display());
    if (auto writing = no_space_context(cause))
        return storage_full(writing->empty()
                                ? std::string(kDiskFullMessage)
                                : fmt::format(fmt::runtime(kDiskFullWhileFormat), *writing),
                            cause.display());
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

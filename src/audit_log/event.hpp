#pragma once
// The vocabulary of the audit log: the closed list of actions, the three outcomes, the event that
// feature code builds and hands to the writer, and the stored entry the writer makes of it.
//
// Module klv_audit_log (src/audit_log/): audit events, text cleaning (cut at
// `terminal_history::first_inline_secret_offset`) and command summaries, the store and its hash
// chain, retention, the writer thread (batches in one transaction with statements kept across
// batches; `stop` at exit), outcome helpers, listing, verification (storage-order walk, hashing on
// helper threads), exports, the commands `audit_log_list`/`audit_log_verify`/`audit_log_export`
// (`register_commands`), `install_settings_hooks` (forced machine-policy settings, the
// full-command-text switch).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time.hpp"

namespace klv::audit_log {

enum class AuditOutcome { ok, denied, failed };

std::string_view outcome_text(AuditOutcome outcome);
std::optional<AuditOutcome> outcome_from_text(std::string_view text);

class AuditAction {
  public:
    enum Value : std::uint16_t {
#define KLV_AUDIT_ACTION(id, name) id,
#include "audit_log/actions.inc"
#undef KLV_AUDIT_ACTION
        kCount
    };

    constexpr AuditAction(Value value) : value_(value) {}  // NOLINT: enumerators convert
    constexpr Value value() const {
        return value_;
    }
    bool operator==(const AuditAction&) const = default;

    std::string_view as_str() const;
    bool is_protected() const;
    // An event of access or trust (tokens, permissions, full access, approvals and declines, key
    // trust, grants, sign-in, the locks): each one stays its own row, never folded into a repeat.
    bool is_security_event() const;

    // Every action in declaration order.
    static std::span<const AuditAction> all();
    // The action with exactly this name.
    static std::optional<AuditAction> from_name(std::string_view name);

  private:
    Value value_;
};

struct AuditEvent {
    AuditAction action;
    AuditOutcome outcome = AuditOutcome::ok;
    std::optional<AuditOutcome> fixed_outcome;
    std::optional<std::string> server_id;
    std::optional<std::string> target;
    std::optional<std::string> detail;
    time::Clock::time_point occurred_at = time::Clock::now();
    bool is_command = false;

    explicit AuditEvent(AuditAction a) : action(a) {}

    // Sets `target` to the command line and marks it as one.
    void set_command(std::string_view command_line);

    // Builders that chain: AuditEvent(action).with_server(id).with_detail("csv"). Setting a field
    // again replaces it; with_target leaves `is_command` as it was.
    AuditEvent&& with_server(std::string_view id) && {
        server_id = std::string(id);
        return std::move(*this);
    }
    AuditEvent&& with_target(std::string_view text) && {
        target = std::string(text);
        return std::move(*this);
    }
    AuditEvent&& with_detail(std::string_view text) && {
        detail = std::string(text);
        return std::move(*this);
    }
    AuditEvent&& with_command(std::string_view line) && {
        set_command(line);
        return std::move(*this);
    }
};

struct AuditEntry {
    std::string id;
    std::string occurred_at;
    std::string action;
    std::string outcome;
    std::uint32_t count = 1;
    std::optional<std::string> server_id;
    std::optional<std::string> target;
    std::optional<std::string> detail;
    std::optional<std::int64_t> seq;
    std::optional<std::string> hash;

    bool operator==(const AuditEntry&) const = default;
};

// The entry as the page receives it: keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const AuditEntry& entry);

// The stored time form: RFC 3339 in UTC with exactly three fraction digits and "Z".
std::string format_time(time::Clock::time_point t);
// Any RFC 3339 date and time with an offset ("Z", "z" or +hh:mm), as an instant.
std::optional<time::Clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace klv::audit_log

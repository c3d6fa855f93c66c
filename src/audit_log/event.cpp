#include "audit_log/event.hpp"

#include "policy/catalog/rfc3339.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <unordered_map>

namespace klv::audit_log {

namespace {

constexpr std::array<std::string_view, AuditAction::kCount> kNames = {
#define KLV_AUDIT_ACTION(id, name) name,
#include "audit_log/actions.inc"
#undef KLV_AUDIT_ACTION
};

constexpr std::array<AuditAction, AuditAction::kCount> kAll = {
#define KLV_AUDIT_ACTION(id, name) AuditAction::id,
#include "audit_log/actions.inc"
#undef KLV_AUDIT_ACTION
};

const std::unordered_map<std::string_view, AuditAction>& by_name() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, AuditAction>();
        for (AuditAction a : kAll)
            m->emplace(a.as_str(), a);
        return m;
    }();
    return *map;
}

}  // namespace

std::string_view outcome_text(AuditOutcome outcome) {
    switch (outcome) {
        case AuditOutcome::ok:
            return "ok";
        case AuditOutcome::denied:
            return "denied";
        case AuditOutcome::failed:
            return "failed";
    }
    return "failed";
}

std::optional<AuditOutcome> outcome_from_text(std::string_view text) {
    if (text == "ok") return AuditOutcome::ok;
    if (text == "denied") return AuditOutcome::denied;
    if (text == "failed") return AuditOutcome::failed;
    return std::nullopt;
}

std::string_view AuditAction::as_str() const {
    return kNames[value_];
}

bool AuditAction::is_protected() const {
    std::string_view n = as_str();
    return n.starts_with("app_lock.") || n.starts_with("backup.") || n.starts_with("audit.") ||
           value_ == kRemoteConnectIncoming || value_ == kSettingsWeakened ||
           value_ == kAiControlConfigure || value_ == kRecordingDelete;
}

bool AuditAction::is_security_event() const {
    const std::string_view n = as_str();
    if (n.starts_with("app_lock.") || n.starts_with("host_key.") || n.starts_with("access.") ||
        n.starts_with("license.sign_") || n.starts_with("sync.") ||
        n.starts_with("runbook.approval."))
        return true;
    switch (value_) {
        case kAiControlConfigure:
        case kAiControlApproval:
        case kRemoteConnectIncoming:
        case kRemoteConnectOutgoing:
        case kSshKeyInstall:
        case kSshAuthPrompt:
        case kSettingsWeakened:
        case kVaultRekey:
            return true;
        default:
            return false;
    }
}

std::span<const AuditAction> AuditAction::all() {
    return kAll;
}

std::optional<AuditAction> AuditAction::from_name(std::string_view name) {
    const auto& m = by_name();
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

void AuditEvent::set_command(std::string_view command_line) {
    target = std::string(command_line);
    is_command = true;
}

nlohmann::ordered_json to_json(const AuditEntry& e) {
    auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["occurred_at"] = e.occurred_at;
    j["action"] = e.action;
    j["outcome"] = e.outcome;
    j["count"] = e.count;
    j["server_id"] = opt(e.server_id);
    j["target"] = opt(e.target);
    j["detail"] = opt(e.detail);
    j["seq"] = e.seq ? nlohmann::ordered_json(*e.seq) : nlohmann::ordered_json(nullptr);
    j["hash"] = opt(e.hash);
    return j;
}

std::string format_time(time::Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kMillis, time::Offset::kZ);
}

std::optional<time::Clock::time_point> parse_rfc3339(std::string_view text) {
    return rfc3339::parse(text);
}

}  // namespace klv::audit_log

#include "runbooks/execution/approval_plan.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/try.hpp"
#include "models/environment.hpp"
#include "runbooks/conditions.hpp"
#include "ssh/remote_text.hpp"

namespace klv::runbook_approval {
namespace {

constexpr std::array kKinds = {std::string_view("interactive"), std::string_view("schedule")};
constexpr std::array kScheduleFields = {std::string_view("cron"),
                                        std::string_view("allow_unattended_confirmations"),
                                        std::string_view("allow_production")};

std::string_view type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::array:
            return "a sequence";
        case nlohmann::json::value_t::object:
            return "a map";
        default:
            return "a number";
    }
}

Error purpose_error(std::string message) {
    return Error(std::move(message));
}

Result<ApprovalPurpose::Kind> read_kind(const nlohmann::json& v) {
    if (!v.is_string())
        return std::unexpected(
            purpose_error(records::invalid_type(type_name(v), "variant identifier")));
    const auto& s = v.get_ref<const std::string&>();
    if (s == kKinds[0]) return ApprovalPurpose::Kind::interactive;
    if (s == kKinds[1]) return ApprovalPurpose::Kind::schedule;
    return std::unexpected(purpose_error(records::unknown_variant(s, kKinds)));
}

Result<std::string> read_text(const nlohmann::json& v) {
    if (!v.is_string())
        return std::unexpected(purpose_error(records::invalid_type(type_name(v), "a string")));
    return v.get<std::string>();
}

Result<bool> read_flag(const nlohmann::json& v) {
    if (!v.is_boolean())
        return std::unexpected(purpose_error(records::invalid_type(type_name(v), "a boolean")));
    return v.get<bool>();
}

void write_purpose(std::string& out, const ApprovalPurpose& p) {
    out.append(R"({"kind":"schedule","cron":)");
    records::write_string(out, p.cron);
    out.append(R"(,"allow_unattended_confirmations":)");
    out.append(p.allow_unattended_confirmations ? "true" : "false");
    out.append(R"(,"allow_production":)");
    out.append(p.allow_production ? "true" : "false");
    out.push_back('}');
}

}  // namespace

ApprovalPurpose ApprovalPurpose::schedule(std::string_view cron,
                                          bool allow_unattended_confirmations,
                                          bool allow_production) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = cron.find_first_not_of(blanks);
    cron = first == std::string_view::npos ? std::string_view() : cron.substr(first);
    cron = cron.substr(0, cron.find_last_not_of(blanks) + 1);
    return {Kind::schedule, std::string(cron), allow_unattended_confirmations, allow_production};
}

Result<ApprovalPurpose> read_purpose(const nlohmann::json& value) {
    ApprovalPurpose p;
    if (value.is_object()) {
        const auto kind = value.find("kind");
        if (kind == value.end())
            return std::unexpected(purpose_error(records::missing_field("kind")));
        p.kind = KLV_TRY(read_kind(*kind));
        if (p.kind == ApprovalPurpose::Kind::interactive) return p;
        for (const auto& [key, member] : value.items()) {
            if (key == "kind") continue;
            if (std::find(kScheduleFields.begin(), kScheduleFields.end(), key) ==
                kScheduleFields.end())
                return std::unexpected(purpose_error(records::unknown_field(key, kScheduleFields)));
        }
        for (const auto name : kScheduleFields)
            if (!value.contains(name))
                return std::unexpected(purpose_error(records::missing_field(name)));
        p.cron = KLV_TRY(read_text(value["cron"]));
        p.allow_unattended_confirmations =
            KLV_TRY(read_flag(value["allow_unattended_confirmations"]));
        p.allow_production = KLV_TRY(read_flag(value["allow_production"]));
        return p;
    }
    if (value.is_array()) {
        if (value.empty())
            return std::unexpected(purpose_error(records::invalid_length(0, "variant identifier")));
        p.kind = KLV_TRY(read_kind(value[0]));
        if (p.kind == ApprovalPurpose::Kind::interactive) {
            if (value.size() != 1)
                return std::unexpected(purpose_error(
                    records::invalid_length(value.size() - 1, "unit variant interactive")));
            return p;
        }
        if (value.size() != 4)
            return std::unexpected(purpose_error(records::invalid_length(
                value.size() - 1, "struct variant ApprovalPurpose::schedule with 3 elements")));
        p.cron = KLV_TRY(read_text(value[1]));
        p.allow_unattended_confirmations = KLV_TRY(read_flag(value[2]));
        p.allow_production = KLV_TRY(read_flag(value[3]));
        return p;
    }
    return std::unexpected(purpose_error(
        records::invalid_type(type_name(value), "internally tagged enum ApprovalPurpose")));
}

ApprovalPlan ApprovalPlan::for_purpose(std::string_view runbook_id,
                                       const runbooks::RunbookPreview& preview,
                                       std::span<const models::Server> servers,
                                       const ApprovalPurpose& purpose) {
    ApprovalPlan plan;
    plan.version = 1;
    plan.runbook_id = std::string(runbook_id);
    plan.runbook_name = preview.spec.name;
    plan.runbook_version = preview.source_version;
    plan.on_failure = preview.spec.on_failure;

    bool with_tags = false;
    for (const auto& step : preview.spec.steps) {
        if (!step.when) continue;
        auto parsed = runbook_conditions::parse(*step.when);
        if (parsed && parsed->reads_tags()) {
            with_tags = true;
            break;
        }
    }
    plan.targets.reserve(servers.size());
    for (const auto& s : servers) {
        ApprovalTarget t{s.id, s.name, s.host, s.port, s.username, s.environment, std::nullopt};
        if (with_tags) t.tags = s.tags;
        plan.targets.push_back(std::move(t));
    }
    std::stable_sort(plan.targets.begin(), plan.targets.end(),
                     [](const ApprovalTarget& a, const ApprovalTarget& b) { return a.id < b.id; });
    plan.targets.erase(
        std::unique(plan.targets.begin(), plan.targets.end(),
                    [](const ApprovalTarget& a, const ApprovalTarget& b) { return a.id == b.id; }),
        plan.targets.end());

    plan.steps.reserve(preview.steps.size());
    for (const auto& step : preview.steps) {
        ApprovalStep s;
        s.name = step.name;
        s.command = step.command;
        s.requires_confirmation = step.requires_confirmation;
        if (step.rollback) s.rollback = step.rollback->command;
        s.timeout_seconds = step.timeout_seconds;
        s.id = step.id;
        s.when = step.when;
        s.continue_on_error = step.continue_on_error;
        plan.steps.push_back(std::move(s));
    }
    plan.condition_values = runbooks::condition_values(preview);
    plan.purpose = purpose;
    return plan;
}

std::string ApprovalPlan::to_bytes() const {
    std::string out;
    out.reserve(128);
    records::write_to(out, *this);
    if (purpose.kind == ApprovalPurpose::Kind::schedule) {
        out.pop_back();  // the closing brace
        out.append(R"(,"purpose":)");
        write_purpose(out, purpose);
        out.push_back('}');
    }
    return out;
}

std::string ApprovalPlan::hash() const {
    return remote_text::sha256_hex(to_bytes());
}

bool ApprovalPlan::targets_production() const {
    return std::any_of(targets.begin(), targets.end(), [](const ApprovalTarget& t) {
        return environment::is_production(t.environment);
    });
}

Result<ApprovalPlan> read_plan(std::string_view bytes) {
    auto plan = KLV_TRY(records::read<ApprovalPlan>(bytes));
    if (plan.purpose_read) plan.purpose = KLV_TRY(read_purpose(*plan.purpose_read));
    plan.purpose_read.reset();
    return plan;
}

}  // namespace klv::runbook_approval

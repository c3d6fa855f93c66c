#include "team/server_access/access.hpp"

#include <array>
#include <utility>

namespace klv::resource_access {

namespace {

constexpr std::array kNames = {std::pair{Access::view, std::string_view("view")},
                               std::pair{Access::use, std::string_view("use")},
                               std::pair{Access::edit, std::string_view("edit")},
                               std::pair{Access::approve, std::string_view("approve")},
                               std::pair{Access::manage, std::string_view("manage")}};

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

void add_named(AccessSet& out, const nlohmann::json& list) {
    if (!list.is_array()) return;
    for (const auto& entry : list) {
        if (!entry.is_string()) continue;
        if (auto level = parse(entry.get_ref<const std::string&>())) {
            const auto more = implied(*level);
            out.insert(more.begin(), more.end());
        }
    }
}

}  // namespace

std::optional<Access> parse(std::string_view name) {
    for (const auto& [level, text] : kNames)
        if (text == name) return level;
    return std::nullopt;
}

std::string_view name_of(Access level) {
    for (const auto& [l, text] : kNames)
        if (l == level) return text;
    return "view";
}

std::vector<std::string> names(const AccessSet& levels) {
    std::vector<std::string> out;
    for (Access level : levels)
        out.emplace_back(name_of(level));
    return out;
}

AccessSet implied(Access level) {
    switch (level) {
        case Access::view:
            return {Access::view};
        case Access::use:
            return {Access::view, Access::use};
        case Access::edit:
            return {Access::view, Access::use, Access::edit};
        case Access::approve:
            return {Access::view, Access::approve};
        case Access::manage:
            return {Access::view, Access::use, Access::edit, Access::approve, Access::manage};
    }
    return {};
}

AccessSet effective(const std::optional<ResourceAccessClaim>& claim, std::string_view org_id,
                    const std::optional<std::string>& resource_id, std::string_view role) {
    if (claim) {
        for (const auto& entry : claim->orgs) {
            if (!same_ascii_case_insensitive(entry.org_id, org_id)) continue;
            AccessSet out;
            if (resource_id) {
                for (const auto& runbook : entry.runbooks) {
                    if (!same_ascii_case_insensitive(runbook.id, *resource_id)) continue;
                    add_named(out, runbook.permissions);
                    return out;
                }
            }
            add_named(out, entry.vault);
            return out;
        }
    }
    if (role == "writer") return implied(Access::manage);
    return implied(Access::use);
}

}  // namespace klv::resource_access

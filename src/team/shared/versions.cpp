#include "team/shared/versions.hpp"

#include <algorithm>
#include <utility>

#include "runbooks/reader.hpp"
#include "runbooks/versions.hpp"

namespace klv::team_shared {

std::vector<RunbookVersionData> version_list(const RunbookData& data) {
    if (!data.versions.empty()) return data.versions;
    RunbookVersionData implicit;
    implicit.number = 1;
    implicit.plan_hash = runbook_versions::plan_hash_of(data.content_yaml);
    return {implicit};
}

std::vector<RunbookVersionData> version_views(const RunbookData& data) {
    auto list = version_list(data);
    list.back().content_yaml = data.content_yaml;
    std::reverse(list.begin(), list.end());
    return list;
}

namespace {

void apply_yaml_budget(std::vector<RunbookVersionData>& list, std::size_t current_length) {
    const std::size_t room = current_length >= kYamlCeiling ? 0 : kYamlCeiling - current_length;
    const std::size_t budget = std::min(room, kOlderYamlCap);
    std::size_t total = 0;
    for (const auto& v : list)
        if (v.content_yaml) total += v.content_yaml->size();
    for (auto& v : list) {
        if (total <= budget) break;
        if (!v.content_yaml) continue;
        total -= v.content_yaml->size();
        v.content_yaml.reset();
    }
}

}  // namespace

std::optional<RunbookData> with_new_version(std::optional<RunbookData> current, std::string name,
                                            std::string description, std::string content_yaml,
                                            std::string_view author, std::string_view at,
                                            std::optional<std::uint32_t> restored_from) {
    if (current && current->name == name && current->description == description &&
        current->content_yaml == content_yaml)
        return std::nullopt;
    std::vector<RunbookVersionData> list;
    std::uint32_t number = 1;
    if (current) {
        list = version_list(*current);
        list.back().content_yaml = std::move(current->content_yaml);
        number = list.back().number + 1;
    }
    RunbookVersionData next;
    next.number = number;
    next.author = std::string(author);
    next.created_at = std::string(at);
    next.plan_hash = runbook_versions::plan_hash_of(content_yaml);
    next.restored_from = restored_from;
    list.push_back(std::move(next));
    if (list.size() > kMaxVersions)
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxVersions));
    apply_yaml_budget(list, content_yaml.size());
    return RunbookData{std::move(name), std::move(description), std::move(content_yaml),
                       std::move(list)};
}

Result<RunbookData> restore_version(RunbookData data, std::uint32_t number, std::string_view author,
                                    std::string_view at) {
    const auto views = version_views(data);
    const auto chosen =
        std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.number == number; });
    if (chosen == views.end()) return fail(std::string(kNoSuchVersion));
    if (!chosen->content_yaml) return fail(std::string(kYamlNotKept));
    auto spec = runbook_runner::parse(*chosen->content_yaml);
    if (!spec) return fail(spec.error().message());
    auto next = with_new_version(std::move(data), spec->name, spec->description,
                                 *chosen->content_yaml, author, at, number);
    if (!next) return fail(std::string(kAlreadyCurrent));
    return std::move(*next);
}

}  // namespace klv::team_shared

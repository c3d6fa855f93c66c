// A shared runbook's version list comes from other members' devices: whatever it holds, the
// views, a new version and a restore keep the list's promises (the newest 200 entries, the
// current entry without YAML of its own, older YAML within its budget, restores naming the
// version they restored).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "team/items/kinds/team_item.hpp"
#include "team/shared/versions.hpp"

namespace {

using klv::team_shared::RunbookData;

std::size_t held(const RunbookData& d) {
    std::size_t total = 0;
    for (const auto& v : d.versions)
        if (v.content_yaml) total += v.content_yaml->size();
    return total;
}

void check(const RunbookData& before, const RunbookData& after) {
    const auto& list = after.versions;
    if (list.empty() || list.size() > klv::team_shared::kMaxVersions) __builtin_trap();
    if (list.back().content_yaml) __builtin_trap();
    const std::size_t cur = after.content_yaml.size();
    const std::size_t room =
        cur >= klv::team_shared::kYamlCeiling ? 0 : klv::team_shared::kYamlCeiling - cur;
    const std::size_t budget =
        room < klv::team_shared::kOlderYamlCap ? room : klv::team_shared::kOlderYamlCap;
    // Older entries of the stored list may already exceed it; the new list never does.
    if (held(after) > budget) __builtin_trap();
    const auto previous = klv::team_shared::version_list(before).back().number;
    if (previous != std::numeric_limits<std::uint32_t>::max() && list.back().number != previous + 1)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto item = klv::team_items::TeamItem::from_json(body);
    if (!item || !item->data) return 0;
    const auto* runbook = std::get_if<RunbookData>(&*item->data);
    if (!runbook) return 0;
    const auto views = klv::team_shared::version_views(*runbook);
    if (views.empty() || views.front().content_yaml != runbook->content_yaml) __builtin_trap();

    auto next = klv::team_shared::with_new_version(*runbook, runbook->name, runbook->description,
                                                   runbook->content_yaml + "\n# changed\n", "fuzz",
                                                   "2026-12-28T00:00:00+00:00", std::nullopt);
    if (!next) __builtin_trap();
    check(*runbook, *next);

    std::size_t tried = 0;
    for (const auto& v : views) {
        if (++tried > 4) break;
        auto restored = klv::team_shared::restore_version(*runbook, v.number, "fuzz", "t");
        if (!restored) {
            if (restored.error().message().empty()) __builtin_trap();
            continue;
        }
        check(*runbook, *restored);
        if (restored->versions.back().restored_from != v.number) __builtin_trap();
    }
    return 0;
}

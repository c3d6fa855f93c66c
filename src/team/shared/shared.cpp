#include "team/shared/shared.hpp"

#include <algorithm>
#include <utility>

#include "base/try.hpp"

#include "account/document.hpp"
#include "models/remote_file.hpp"
#include "ssh/remote_text.hpp"
#include "store/rows/rows.hpp"
#include "team/server_access/access.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/permissions.hpp"

namespace klv::team_shared {

using team_items::TeamItemKind;

Result<RunbookData> shared_runbook_data(sqlite::Connection& c, std::string_view vault_id,
                                        std::string_view item_id) {
    auto live = KLV_TRY(team_sync::live_items(c, vault_id, TeamItemKind::Runbook));
    for (auto& [id, item] : live) {
        if (id != item_id || !item.data) continue;
        if (auto* data = std::get_if<RunbookData>(&*item.data)) return std::move(*data);
    }
    return fail(std::string(kNotShared));
}

models::Runbook runbook_of(std::string_view item_id, const RunbookData& data) {
    models::Runbook r;
    r.id = std::string(item_id);
    r.name = data.name;
    r.description = data.description;
    r.content_yaml = data.content_yaml;
    r.updated_at = "shared:" + remote_text::sha256_hex(data.content_yaml).substr(0, 16);
    return r;
}

namespace {

// Visits the live items of `kind` in every "shared" vault, in vault then item order, with the
// user's levels on each. The claim is read once per gathering.
template <class Data, class Visit>
Status each_shared(sqlite::Connection& c, TeamItemKind kind, Visit&& visit) {
    const auto claim = account::verified_resource_access(c);
    auto vaults = KLV_TRY(team_store::vaults(c));
    for (const auto& vault : vaults) {
        if (vault.purpose != "shared") continue;
        auto live = KLV_TRY(team_sync::live_items(c, vault.vault_id, kind));
        for (auto& [id, item] : live) {
            if (!item.data) continue;
            auto* data = std::get_if<Data>(&*item.data);
            if (!data) continue;
            const auto levels = resource_access::effective(claim, vault.org_id, id, vault.role);
            visit(vault, id, std::move(*data), resource_access::names(levels));
        }
    }
    return {};
}

template <class T, class Key>
void sort_by_lower(std::vector<T>& list, Key&& key) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(list.size());
    for (auto& item : list)
        keyed.emplace_back(models::lower_name(key(item)), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    list.clear();
    for (auto& [k, item] : keyed)
        list.push_back(std::move(item));
}

}  // namespace

namespace from_vaults {

Result<std::vector<SharedRunbook>> shared_runbooks(sqlite::Connection& c) {
    std::vector<SharedRunbook> out;
    KLV_TRY(each_shared<RunbookData>(c, TeamItemKind::Runbook,
                                     [&](const team_store::TeamVault& vault, const std::string& id,
                                         RunbookData data, std::vector<std::string> permissions) {
                                         SharedRunbook s;
                                         s.org_id = vault.org_id;
                                         s.runbook = runbook_of(id, data);
                                         s.permissions = std::move(permissions);
                                         if (!data.versions.empty()) {
                                             s.latest_version_number = data.versions.back().number;
                                             s.latest_version_author = data.versions.back().author;
                                         }
                                         out.push_back(std::move(s));
                                     }));
    sort_by_lower(out, [](const SharedRunbook& s) -> const std::string& { return s.runbook.name; });
    return out;
}

Result<std::optional<SharedRunbook>> shared_runbook(sqlite::Connection& c, std::string_view id) {
    auto all = KLV_TRY(shared_runbooks(c));
    for (auto& s : all)
        if (s.runbook.id == id) return std::optional<SharedRunbook>(std::move(s));
    return std::optional<SharedRunbook>();
}

Result<std::vector<SharedSnippet>> shared_snippets(sqlite::Connection& c) {
    std::vector<SharedSnippet> out;
    KLV_TRY(each_shared<sync_items::SnippetData>(
        c, TeamItemKind::Snippet,
        [&](const team_store::TeamVault& vault, const std::string& id, sync_items::SnippetData data,
            std::vector<std::string> permissions) {
            out.push_back(SharedSnippet{id, vault.org_id, std::move(data.label),
                                        std::move(data.command), std::move(data.tags),
                                        std::move(permissions)});
        }));
    sort_by_lower(out, [](const SharedSnippet& s) -> const std::string& { return s.label; });
    return out;
}

std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id) {
    auto own = database::get_runbook(c, id);
    if (own) return std::move(*own);
    auto shared = shared_runbook(c, id);
    if (!shared) return std::unexpected(DomainError::internal(shared.error()));
    if (!*shared) return std::unexpected(DomainError::internal(own.error()));
    KLV_TRY(resource_access::require(c, (*shared)->org_id, (*shared)->runbook.id,
                                     resource_access::Access::use));
    return std::move((*shared)->runbook);
}

Result<models::Runbook> runbook_for_run(sqlite::Connection& c, std::string_view id) {
    auto own = database::get_runbook(c, id);
    if (own) return std::move(*own);
    auto shared = KLV_TRY(shared_runbook(c, id));
    if (shared) return std::move(shared->runbook);
    return fail(own.error().display());
}

}  // namespace from_vaults

void install() {
    Lookups l;
    l.runbook_to_run = &from_vaults::runbook_to_run;
    l.runbook_for_run = &from_vaults::runbook_for_run;
    l.shared_runbook = &from_vaults::shared_runbook;
    l.shared_runbooks = &from_vaults::shared_runbooks;
    l.shared_snippets = &from_vaults::shared_snippets;
    set_lookups(l);
}

}  // namespace klv::team_shared

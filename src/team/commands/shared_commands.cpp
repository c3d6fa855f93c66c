#include "team/commands/shared_commands.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/document.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "models/text_rules.hpp"
#include "runbooks/substitution.hpp"
#include "store/domain_error/known_secret.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "sync/engine/signals.hpp"
#include "sync/store/worker.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/server_access/access.hpp"
#include "team/shared/shared.hpp"
#include "team/shared/versions.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/permissions.hpp"
#include "team/sync/vaults.hpp"

namespace klv::commands::access {

namespace {

using resource_access::Access;
using team_items::TeamItem;
using team_items::TeamItemKind;

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation(std::string(kField), message));
}

// The first `keep` characters of `text` (whole UTF-8 sequences).
std::string_view first_chars(std::string_view text, std::size_t keep) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < keep; ++n)
        models::text::decode_one(text, i);
    return text.substr(0, i);
}

// The name of a copy in the own library: the shared name while no local runbook (or snippet)
// has it, else "Disk report (copy)", then "Disk report (copy 2)" and on, as a duplicate is named
// elsewhere, so that copies never stand in the list under one name. `limit` bounds the name in
// characters (a snippet's label); the name is cut to leave room for the suffix.
std::expected<std::string, DomainError> copy_name(sqlite::Connection& c, bool runbook,
                                                  std::string_view shared,
                                                  std::optional<std::size_t> limit) {
    const std::string_view name = models::text::trim(shared);
    auto taken = [&](const std::string& wanted) -> std::expected<bool, DomainError> {
        auto stmt = c.prepare(runbook ? "SELECT 1 FROM runbooks WHERE name = ?1 LIMIT 1"
                                      : "SELECT 1 FROM command_snippets WHERE label = ?1 LIMIT 1");
        if (!stmt) return std::unexpected(DomainError::internal(stmt.error()));
        if (auto b = stmt->bind(1, wanted); !b)
            return std::unexpected(DomainError::internal(b.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(DomainError::internal(row.error()));
        return *row;
    };
    std::string wanted(name);
    for (std::size_t n = 1;; ++n) {
        if (!KLV_TRY(taken(wanted))) return wanted;
        const std::string suffix = n == 1 ? " (copy)" : fmt::format(" (copy {})", n);
        std::string_view base = name;
        if (limit && models::text::char_count(base) + suffix.size() > *limit)
            base = first_chars(base, *limit > suffix.size() ? *limit - suffix.size() : 0);
        wanted = std::string(models::text::trim(base)) + suffix;
    }
}

std::expected<std::optional<team_store::TeamVault>, DomainError> shared_vault(
    sqlite::Connection& c, std::string_view org_id) {
    auto v = team_store::vault_for(c, org_id, "shared", std::nullopt);
    if (!v) return std::unexpected(DomainError::internal(v.error()));
    return std::move(*v);
}

SharedVersion view_of(const sync_items::RunbookVersionData& v) {
    return {v.number, v.author, v.created_at, v.plan_hash, v.content_yaml, v.restored_from};
}

SharedItem snippet_item(std::string_view item_id, const sync_items::SnippetData& data,
                        std::vector<std::string> permissions) {
    SharedItem out;
    out.item_id = std::string(item_id);
    out.kind = "snippet";
    out.name = data.label;
    out.content = data.command;
    out.tags = data.tags;
    out.permissions = std::move(permissions);
    return out;
}

// What publishing reads of the local runbook or snippet.
struct LocalContent {
    std::optional<sync_items::RunbookData> runbook;
    std::optional<sync_items::SnippetData> snippet;
    std::string title;  // the runbook's name or the snippet's label
};

std::expected<LocalContent, DomainError> read_local(AppState& state, std::string_view kind,
                                                    std::string_view local_id) {
    if (kind != "runbook" && kind != "snippet")
        return std::unexpected(DomainError::validation("kind", "kind is runbook or snippet"));
    LocalContent out;
    auto db = state.db.lock();
    if (kind == "runbook") {
        auto r = database::get_runbook(*db, local_id);
        if (!r) return std::unexpected(DomainError::internal(r.error()));
        // A text the workspace keeps as a secret would reach every member, sealed or not.
        KLV_TRY(reject_known_secret("runbook.content_yaml", r->content_yaml));
        out.title = r->name;
        out.runbook = sync_items::RunbookData{r->name, r->description, r->content_yaml, {}};
        return out;
    }
    auto q = db->prepare("SELECT label, command, tags_json FROM command_snippets WHERE id = ?1");
    if (!q) return std::unexpected(DomainError::internal(q.error()));
    if (auto bound = q->bind(1, local_id); !bound)
        return std::unexpected(DomainError::internal(bound.error()));
    auto row = q->step();
    if (!row) return std::unexpected(DomainError::internal(row.error()));
    if (!*row) return std::unexpected(DomainError::internal("that snippet does not exist"));
    sync_items::SnippetData s;
    s.label = q->column_text(0);
    s.command = q->column_text(1);
    auto tags = nlohmann::json::parse(q->column_text(2), nullptr, false);
    if (tags.is_array()) {
        bool all_text = true;
        std::vector<std::string> list;
        for (const auto& t : tags) {
            if (!t.is_string()) {
                all_text = false;
                break;
            }
            list.push_back(t.get<std::string>());
        }
        if (all_text) s.tags = std::move(list);
    }
    if (auto refused = klv::runbooks::validate_snippet_template(s.command))
        return std::unexpected(std::move(*refused));
    KLV_TRY(reject_known_secret("command", s.command));
    out.title = s.label;
    out.snippet = std::move(s);
    return out;
}

std::expected<SharedItem, DomainError> publish_shared(AppState& state, std::string_view org_id,
                                                      LocalContent local,
                                                      const std::optional<std::string>& item_id) {
    const auto ctx = KLV_TRY(context(state));
    // The canonical id, so that an id in capitals finds the vault it names.
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    std::optional<team_store::TeamVault> vault;
    {
        auto db = state.db.lock();
        vault = KLV_TRY(shared_vault(*db, org));
    }
    std::string vault_id;
    if (vault) {
        KLV_TRY(member_orgs(ctx, org));
        vault_id = vault->vault_id;
    } else {
        KLV_TRY(admin_org(ctx, org));
        team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
        auto created = team_sync::create_vault(session, org, "shared", std::nullopt);
        if (!created) return std::unexpected(team_err(std::move(created.error())));
        vault_id = std::move(*created);
        KLV_TRY(sync(state, ctx));
    }
    const bool is_runbook = local.runbook.has_value();
    const std::string id = item_id ? *item_id : uuid_v4();
    SharedItem result;
    {
        auto db = state.db.lock();
        if (item_id) {
            auto row = team_store::item(*db, vault_id, *item_id);
            if (!row) return std::unexpected(DomainError::internal(row.error()));
            if (!*row || (*row)->deleted) return refuse(kItemNotShared);
            if ((*row)->kind != (is_runbook ? "runbook" : "snippet")) return refuse(kOtherKind);
        }
        KLV_TRY(resource_access::require(*db, org, item_id, Access::edit));
        std::optional<TeamItem> item;
        if (is_runbook) {
            std::optional<sync_items::RunbookData> current;
            if (item_id) {
                auto data = team_shared::shared_runbook_data(*db, vault_id, *item_id);
                if (!data) return refuse(data.error().message());
                current = std::move(*data);
            }
            auto next = team_shared::with_new_version(
                std::move(current), local.runbook->name, local.runbook->description,
                local.runbook->content_yaml, version_author(*db, ctx.user_id), time::store_now(),
                std::nullopt);
            if (!next) return refuse(kUnchanged);
            result = shared_runbook_item(id, *next, {});
            item = TeamItem::live(std::move(*next));
        } else {
            result = snippet_item(id, *local.snippet, {});
            item = TeamItem::live(std::move(*local.snippet));
        }
        if (auto written = team_sync::write_item(*db, vault_id, id, *item); !written)
            return std::unexpected(DomainError::internal(written.error()));
    }
    KLV_TRY(sync(state, ctx));
    result.permissions = KLV_TRY(item_permissions(state, org, id));
    return result;
}

std::expected<SharedItem, DomainError> restore_shared(AppState& state, std::string_view org_id,
                                                      const std::string& item_id,
                                                      std::uint32_t number) {
    const auto ctx = KLV_TRY(context(state));
    KLV_TRY(member_orgs(ctx, org_id));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    sync_items::RunbookData restored;
    {
        auto db = state.db.lock();
        auto vault = KLV_TRY(shared_vault(*db, org));
        if (!vault) return refuse(kNothingShared);
        KLV_TRY(resource_access::require(*db, org, item_id, Access::edit));
        auto data = team_shared::shared_runbook_data(*db, vault->vault_id, item_id);
        if (!data) return refuse(data.error().message());
        auto next = team_shared::restore_version(
            std::move(*data), number, version_author(*db, ctx.user_id), time::store_now());
        if (!next) return refuse(next.error().message());
        KLV_TRY(reject_known_secret("runbook.content_yaml", next->content_yaml));
        restored = std::move(*next);
        if (auto written =
                team_sync::write_item(*db, vault->vault_id, item_id, TeamItem::live(restored));
            !written)
            return std::unexpected(DomainError::internal(written.error()));
    }
    KLV_TRY(sync(state, ctx));
    auto permissions = KLV_TRY(item_permissions(state, org, item_id));
    return shared_runbook_item(item_id, restored, std::move(permissions));
}

std::expected<void, DomainError> remove_shared(AppState& state, std::string_view org_id,
                                               const std::string& item_id) {
    const auto ctx = KLV_TRY(context(state));
    KLV_TRY(member_orgs(ctx, org_id));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    {
        auto db = state.db.lock();
        auto vault = KLV_TRY(shared_vault(*db, org));
        if (!vault) return refuse(kNothingShared);
        auto row = team_store::item(*db, vault->vault_id, item_id);
        if (!row) return std::unexpected(DomainError::internal(row.error()));
        if (!*row || (*row)->deleted) return refuse(kItemNotShared);
        const auto kind = team_items::from_type_name((*row)->kind);
        if (kind != TeamItemKind::Runbook && kind != TeamItemKind::Snippet)
            return refuse(kNotRunbookOrSnippet);
        KLV_TRY(resource_access::require(*db, org, item_id, Access::edit));
        if (auto written =
                team_sync::write_item(*db, vault->vault_id, item_id, TeamItem::tombstone(*kind));
            !written)
            return std::unexpected(DomainError::internal(written.error()));
    }
    KLV_TRY(sync(state, ctx));
    return {};
}

}  // namespace

std::expected<std::vector<team_sync::OrgMembership>, DomainError> member_orgs(
    const TeamContext& ctx, std::string_view org_id) {
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    auto list = team_sync::memberships(ctx.client);
    if (!list) return std::unexpected(team_err(std::move(list.error())));
    for (const auto& m : *list)
        if (m.id == org) return std::move(*list);
    return refuse(kNotAMember);
}

SharedItem shared_runbook_item(std::string_view item_id, const sync_items::RunbookData& data,
                               std::vector<std::string> permissions) {
    SharedItem out;
    out.item_id = std::string(item_id);
    out.kind = "runbook";
    out.name = data.name;
    out.description = data.description;
    out.content = data.content_yaml;
    for (const auto& v : team_shared::version_views(data))
        out.versions.push_back(view_of(v));
    out.permissions = std::move(permissions);
    return out;
}

std::expected<std::vector<std::string>, DomainError> item_permissions(AppState& state,
                                                                      std::string_view org_id,
                                                                      std::string_view item_id) {
    auto db = state.db.lock();
    auto held = resource_access::permissions(*db, org_id, std::string(item_id));
    if (!held) return std::unexpected(DomainError::internal(held.error()));
    return resource_access::names(*held);
}

std::string version_author(sqlite::Connection& c, std::string_view fallback) {
    if (auto email = account::account_email(c)) return std::move(*email);
    return std::string(fallback);
}

std::expected<std::vector<SharedItem>, DomainError> access_shared_list(AppState& state,
                                                                       std::string_view org_id) {
    KLV_TRY(require_unlocked(state));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    auto db = state.db.lock();
    auto vault = KLV_TRY(shared_vault(*db, org));
    std::vector<SharedItem> out;
    if (!vault) return out;
    const auto claim = account::verified_resource_access(*db);
    for (const auto kind : {TeamItemKind::Runbook, TeamItemKind::Snippet}) {
        auto live = team_sync::live_items(*db, vault->vault_id, kind);
        if (!live) return std::unexpected(DomainError::internal(live.error()));
        for (const auto& [id, item] : *live) {
            if (!item.data) continue;
            auto names =
                resource_access::names(resource_access::effective(claim, org, id, vault->role));
            if (const auto* r = std::get_if<sync_items::RunbookData>(&*item.data))
                out.push_back(shared_runbook_item(id, *r, std::move(names)));
            else if (const auto* s = std::get_if<sync_items::SnippetData>(&*item.data))
                out.push_back(snippet_item(id, *s, std::move(names)));
        }
    }
    return out;
}

std::expected<SharedLibrary, DomainError> access_shared_library(AppState& state,
                                                                std::string_view org_id) {
    KLV_TRY(require_unlocked(state));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    auto db = state.db.lock();
    auto vault = KLV_TRY(shared_vault(*db, org));
    auto held = resource_access::permissions(*db, org, std::nullopt);
    if (!held) return std::unexpected(DomainError::internal(held.error()));
    SharedLibrary out;
    if (vault) out.vault_id = vault->vault_id;
    out.permissions = resource_access::names(*held);
    return out;
}

std::expected<SharedItem, DomainError> access_shared_publish(
    AppState& state, std::string_view org_id, std::string_view kind, std::string_view local_id,
    const std::optional<std::string>& item_id) {
    KLV_TRY(require_unlocked(state));
    std::optional<std::string> item;
    if (item_id) item = KLV_TRY(uuid_arg("item_id", *item_id));
    auto local = KLV_TRY(read_local(state, kind, local_id));
    const bool is_runbook = local.runbook.has_value();
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kRunbookSave)
            .with_target(local.title)
            .with_detail(item ? "organization runbook updated" : "shared with the organization");
    auto outcome = publish_shared(state, org_id, std::move(local), item);
    if (!is_runbook) return outcome;  // a snippet publish is not a runbook save
    return audit_log::observe(std::move(event), std::move(outcome));
}

std::expected<SharedItem, DomainError> access_shared_restore(AppState& state,
                                                             std::string_view org_id,
                                                             std::string_view item_id,
                                                             std::uint32_t number) {
    KLV_TRY(require_unlocked(state));
    const std::string item = KLV_TRY(uuid_arg("item_id", item_id));
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kRunbookSave)
            .with_target(item)
            .with_detail("organization runbook restored version " + std::to_string(number));
    return audit_log::observe(std::move(event), restore_shared(state, org_id, item, number));
}

std::expected<std::string, DomainError> access_shared_duplicate(AppState& state,
                                                                std::string_view org_id,
                                                                std::string_view item_id) {
    KLV_TRY(require_unlocked(state));
    auto items = KLV_TRY(access_shared_list(state, org_id));
    const SharedItem* found = nullptr;
    for (const auto& i : items)
        if (i.item_id == item_id) {
            found = &i;
            break;
        }
    if (!found) return refuse(kItemNotShared);
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    auto db = state.db.lock();
    KLV_TRY(resource_access::require(*db, org, found->item_id, Access::use));
    if (found->kind == "runbook") {
        const auto name = KLV_TRY(copy_name(*db, true, found->name, std::nullopt));
        auto id = database::save_runbook_from(*db, name, found->description, found->content,
                                              std::nullopt, runbook_versions::VersionSource::save);
        if (!id) return std::unexpected(DomainError::internal(id.error()));
        (void)sync_worker::mark_change(*db, sync_store::ItemKind::Runbook, *id);
        return std::move(*id);
    }
    models::CommandSnippetInput input;
    input.label = found->name;
    input.command = found->content;
    input.tags = found->tags;
    // A label or command another device let through that this one cannot keep is the user's to
    // see, not an internal failure.
    if (auto valid = database::validate_snippet_input(input); !valid)
        return refuse("This snippet cannot be copied here: " + valid.error().message());
    if (auto refused = klv::runbooks::validate_snippet_template(input.command))
        return std::unexpected(std::move(*refused));
    input.label = KLV_TRY(copy_name(*db, false, input.label, database::kMaxSnippetLabel));
    auto stored = database::save_command_snippet(*db, input);
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));
    (void)sync_worker::mark_change(*db, sync_store::ItemKind::Snippet, stored->id);
    return std::move(stored->id);
}

std::expected<void, DomainError> access_shared_remove(AppState& state, std::string_view org_id,
                                                      std::string_view item_id) {
    KLV_TRY(require_unlocked(state));
    const std::string item = KLV_TRY(uuid_arg("item_id", item_id));
    return remove_shared(state, org_id, item);
}

void register_shared_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add("access_shared_list", [](AppState& state, Arg<"org_id", std::string> org_id) {
        return access_shared_list(state, *org_id);
    });
    table.add("access_shared_library", [](AppState& state, Arg<"org_id", std::string> org_id) {
        return access_shared_library(state, *org_id);
    });
    table.add("access_shared_duplicate",
              [](AppState& state, dispatch::AppHandle app, Arg<"org_id", std::string> org_id,
                 Arg<"item_id", std::string> item_id) {
                  auto copied = access_shared_duplicate(state, *org_id, *item_id);
                  // The copy is a local row of this device's own: sync hears of it.
                  if (copied) sync_worker::nudge(*app.states);
                  return copied;
              });
    table.add_blocking("access_shared_publish",
                       [](AppState& state, Arg<"org_id", std::string> org_id,
                          Arg<"kind", std::string> kind, Arg<"local_id", std::string> local_id,
                          Arg<"item_id", std::optional<std::string>> item_id) {
                           return access_shared_publish(state, *org_id, *kind, *local_id, *item_id);
                       });
    table.add_blocking(
        "access_shared_restore",
        [](AppState& state, Arg<"org_id", std::string> org_id, Arg<"item_id", std::string> item_id,
           Arg<"number", std::uint32_t> number) {
            return access_shared_restore(state, *org_id, *item_id, *number);
        });
    table.add_blocking("access_shared_remove",
                       [](AppState& state, Arg<"org_id", std::string> org_id,
                          Arg<"item_id", std::string> item_id) {
                           return access_shared_remove(state, *org_id, *item_id);
                       });
}

}  // namespace klv::commands::access

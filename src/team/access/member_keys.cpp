#include "team/access/member_keys.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "base/random.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/sync_keys.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/report.hpp"
#include "team/sync/items.hpp"

namespace klv::team_access {

namespace {

using team_store::OrgMemberKey;
using team_sync::TeamError;

std::string label_of(std::string_view org_id) {
    return "org-" + std::string(org_id);
}

// The fingerprint of the first live member_key item of the vault, and that item's id.
struct Published {
    std::optional<std::string> item_id;
    std::optional<std::string> fingerprint;
};

Result<Published> published_in(sqlite::Connection& c, const team_store::TeamVault& vault) {
    auto items = team_sync::live_items(c, vault.vault_id, team_items::TeamItemKind::MemberKey);
    if (!items) return std::unexpected(std::move(items.error()));
    Published out;
    for (const auto& [id, item] : *items)
        if (const auto* d = item.get<team_items::MemberKeyData>()) {
            out.item_id = id;
            out.fingerprint = d->fingerprint;
            break;
        }
    return out;
}

// Rules 3 and 4 under the lock: the stored row, an adopted key file, or what is to be done.
enum class Next { Have, Generate, None };
struct Choice {
    Next next = Next::None;
    std::optional<OrgMemberKey> key;
};

Result<Choice> choose_locked(sqlite::Connection& c, const team_store::TeamVault& vault) {
    auto published = published_in(c, vault);
    if (!published) return std::unexpected(std::move(published.error()));
    const auto& print = published->fingerprint;
    auto candidates = org_key_mappings(c, vault.org_id);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    auto stored = team_store::member_key(c, vault.org_id);
    if (!stored) return std::unexpected(std::move(stored.error()));

    bool lost_own = false;
    if (*stored) {
        const auto& row = **stored;
        const auto mapping = std::ranges::find_if(
            *candidates, [&](const auto& m) { return m.item_id == row.key_item_id; });
        // A key file gone before its sealed copy was ever pushed cannot come back: the key is
        // lost, and a published fingerprint of it would keep the device keyless for good.
        const bool lost = mapping != candidates->end() && mapping->revision == 0 &&
                          !std::filesystem::exists(row.key_path);
        if (lost) {
            lost_own = print == row.fingerprint;
        } else if (mapping != candidates->end() && (!print || *print == row.fingerprint)) {
            return Choice{Next::Have, row};
        }
    }
    for (const auto& m : *candidates) {
        if (!m.local_id || !std::filesystem::exists(*m.local_id)) continue;
        auto pub = sync_keys::read_public_key(*m.local_id);
        if (!pub) continue;
        auto record = key_record(vault.org_id, m.item_id, *m.local_id, *pub);
        if (!record) continue;
        if (print && *print != record->fingerprint) continue;
        // Read again: the row above may be the one set aside.
        auto again = team_store::member_key(c, vault.org_id);
        if (!again) return std::unexpected(std::move(again.error()));
        if (*again && (*again)->fingerprint == record->fingerprint)
            record->published_fingerprint = (*again)->published_fingerprint;
        if (auto saved = team_store::save_member_key(c, *record); !saved)
            return std::unexpected(std::move(saved.error()));
        return Choice{Next::Have, std::move(*record)};
    }
    if (!print || lost_own) return Choice{Next::Generate, std::nullopt};
    return Choice{Next::None, std::nullopt};
}

}  // namespace

std::expected<OrgMemberKey, std::string> key_record(std::string_view org_id,
                                                    std::string_view key_item_id,
                                                    std::string_view key_path,
                                                    std::string_view public_key) {
    auto normal = server_access::normalize_member_key(public_key);
    if (!normal) return std::unexpected(normal.error());
    auto print = server_access::fingerprint(*normal);
    if (!print) return std::unexpected(print.error());
    return OrgMemberKey{std::string(org_id), std::string(key_item_id), std::string(key_path),
                        std::move(*normal),  std::move(*print),        std::nullopt};
}

Result<std::vector<sync_store::Mapping>> org_key_mappings(sqlite::Connection& c,
                                                          std::string_view org_id) {
    auto all = sync_store::mappings_of(c, sync_store::ItemKind::SshKey);
    if (!all) return std::unexpected(std::move(all.error()));
    const std::string suffix = "/" + label_of(org_id);
    std::vector<sync_store::Mapping> out;
    for (auto& m : *all) {
        if (m.deleted || !m.local_id) continue;
        std::string path = *m.local_id;
        std::ranges::replace(path, '\\', '/');
        if (path.ends_with(suffix)) out.push_back(std::move(m));
    }
    std::ranges::sort(out, {}, &sync_store::Mapping::item_id);
    return out;
}

Result<OrgMemberKey> generate_member_key(
    SharedDatabase& db, const std::filesystem::path& keys_folder, std::string_view org_id,
    const KeyGenerator& keys,
    const std::function<Status(sqlite::Connection&, const OrgMemberKey&)>& then) {
    const std::string label = label_of(org_id);
    auto made = keys.generate(keys_folder / ".generate", "Kelvantrim " + label);
    if (!made) return std::unexpected(std::move(made.error()));
    // Masked before it is written anywhere.
    redaction::register_secret(made->private_key);
    const std::string item_id = klv::uuid_v4();
    auto lock = db.lock();
    auto path =
        sync_keys::write_key_file(keys_folder, item_id, label, made->private_key, made->public_key);
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string path_text = path->string();
    if (auto mapped = sync_store::create_local_mapping_with_id(*lock, sync_store::ItemKind::SshKey,
                                                               item_id, path_text);
        !mapped)
        return std::unexpected(std::move(mapped.error()));
    auto record = key_record(org_id, item_id, path_text, made->public_key);
    if (!record) return fail(record.error());
    if (auto saved = team_store::save_member_key(*lock, *record); !saved)
        return std::unexpected(std::move(saved.error()));
    if (then)
        if (auto done = then(*lock, *record); !done)
            return std::unexpected(std::move(done.error()));
    audit_log::AuditEvent event(audit_log::AuditAction::kAccessKeyGenerate);
    event.target = std::string(org_id);
    audit_log::writer::emit(std::move(event));
    return std::move(*record);
}

team_sync::TeamResult<std::optional<OrgMemberKey>> choose_member_key(
    team_sync::TeamSession& session, const std::filesystem::path& keys_folder,
    const team_store::TeamVault& access_vault, const KeyGenerator& keys) {
    // Sync now and the background worker may pass at once. The choice and the key it makes go
    // together, or both passes would find no key, make one each and announce both; the second
    // waits here and then finds the first one's key. The database stays unlocked for ssh-keygen.
    static std::mutex choosing;
    std::lock_guard one_choice(choosing);
    auto choice =
        session.with_db([&](sqlite::Connection& c) { return choose_locked(c, access_vault); });
    if (!choice) return std::unexpected(TeamError::database(std::move(choice.error())));
    switch (choice->next) {
        case Next::Have:
            return std::move(choice->key);
        case Next::None:
            return std::nullopt;
        case Next::Generate:
            break;
    }
    auto made = generate_member_key(session.db, keys_folder, access_vault.org_id, keys);
    if (!made) return std::unexpected(TeamError::stopped(made.error().display()));
    return std::optional(std::move(*made));
}

team_sync::TeamResult<bool> publish_member_key(team_sync::TeamSession& session,
                                               const team_store::TeamVault& access_vault,
                                               const OrgMemberKey& key) {
    // One announcement at a time, judged by the stored row rather than by the caller's copy of
    // it: a second pass holding the same key must not announce it again.
    static std::mutex announcing;
    std::lock_guard one_announcement(announcing);
    std::optional<std::string> announced_already = key.published_fingerprint;
    auto wrote = session.with_db([&](sqlite::Connection& c) -> Result<bool> {
        auto stored = team_store::member_key(c, key.org_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored && (*stored)->fingerprint == key.fingerprint)
            announced_already = (*stored)->published_fingerprint;
        auto published = published_in(c, access_vault);
        if (!published) return std::unexpected(std::move(published.error()));
        if (published->item_id && published->fingerprint == key.fingerprint) return false;
        const std::string id = published->item_id.value_or(klv::uuid_v4());
        auto done = team_sync::write_item(
            c, access_vault.vault_id, id,
            team_items::TeamItem::live(team_items::MemberKeyData{key.public_key, key.fingerprint}));
        if (!done) return std::unexpected(std::move(done.error()));
        return true;
    });
    if (!wrote) return std::unexpected(TeamError::database(std::move(wrote.error())));
    if (announced_already == key.fingerprint) return *wrote;
    auto announced =
        session.client.org_request("PUT", fmt::format("/v1/orgs/{}/access/my-key", key.org_id),
                                   nlohmann::json{{"fingerprint", key.fingerprint}});
    if (!announced) return std::unexpected(TeamError::org(std::move(announced.error())));
    auto updated = session.with_db([&](sqlite::Connection& c) -> Status {
        auto st =
            c.prepare("UPDATE org_member_keys SET published_fingerprint = ?2 WHERE org_id = ?1");
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = st->bind(1, key.org_id); !b) return b;
        if (auto b = st->bind(2, key.fingerprint); !b) return b;
        return st->run();
    });
    if (!updated) return std::unexpected(TeamError::database(std::move(updated.error())));
    return *wrote;
}

}  // namespace klv::team_access

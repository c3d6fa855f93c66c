#include "recording/share/share.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "account/document.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "recording/library.hpp"
#include "team/store/items.hpp"
#include "team/sync/items.hpp"

namespace klv::recording_share {

using team_items::RecordingData;
using team_items::TeamItem;
using team_items::TeamItemKind;

DomainError too_large(std::uint64_t bytes) {
    const auto kb = (bytes + 1023) / 1024;
    return DomainError::validation(
        "recording_id",
        fmt::format("This recording is too large to share: it takes {} KB, and a shared recording "
                    "can take at most {} KB. Share a shorter recording or export it instead.",
                    kb, 255));
}

std::string sharer(sqlite::Connection& c, std::string_view fallback) {
    auto email = account::account_email(c);
    if (email && email->find_first_not_of(" \t\r\n\f\v") != std::string::npos) return *email;
    return std::string(fallback);
}

std::uint64_t duration_ms_of(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ms = std::round(seconds * 1000.0);  // halves away from zero
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

bool expired(std::string_view started_at, std::uint32_t days, Clock::time_point now) {
    const auto at = rfc3339::parse(started_at);
    if (!at) return true;
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *at);
    return d > std::chrono::seconds(std::int64_t(days) * 86400) || d < -std::chrono::seconds(86400);
}

namespace {

DomainError library_err(const Error& e) {
    if (session_recording::kind_of(e) == session_recording::ErrorKind::not_found)
        return DomainError::validation("recording_id", "the recording no longer exists");
    return DomainError::internal(e);
}

}  // namespace

std::expected<TeamItem, DomainError> item_from_recording(const std::filesystem::path& folder,
                                                         std::string_view id,
                                                         const std::set<std::string>& active,
                                                         std::string_view sharer_name,
                                                         Clock::time_point now) {
    auto summary = session_recording::summary(folder, id, active);
    if (!summary) return std::unexpected(library_err(summary.error()));
    if (summary->active) return std::unexpected(DomainError::validation("recording_id", kActive));
    if (summary->size_bytes > kMaxShareBytes)
        return std::unexpected(too_large(summary->size_bytes));
    auto cast = session_recording::read_asciicast(folder, id);
    if (!cast) return std::unexpected(library_err(cast.error()));
    RecordingData d;
    d.title = summary->title;
    d.kind = summary->kind;
    d.server_name = summary->server_name;
    d.environment = summary->environment;
    d.started_at = summary->started_at;
    d.duration_ms = duration_ms_of(summary->duration_secs);
    d.source_id = summary->id;
    d.shared_by = std::string(sharer_name);
    d.shared_at = time::format_rfc3339(now, time::Fraction::kNone, time::Offset::kZ);
    d.bookmarks = summary->bookmarks;
    d.cast = std::move(*cast);
    auto item = TeamItem::live(std::move(d));
    auto text = item.to_json();
    if (!text) return std::unexpected(DomainError::internal(text.error()));
    if (text->size() > kMaxShareBytes) return std::unexpected(too_large(text->size()));
    return item;
}

Result<std::optional<team_store::TeamVault>> my_vault(sqlite::Connection& c,
                                                      std::string_view org_id,
                                                      std::string_view user_id) {
    auto v = KLV_TRY(team_store::vault_for(c, org_id, "access", std::string(user_id)));
    if (v && v->role == "writer") return v;
    return std::optional<team_store::TeamVault>();
}

namespace {

// Each live recording of the vault with its id and whether it waits for upload, one body read
// and parsed at a time: a vault holds up to hundreds of casts of up to 255 KB, and listing them
// must not hold them all. `each` answers false to stop.
// With `holding`, only the items whose stored text holds it are read and parsed (SQLite looks for
// it in the text without building anything).
Status each_recording(sqlite::Connection& c, std::string_view vault_id,
                      const std::function<bool(std::string, RecordingData, bool)>& each,
                      std::optional<std::string_view> holding = std::nullopt) {
    // The columns in the order team_store::row_to_item reads them.
    auto stmt = KLV_TRY(
        c.prepare("SELECT vault_id, item_id, kind, revision, seq, key_epoch, deleted, body, dirty, "
                  "failure FROM team_vault_items WHERE vault_id = ?1 AND kind = 'recording' AND "
                  "deleted = 0 AND (?2 IS NULL OR instr(body, ?2) > 0) ORDER BY item_id"));
    KLV_TRY(stmt.bind(1, vault_id));
    if (holding) {
        KLV_TRY(stmt.bind(2, *holding));
    } else {
        KLV_TRY(stmt.bind(2, std::nullopt));
    }
    while (KLV_TRY(stmt.step())) {
        auto row = KLV_TRY(team_store::row_to_item(stmt));
        if (!row.body) continue;
        auto item = TeamItem::from_json(*row.body);
        row.body.reset();
        if (!item || !item->data) continue;
        auto* d = std::get_if<RecordingData>(&*item->data);
        if (!d) continue;
        if (!each(std::move(row.item_id), std::move(*d), row.dirty)) break;
    }
    return {};
}

}  // namespace

Result<std::vector<std::tuple<std::string, RecordingData, bool>>> recordings_in(
    sqlite::Connection& c, std::string_view vault_id) {
    std::vector<std::tuple<std::string, RecordingData, bool>> out;
    KLV_TRY(each_recording(c, vault_id, [&](std::string id, RecordingData d, bool pending) {
        out.emplace_back(std::move(id), std::move(d), pending);
        return true;
    }));
    return out;
}

Result<std::string> queue(sqlite::Connection& c, std::string_view vault_id, const TeamItem& item) {
    const RecordingData* d = item.data ? std::get_if<RecordingData>(&*item.data) : nullptr;
    if (!d) return fail(std::string(kNotRecordingItem));
    std::optional<std::string> existing;
    // The queue runs under the database lock, in a vault of up to hundreds of casts: only the
    // items whose text holds the source id are opened. That is exact for an id JSON writes as it
    // is (letters, digits, '-', '_', '.'); any other id is looked for in every item.
    const bool plain =
        !d->source_id.empty() && std::all_of(d->source_id.begin(), d->source_id.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        });
    KLV_TRY(each_recording(
        c, vault_id,
        [&](std::string id, RecordingData e, bool) {
            if (e.source_id == d->source_id) existing = std::move(id);
            return !existing;
        },
        plain ? std::optional<std::string_view>(d->source_id) : std::nullopt));
    if (existing) return std::move(*existing);
    std::string id = uuid_v4();
    KLV_TRY(team_sync::write_item(c, vault_id, id, item));
    return id;
}

Result<std::set<std::string>> shared_source_ids(sqlite::Connection& c, std::string_view org_id,
                                                std::string_view user_id) {
    std::set<std::string> out;
    auto vault = KLV_TRY(my_vault(c, org_id, user_id));
    if (!vault) return out;
    KLV_TRY(each_recording(c, vault->vault_id, [&](std::string, RecordingData d, bool) {
        out.insert(std::move(d.source_id));
        return true;
    }));
    return out;
}

Result<std::vector<SharedRecording>> list(sqlite::Connection& c, std::string_view user_id,
                                          const std::optional<Retention>& retention,
                                          Clock::time_point now) {
    std::vector<SharedRecording> out;
    for (const auto& vault : KLV_TRY(team_store::vaults(c))) {
        if (vault.purpose != "access") continue;
        const bool retained = retention && retention->org_id == vault.org_id;
        // One body at a time: the cast's length is kept, not the cast.
        KLV_TRY(
            each_recording(c, vault.vault_id, [&](std::string id, RecordingData d, bool pending) {
                if (retained && expired(d.started_at, retention->days, now)) return true;
                SharedRecording s;
                s.item_id = id;
                s.org_id = vault.org_id;
                s.mine = vault.subject_user_id && *vault.subject_user_id == user_id;
                s.removable = vault.role == "writer";
                s.pending = pending;
                s.title = std::move(d.title);
                s.kind = std::move(d.kind);
                s.server_name = std::move(d.server_name);
                s.environment = std::move(d.environment);
                s.started_at = std::move(d.started_at);
                s.duration_secs = static_cast<double>(d.duration_ms) / 1000.0;
                s.shared_by = std::move(d.shared_by);
                s.shared_at = std::move(d.shared_at);
                s.bookmarks = std::move(d.bookmarks);
                s.size_bytes = d.cast.size();
                out.push_back(std::move(s));
                return true;
            }));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
    return out;
}

Result<std::optional<std::pair<team_store::TeamVault, RecordingData>>> find(
    sqlite::Connection& c, std::string_view item_id) {
    using Found = std::optional<std::pair<team_store::TeamVault, RecordingData>>;
    for (const auto& vault : KLV_TRY(team_store::vaults(c))) {
        if (vault.purpose != "access") continue;
        Found found;
        KLV_TRY(each_recording(c, vault.vault_id, [&](std::string id, RecordingData d, bool) {
            if (id == item_id) found = std::pair{vault, std::move(d)};
            return !found;
        }));
        if (found) return found;
    }
    return Found();
}

}  // namespace klv::recording_share

#include "team/commands/collaboration.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "account/document.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "recording/share/share.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/signals.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/presence/servers.hpp"
#include "team/sync/items.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"

namespace klv::commands::collaboration {

namespace {

using team_items::ServerNoteData;
using team_notes::TeamNote;

std::unexpected<DomainError> refuse(std::string field, std::string_view message) {
    return std::unexpected(DomainError::validation(std::move(field), message));
}

// Steps under the database lock; a failure before the write leaves the store as it was.
std::expected<TeamNote, DomainError> save_locked(sqlite::Connection& c, std::string_view server_id,
                                                 std::string_view text,
                                                 const std::optional<std::string>& started_from) {
    const auto account = account_id(c);
    if (!account) return std::unexpected(DomainError::account_required("team_note_save"));
    const std::string editor = recording_share::sharer(c, *account);
    const std::string edited_at =
        time::format_rfc3339(time::Clock::now(), time::Fraction::kNone, time::Offset::kZ);
    if (text.size() > kMaxNoteBytes)
        return refuse("text",
                      "notes are limited to " + std::to_string(kMaxNoteBytes / 1024) + " KiB");
    if (redaction::contains_known_secret(text) || terminal_history::looks_like_key_material(text))
        return refuse("text", kNoteSecret);
    auto where = team_notes::spot(c, server_id, *account);
    if (!where) return std::unexpected(DomainError::internal(where.error()));
    if (!*where) return refuse("server_id", kNotShared);
    const team_notes::NoteSpot& at = **where;
    auto current = team_notes::note_in(c, at.vault.vault_id, at.server_ref);
    if (!current) return std::unexpected(DomainError::internal(current.error()));

    ServerNoteData mine{at.server_ref, std::string(text), editor, edited_at, "", ""};
    std::string to_store(text);
    if (started_from && *current && *started_from != (*current)->note.text &&
        text != (*current)->note.text)
        to_store = team_notes::conflict_text(mine, (*current)->note);

    const bool skip = *current ? (*current)->note.text == to_store : to_store.empty();
    if (!skip) {
        const std::string empty = team_notes::text_hash("");
        ServerNoteData note = mine;
        note.text = to_store;
        if (!*current)
            note.parent = empty;
        else if ((*current)->dirty)
            note.parent = (*current)->note.parent;
        else
            note.parent = team_notes::text_hash((*current)->note.text);
        if (at.vault.purpose == "inventory")
            note.base = team_notes::text_hash(to_store);
        else
            note.base = *current ? (*current)->note.base : empty;
        auto written =
            team_sync::write_item(c, at.vault.vault_id, team_notes::note_item_id(at.server_ref),
                                  team_items::TeamItem::live(std::move(note)));
        if (!written) return refuse("server_id", written.error().message());
    }
    auto back = team_notes::read(c, server_id, *account);
    if (!back) return std::unexpected(DomainError::internal(back.error()));
    if (!*back) return std::unexpected(DomainError::internal("the shared note was not stored"));
    return std::move(**back);
}

}  // namespace

std::optional<std::string> account_id(sqlite::Connection& c) {
    auto account = account::sync_account(c);
    if (!account) return std::nullopt;
    return std::move(account->user_id);
}

std::expected<std::optional<TeamNote>, DomainError> team_note_get(AppState& state,
                                                                  std::string_view server_id) {
    KLV_TRY(require_unlocked(state));
    auto db = state.db.lock();
    const auto account = account_id(*db);
    if (!account) return std::optional<TeamNote>();
    auto note = team_notes::read(*db, server_id, *account);
    if (!note) return std::unexpected(DomainError::internal(note.error()));
    return std::move(*note);
}

std::expected<TeamNote, DomainError> team_note_save(
    AppState& state, std::string_view server_id, std::string_view text,
    const std::optional<std::string>& started_from) {
    KLV_TRY(require_unlocked(state));
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kTeamNoteSave).with_server(server_id);
    // The redactor's preload can take seconds; nobody waits for it holding the database.
    redaction::wait_for_preload();
    auto saved = [&] {
        auto db = state.db.lock();
        return save_locked(*db, server_id, text, started_from);
    }();
    return audit_log::observe(std::move(event), std::move(saved));
}

namespace {

bool good_window(std::string_view w) {
    if (w.empty() || w.size() > 64) return false;
    for (char ch : w)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    return true;
}

}  // namespace

std::expected<void, DomainError> team_presence_report(
    AppState& state, const std::vector<presence::OpenSession>& sessions,
    const std::optional<std::string>& window, std::chrono::system_clock::time_point now) {
    KLV_TRY(require_unlocked(state));
    if (sessions.size() > kMaxReportedSessions)
        return refuse("sessions", fmt::format("at most {} sessions", kMaxReportedSessions));
    for (const auto& s : sessions)
        if ((s.kind != "terminal" && s.kind != "files") ||
            s.server_id.size() > kMaxSessionServerIdBytes)
            return refuse("sessions", kBadSession);
    const std::string label = window.value_or("main");
    if (!good_window(label)) return refuse("sessions", kBadWindow);

    auto& cache = presence::STATE();
    std::lock_guard hold(cache.mutex);
    presence::OpenSince old = std::move(cache.open_sessions[label]);
    presence::OpenSince fresh;
    for (const auto& s : sessions) {
        auto was = old.find(s);
        fresh.emplace(s, was == old.end() ? now : was->second);
    }
    if (fresh.empty())
        cache.open_sessions.erase(label);
    else
        cache.open_sessions[label] = std::move(fresh);
    return {};
}

std::expected<std::vector<ServerPresence>, DomainError> team_presence_list(
    AppState& state, std::chrono::system_clock::time_point now) {
    KLV_TRY(require_unlocked(state));
    std::vector<ServerPresence> out;
    auto db = state.db.lock();
    const auto account = account_id(*db);
    if (!account) return out;
    auto servers = presence::team_servers(*db, *account);
    if (!servers) return std::unexpected(DomainError::internal(servers.error()));
    // Database first, then the presence cache: the order everyone keeps.
    auto& cache = presence::STATE();
    std::lock_guard hold(cache.mutex);
    for (const auto& server : *servers) {
        auto snap = cache.snapshots.find(server.org_id);
        if (snap == cache.snapshots.end() || snap->second.expires_at <= now) continue;
        std::map<std::pair<std::string, std::string>, PresenceMember> groups;
        for (const auto& e : snap->second.entries) {
            if (e.server_ref != server.server_ref || e.user_id == *account ||
                !presence::fresh(e, now))
                continue;
            auto [at, added] =
                groups.try_emplace(std::pair(e.email, e.kind),
                                   PresenceMember{e.user_id, e.email, e.kind, e.started_at});
            if (!added && e.started_at < at->second.started_at)
                at->second.started_at = e.started_at;
        }
        if (groups.empty()) continue;
        ServerPresence row{server.server_id, {}};
        for (auto& [key, member] : groups)
            row.members.push_back(std::move(member));
        out.push_back(std::move(row));
    }
    return out;
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add("team_note_get", [](AppState& state, Arg<"server_id", std::string> server_id) {
        return team_note_get(state, *server_id);
    });
    table.add_blocking(
        "team_note_save",
        [](AppState& state, dispatch::AppHandle app, Arg<"server_id", std::string> server_id,
           Arg<"text", std::string> text, Arg<"started_from", std::optional<std::string>> from) {
            auto saved = team_note_save(state, *server_id, *text, *from);
            // The note travels with the next sync pass.
            if (saved) sync_worker::nudge(*app.states);
            return saved;
        });
    // Without `window` the tabs are the calling window's own: a detached page need not know
    // its label; the main page names a closed window to clear what it had reported.
    table.add(
        "team_presence_report", [](AppState& state, const dispatch::Window& caller,
                                   Arg<"sessions", std::vector<presence::OpenSession>> sessions,
                                   Arg<"window", std::optional<std::string>> window) {
            std::optional<std::string> label = *window;
            if (!label && !caller.label.empty()) label = caller.label;
            return team_presence_report(state, *sessions, label, std::chrono::system_clock::now());
        });
    table.add("team_presence_list", [](AppState& state) {
        return team_presence_list(state, std::chrono::system_clock::now());
    });
}

}  // namespace klv::commands::collaboration

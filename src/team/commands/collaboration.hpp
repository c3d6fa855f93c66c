#pragma once
// What members of an organisation share while they work: the note of a shared server, read and
// edited by everyone who holds it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "team/presence/state.hpp"
#include "team/sync/notes.hpp"

namespace klv::commands::collaboration {

// Notes are one item each and travel whole.
inline constexpr std::size_t kMaxNoteBytes = 65536;
inline constexpr std::string_view kNoteSecret =
    "Shared notes are visible to your organization and must not contain a password, private key "
    "or token. Remove it and save again.";
inline constexpr std::string_view kNotShared =
    "this server is not shared through an organization on this device";

inline constexpr std::size_t kMaxReportedSessions = 256;
inline constexpr std::size_t kMaxSessionServerIdBytes = 128;
inline constexpr std::string_view kBadSession =
    "a session must be a terminal or files tab of a saved server";
inline constexpr std::string_view kBadWindow = "a window label is 1 to 64 of a-z, 0-9 and \"-\"";

// The signed-in account's user id; none when nobody is signed in. The caller holds the lock.
std::optional<std::string> account_id(sqlite::Connection& c);

// Null when nobody is signed in or the server is not shared here.
std::expected<std::optional<team_notes::TeamNote>, DomainError> team_note_get(
    AppState& state, std::string_view server_id);
// `started_from`: the text the editor showed when the user began; given and no longer the
// stored text, an edit that also differs from it stores both versions between conflict markers.
std::expected<team_notes::TeamNote, DomainError> team_note_save(
    AppState& state, std::string_view server_id, std::string_view text,
    const std::optional<std::string>& started_from);

void register_commands(dispatch::CommandTable& table);

// Replaces the tabs `window` ("main" when absent) has open; a tab reported again keeps the time
// since which it has been open. A refused report changes nothing.
std::expected<void, DomainError> team_presence_report(
    AppState& state, const std::vector<presence::OpenSession>& sessions,
    const std::optional<std::string>& window, std::chrono::system_clock::time_point now);

// One other member on a shared server: the first of their entries of one kind, since the
// earliest of them.
struct PresenceMember {
    std::string user_id;
    std::string email;
    std::string kind;
    std::string started_at;
    bool operator==(const PresenceMember&) const = default;
};

struct ServerPresence {
    std::string server_id;
    std::vector<PresenceMember> members;
    bool operator==(const ServerPresence&) const = default;
};

// The other members on this member's shared servers at `now`; servers nobody else is on are
// left out. Empty when nobody is signed in.
std::expected<std::vector<ServerPresence>, DomainError> team_presence_list(
    AppState& state, std::chrono::system_clock::time_point now);

}  // namespace klv::commands::collaboration

template <>
struct klv::records::Schema<klv::team_notes::TeamNote> {
    using R = klv::team_notes::TeamNote;
    static constexpr std::string_view name = "TeamNote";
    static constexpr auto fields = std::tuple{
        field("org_id", &R::org_id, kRequired),    field("text", &R::text, kRequired),
        field("edited_by", &R::edited_by),         field("edited_at", &R::edited_at),
        field("pending", &R::pending, kRequired),  field("conflict", &R::conflict, kRequired),
        field("editable", &R::editable, kRequired)};
};

template <>
struct klv::records::Schema<klv::commands::collaboration::PresenceMember> {
    using R = klv::commands::collaboration::PresenceMember;
    static constexpr std::string_view name = "PresenceMember";
    static constexpr auto fields = std::tuple{
        field("user_id", &R::user_id, kRequired), field("email", &R::email, kRequired),
        field("kind", &R::kind, kRequired), field("started_at", &R::started_at, kRequired)};
};

template <>
struct klv::records::Schema<klv::commands::collaboration::ServerPresence> {
    using R = klv::commands::collaboration::ServerPresence;
    static constexpr std::string_view name = "ServerPresence";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("members", &R::members, kRequired)};
};

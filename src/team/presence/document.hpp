#pragma once
// Presence: which members have a terminal or file browser open on which of the organisation's
// servers. The account service signs one document per organisation and device; here it is read
// and judged once its signature has been checked, and single entries are judged fresh or not.
//
// Module klv_team_presence (src/team/presence/): presence (`presence::`, `document.hpp`):
// `PresenceEntry`, `Document` (read with the record layer: a repeated key refused, other keys
// ignored, the array form accepted, integers strict), `Snapshot`, `parse` (this device and
// organisation only, version 1, the expiry and the 300 s issue skew, the fresh entries kept in
// order), `fresh` (a known kind, a UUID server reference in any standard form, an RFC 3339 expiry
// strictly after now); `state.hpp`: `OpenSession`, `State` (the tabs open per window label, the
// snapshots per organisation, `open_union` taking a tab's earlier time) and `STATE()`, taken only
// after the database lock; `servers.hpp`: `TeamServer`, `team_servers` (granted and
// inventory-linked servers, by server id, in one pass: each organisation's vaults and grants read
// once; where `team_notes::spot` would find each note); `publish.hpp`: `publish` (this device's
// tabs, none unless sharing, at most 32 per organisation and one per server reference and kind, PUT
// to each organisation in id order; the signed answers verified, parsed and swapped in whole; true
// only when the members' entries changed), `Verifier`, `utc_seconds`.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"

namespace klv::presence {

inline constexpr std::string_view kOtherDocument =
    "the presence document is for another device or organization";
inline constexpr std::string_view kExpired = "the presence document expired";
inline constexpr std::string_view kNoExpiry = "the presence document has no valid expiry";
// How far ahead of this device's clock the service may have issued a document.
inline constexpr std::int64_t kIssueSkewSeconds = 300;

struct PresenceEntry {
    std::string user_id;
    std::string email;
    std::string server_ref;
    std::string kind;  // "terminal" or "files"
    std::string started_at;
    std::string expires_at;
    bool operator==(const PresenceEntry&) const = default;
};

struct Document {
    std::uint8_t version = 0;
    std::string org_id;
    std::string device_id;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::vector<PresenceEntry> sessions;
    bool operator==(const Document&) const = default;
};

// What one organisation's document says until it expires: its fresh entries, in their order.
struct Snapshot {
    std::vector<PresenceEntry> entries;
    std::chrono::system_clock::time_point expires_at;
    bool operator==(const Snapshot&) const = default;
};

// The verified payload judged for this device and organisation at `now`.
Result<Snapshot> parse(std::string_view payload, std::string_view device_id,
                       std::string_view org_id, std::chrono::system_clock::time_point now);
// A known kind on a server reference that reads as a UUID, counting until strictly after now.
bool fresh(const PresenceEntry& entry, std::chrono::system_clock::time_point now);

}  // namespace klv::presence

template <>
struct klv::records::Schema<klv::presence::PresenceEntry> {
    using R = klv::presence::PresenceEntry;
    static constexpr std::string_view name = "PresenceEntry";
    static constexpr auto fields = std::tuple{field("user_id", &R::user_id, kRequired),
                                              field("email", &R::email, kRequired),
                                              field("server_ref", &R::server_ref, kRequired),
                                              field("kind", &R::kind, kRequired),
                                              field("started_at", &R::started_at, kRequired),
                                              field("expires_at", &R::expires_at, kRequired)};
};

template <>
struct klv::records::Schema<klv::presence::Document> {
    using R = klv::presence::Document;
    static constexpr std::string_view name = "PresenceDocument";
    static constexpr auto fields = std::tuple{field("version", &R::version, kRequired),
                                              field("org_id", &R::org_id, kRequired),
                                              field("device_id", &R::device_id, kRequired),
                                              field("issued_at", &R::issued_at, kRequired),
                                              field("expires_at", &R::expires_at, kRequired),
                                              field("sessions", &R::sessions, kRequired)};
};

#pragma once
// Whether identities and server routes are synced on this account and device: one small record
// per database, kept as JSON under the app meta key "sync.identity_gate" by the sync pass. A
// missing or damaged record reads as the default gate (nothing shared, nothing ever closed), so
// sharing stays off until the next pass writes a fresh one.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/sqlite.hpp"

namespace klv::sync_capabilities {

inline constexpr std::string_view kGateKey = "sync.identity_gate";

struct IdentityGate {
    bool shared = false;
    std::vector<std::string> waiting_for;  // devices that hold identity sharing back
    std::optional<std::string> checked_at;
    bool routes = false;
    std::optional<std::string> closed_at;                // when identity sharing last stopped
    std::map<std::string, std::string> linked_at_close;  // server id -> identity id
    bool restore_mirrors = false;
    bool operator==(const IdentityGate&) const = default;
};

// The gate of this database; never fails and logs nothing.
IdentityGate load(sqlite::Connection& c);
// The gate's `routes`.
bool routes_shared(sqlite::Connection& c);

// Server id -> identity id of every server that has an identity, by server id.
Result<std::map<std::string, std::string>> linked_servers(sqlite::Connection& c);
// The servers with an identity whose row, or whose sync mapping, changed after `closed_at`.
// Times are compared as instants, so a row stamped with "Z" or another offset is judged
// rightly; a stamp that does not read counts as changed (pushing a link again is harmless).
Result<std::vector<std::string>> servers_to_relink(sqlite::Connection& c,
                                                   std::string_view closed_at);
// Stores a gate computed for this pass, keeping the bookkeeping across closes: when identity
// sharing closes, when it closed and the links of that moment; when route sharing closes, that
// the legacy mirrors need restoring. When identity sharing opens, the servers whose links may
// have changed meanwhile are marked for upload. All inside the savepoint "sync_gate". True when
// sharing of identities or of routes has just opened.
Result<bool> record(sqlite::Connection& c, const IdentityGate& gate);

}  // namespace klv::sync_capabilities

template <>
struct klv::records::Schema<klv::sync_capabilities::IdentityGate> {
    using R = klv::sync_capabilities::IdentityGate;
    static constexpr std::string_view name = "IdentityGate";
    static constexpr auto fields = std::tuple{field("shared", &R::shared, kRequired),
                                              field("waiting_for", &R::waiting_for),
                                              field("checked_at", &R::checked_at),
                                              field("routes", &R::routes),
                                              field("closed_at", &R::closed_at),
                                              field("linked_at_close", &R::linked_at_close),
                                              field("restore_mirrors", &R::restore_mirrors)};
};

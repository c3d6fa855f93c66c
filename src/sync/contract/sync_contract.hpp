#pragma once
// The two sync services that the inventory calls before the sync engine exists: the identity
// gate that says whether bastion routes are synced, and the mark that a local row changed since
// the last sync. Until the engine lands they answer as a device that never synced does: nothing
// is shared, and a change marks nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace klv::sync_capabilities {

// Whether identities and routes are synced on this account and device. Only the flags the
// inventory reads are here yet; the engine adds the rest of the stored record.
struct IdentityGate {
    bool shared = false;
    std::vector<std::string> waiting_for;  // devices that hold identity sharing back
    std::optional<std::string> checked_at;
    bool routes = false;
    bool operator==(const IdentityGate&) const = default;
};

// The gate of this database; never fails. For now always the default gate.
IdentityGate load(sqlite::Connection& c);
// The gate's `routes`.
bool routes_shared(sqlite::Connection& c);

namespace testing {
// Makes load answer this gate (nothing: the default again), so that tests of the callers can
// take both sides of the switch before the engine stores a real one.
void set_gate(std::optional<IdentityGate> gate);
}  // namespace testing

}  // namespace klv::sync_capabilities

namespace klv::sync_engine {

// Whether sync is turned on for this workspace; false until the sync engine exists.
bool enabled(sqlite::Connection& c);

}  // namespace klv::sync_engine

namespace klv::sync_worker {

// The kinds of synced rows the callers name so far.
enum class ItemKind { server, identity, snippet };

// Marks the row as changed since the last sync and nudges the worker. Does nothing until the
// sync engine keeps its marks.
void local_change(sqlite::Connection& c, ItemKind kind, std::string_view local_id);

// Wakes the worker for a change that leaves no mark of its own (a deleted server, a rewritten
// legacy jump host). Does nothing until the sync worker exists.
void nudge();

}  // namespace klv::sync_worker

#pragma once
// The member's granted servers as ordinary local server rows: one row per live grant item of the
// member's access vaults (its id the grant id, marked with org_grant_id and org_id so that edits
// are refused and personal sync leaves it out), and the rows whose grant ended deleted with their
// tunnels reported. The caller holds the database lock for the whole run; the organisation's
// shared host keys of the granted servers come back with the result, for the caller to trust once
// it has let the database go (`trust_shared_host_keys` reads and writes files only, and a store of
// many granted servers takes long enough to read that no command should wait behind it). The
// items' bodies can be decoded before the lock is taken, on a reading connection (`decode_ahead`):
// the run still reads every item row itself and takes an item decoded there only when the body
// it reads under the lock is the same text, so what it writes is always what the store holds
// then. The granted rows are read under the lock, in one statement.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/team_item.hpp"

namespace klv::team_access {

// The organisation's host keys of one granted server.
struct SharedHostKeys {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> host_keys;  // "type key"
    bool operator==(const SharedHostKeys&) const = default;
};

struct MaterializeResult {
    std::vector<std::string> removed;  // local server ids
    std::vector<std::string> tunnels;  // the caller stops them
    std::uint64_t managed = 0;
    // A granted row was written (new or changed): the caller's change flag.
    bool wrote = false;
    // Every granted server that carries host keys, in grant order: the caller trusts them.
    std::vector<SharedHostKeys> host_keys;
    bool operator==(const MaterializeResult&) const = default;
};

inline constexpr std::string_view kDefaultOrgGroup = "Organization";

// The bodies of the member's access vaults' items and what they decode to, by vault and item.
struct DecodedItems {
    struct Item {
        std::string body;
        std::optional<team_items::TeamItem> item;  // none: the body does not decode
    };
    std::unordered_map<std::string, std::unordered_map<std::string, Item>> vaults;
};

// Reads and decodes the live bodies of the member's access vaults on `reader` (a reading
// connection, no lock of the writer needed).
Result<DecodedItems> decode_ahead(sqlite::Connection& reader, std::string_view member_id);

// `ahead` (moved from): bodies decoded before the lock was taken; an item whose stored body
// differs, or that is not there, is decoded by the run itself.
Result<MaterializeResult> materialize(sqlite::Connection& c, std::string_view member_id,
                                      const std::map<std::string, std::string>& org_names,
                                      DecodedItems ahead = {});

// This device's stored ssh_options_json of a row: none for no row or a null column.
Result<std::optional<std::string>> shared_ssh_options(sqlite::Connection& c,
                                                      std::string_view server_id);

// Trusts each server's shared keys for its address when the store holds nothing for it and the
// user did not remove it, as if the servers were taken one after the other (a second server of
// an address already trusted adds nothing). The store and its removed-keys file are read once
// for the whole list and the new lines appended in one write; failures are start-up log warnings,
// never errors. It takes the known_hosts mutation lock, so the caller holds no database lock.
void trust_shared_host_keys(std::span<const SharedHostKeys> servers);

}  // namespace klv::team_access

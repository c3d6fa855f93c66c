#pragma once
// Local rows as sync items: the three kinds exported whole (servers, command snippets, user
// runbooks) and the helpers with which the push builds the items of the other kinds. Every
// function runs on the caller's connection, inside whatever transaction it holds. A row that is
// gone (or is not synced, as a built-in runbook) exports as none; database failures, NULLs in
// required columns and ports outside 0..65535 are errors; a JSON column that does not read only
// empties its own field.
//
// Module klv_sync_local (src/sync/local/): the local side of personal sync: the exports
// (`export.hpp`); the scan (`scan.hpp`); the key files (`key_files.hpp`); the rows of a two-column
// query (`rows.hpp`); and the password sharing of conflict copies (`password_sharing.hpp`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "sync/items/item_plaintext.hpp"

namespace klv::sync_local {

using Connection = sqlite::Connection;

// An exported row: the live item and the row's update text exactly as stored (for an SSH key,
// the key file's fingerprint), which the push keeps as the mapping's local_updated_at.
struct LiveItem {
    sync_items::ItemPlaintext item;
    std::string updated_at;
};

LiveItem live_item(sync_items::ItemData data, std::string updated_at);

Result<std::optional<LiveItem>> export_server(Connection& c, std::string_view server_id);
Result<std::optional<LiveItem>> export_snippet(Connection& c, std::string_view snippet_id);
// None for a built-in runbook; the exported versions list is always empty.
Result<std::optional<LiveItem>> export_runbook(Connection& c, std::string_view runbook_id);

// The ssh_key form when the path has a live key mapping, else the path itself.
Result<sync_items::KeyRef> key_ref(Connection& c, std::string_view key_path);
// The item id of the server's live mapping.
Result<std::optional<std::string>> server_item_id(Connection& c, std::string_view server_id);

// The rows whose update text `updated_at` reads: a fixed table and key column each.
enum class UpdatedRow {
    JumpHost,  // jump_hosts by server_id
    Server,    // servers by id
    Runbook,   // runbooks by id
};
// The row's updated_at; none when there is no such row; a NULL stamp is an error.
Result<std::optional<std::string>> updated_at(Connection& c, UpdatedRow row, std::string_view id);
// The largest updated_at of the server's route hops; none without hops.
Result<std::optional<std::string>> route_updated_at(Connection& c, std::string_view server_id);

Result<bool> still_has_credential(Connection& c, std::string_view server_id);
// The keyring entry of the server's synced password: its first credential's secret reference,
// else "server::" and the server id.
Result<std::string> password_entry(Connection& c, std::string_view server_id);

// The item format number to write: 2 for a live runbook whose YAML uses step rules, else 1.
std::uint8_t item_version(const sync_items::ItemPlaintext& item);

}  // namespace klv::sync_local

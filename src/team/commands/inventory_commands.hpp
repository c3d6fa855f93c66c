#pragma once
// The organisation inventory from this device: publishing one of the user's own profiles as a new
// entry (owners and admins), linking an entry to a local profile after its address and host key
// were found to match (any member, no sign-in), forgetting such a link, and removing an entry.

#include <expected>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "store/domain_error/domain_error.hpp"
#include "team/commands/records.hpp"

namespace klv::commands::access {

inline constexpr std::string_view kGrantedServer =
    "A server granted to you cannot be shared again.";
inline constexpr std::string_view kJumpHost =
    "Servers reached through a jump host cannot be shared yet.";
inline constexpr std::string_view kLinkOwnServer =
    "Link one of your own servers without a jump host.";
inline constexpr std::string_view kNoInventoryYet = "The organization has no inventory yet.";
inline constexpr std::string_view kEntryNotLive =
    "That server is not in the organization inventory.";
inline constexpr std::string_view kHostKeyUntrusted =
    "This device does not trust the shared server's host key at that address. Connect to it once "
    "and check its fingerprint, then link it.";

// A new entry (a new reference every time) holding what the profile shares and the host keys
// this device trusts for it, linked to the profile; the inventory vault is made by the first add.
// One inventory.server_add entry, whatever the outcome.
std::expected<InventoryServer, DomainError> access_inventory_add(AppState& state,
                                                                 std::string_view org_id,
                                                                 std::string_view server_id);
// Links the entry to the profile on this device (moving an existing link of the entry).
std::expected<void, DomainError> access_inventory_link(AppState& state, std::string_view org_id,
                                                       std::string_view server_ref,
                                                       std::string_view server_id);
// Forgets the entry's link on this device; a link that does not exist is no error.
std::expected<void, DomainError> access_inventory_unlink(AppState& state, std::string_view org_id,
                                                         std::string_view server_ref);
// Deletes the entry from the inventory (and the members' copies of it); links on devices stay.
// One inventory.server_remove entry.
std::expected<void, DomainError> access_inventory_remove(AppState& state, std::string_view org_id,
                                                         std::string_view server_ref);

void register_inventory_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::access

#pragma once
// Writing one live sync item into the local tables through the save operations of the features
// that own them, with their checks: creating the row the item has none of yet, or overwriting
// the row it stands for. The caller (apply) has chosen that row, made any conflict copy and
// handled tombstones. An item whose referenced item has no live row here yet answers Waiting.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "models/console_options.hpp"
#include "models/ssh_options.hpp"
#include "store/sqlite.hpp"
#include "sync/apply/side_effects.hpp"
#include "sync/items/item_plaintext.hpp"
#include "sync/items/records.hpp"

namespace klv::sync_local {

// What the pass read from the keyring before its transaction, for the passwords changed here.
struct KeyringRead {
    enum class State { Present, Missing, Unreadable };
    State state = State::Missing;
    HeldSecret password;  // Present only
};
// Keyed by the server id, or by "identity::" and the identity id.
using KeyringReads = std::map<std::string, KeyringRead, std::less<>>;

struct ApplyContext {
    sqlite::Connection& c;
    std::filesystem::path keys_dir;
    const KeyringReads* reads = nullptr;  // none: no passwords compared
};

struct Applied {
    std::vector<std::string> tunnels_to_stop;
    std::optional<std::string> local_id;
    std::optional<std::string> update_text;
    bool conflict_copy = false;
};
struct Waiting {};
struct Gone {};
using ApplyOutcome = std::variant<Applied, Waiting, Gone>;

// The local id of the item's mapping unless it is deleted; a held (pending) mapping counts
// only when it already stands for a local row.
Result<std::optional<std::string>> live_local(sqlite::Connection& c, std::string_view item_id);
// A path reference as it is; a key item reference through live_local.
Result<std::optional<std::string>> resolve_key(sqlite::Connection& c,
                                               const sync_items::KeyRef& ref);
// Copies into the incoming record the option fields its writer did not know yet.
void keep_unknown_to_writer(sync_items::ServerData& incoming,
                            const std::optional<models::SshOptions>& local_ssh,
                            const std::optional<models::ConsoleOptions>& local_console);
// Queues the clean-up of the entry the server's credential borrows, if it borrows one.
Status release_borrowed(sqlite::Connection& c, std::string_view server_id, SideEffects& effects);

// Writes one live item (Applied with conflict_copy false, or Waiting).
Result<ApplyOutcome> upsert_local(ApplyContext& ctx, std::string_view item_id,
                                  const std::optional<std::string>& local_id,
                                  const sync_items::ItemPlaintext& item, SideEffects& effects);

}  // namespace klv::sync_local

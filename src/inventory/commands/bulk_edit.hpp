#pragma once
// The bulk edit of saved servers: one set of changes (tags, folder, environment, port, user name,
// identity, bastion route, four SSH options) applied to up to 5,000 servers at once, all or
// nothing. Servers an organisation manages are skipped and counted. Every field folder defaults
// could supply that the edit sets becomes the server's own value, so the defaults no longer
// override it.
//
// The order is fixed: checks, the managed filter, planning every server, the keyring writes of
// passwords newly taken from an identity, one transaction for every row, then the deletion of
// passwords no longer used. The keyring writes are undone when the transaction fails; the
// deletions come after the commit and are never undone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "inventory/identities.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "models/ssh_proxy.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/keyring/os_secrets.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::servers::bulk_edit {

inline constexpr std::size_t kMaxServers = 5000;

// Four SSH options set on every server; a patch can set a value, never clear one.
struct SshOptionsPatch {
    std::optional<bool> compression;
    std::optional<bool> forward_agent;
    std::optional<bool> legacy_algorithms;
    std::optional<std::uint32_t> keepalive_secs;

    bool operator==(const SshOptionsPatch&) const = default;
    bool any() const { return compression || forward_agent || legacy_algorithms || keepalive_secs; }
};

// The changes; a missing (or null) field is left as it is.
struct BulkEdit {
    std::vector<std::string> add_tags;
    std::vector<std::string> remove_tags;
    std::optional<std::string> group_name;  // empty once normalised: out of every folder
    std::optional<std::string> environment;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;            // also unlinks the identity
    std::optional<std::string> identity_id;         // empty: unlink
    std::optional<std::vector<std::string>> route;  // bastion ids in order; empty: no route
    SshOptionsPatch ssh_options;

    bool operator==(const BulkEdit&) const = default;

    // Tags trimmed (blank ones dropped), the folder path in normal form, environment, user name
    // and identity trimmed (an empty result stays given).
    BulkEdit normalized() const;
    // The labels of the fields set, in a fixed order ("tags added", ..., "SSH options").
    std::vector<std::string> fields() const;
    // The labels joined by ", ", with "; legacy SSH algorithms allowed" when the patch turns
    // them on.
    std::string describe() const;
    // Applies the changes to one server's profile and links, adding the names of the fields it
    // now keeps as its own to the links' overrides.
    void apply_to(models::ServerInput& input, klv::identities::ServerLinks& links) const;
};

enum class PasswordStep { keep, store, clear };

// One server as it will be written.
struct Plan {
    models::ServerInput input;  // carries the id, and a secret only with PasswordStep::store
    klv::identities::ServerLinks links;
    std::optional<std::string> borrowed;  // another server's entry it used before the edit
    std::optional<models::SshProxy> previous_proxy;
    PasswordStep password = PasswordStep::keep;
    // The profile as its row will stand once `input` is written over it (database::as_written),
    // handed to the organisations' entries instead of a read of the row just written.
    models::Server written;
};

// The keyring entries a bulk edit overwrote, in order, with the value each held before (none:
// there was no entry). Its secrets are wiped when it goes.
class RestoreList {
  public:
    RestoreList() = default;
    RestoreList(const RestoreList&) = delete;
    RestoreList& operator=(const RestoreList&) = delete;
    ~RestoreList();
    void add(std::string reference, std::optional<std::string> previous);
    bool empty() const { return entries_.empty(); }

  private:
    friend void restore(RestoreList& list);
    std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
};

// Plans every id in order; the first error ends it and nothing is written.
std::expected<std::vector<Plan>, DomainError> apply(SharedDatabase& db,
                                                    const sync_secrets::OsSecrets& secrets,
                                                    const BulkEdit& edit,
                                                    const std::vector<std::string>& server_ids);

// Writes every plan (and the route, when the edit gives one) in one transaction, which the caller
// holds the lock for. Whether any route store changed a legacy jump host.
std::expected<bool, DomainError> write_all(database::Connection& c, const std::vector<Plan>& plans,
                                           const std::optional<std::vector<std::string>>& route);

// Puts every entry back as it was (failures ignored) and empties the list.
void restore(RestoreList& list);

// The error with its message "<name>: <message>", all else kept.
DomainError naming(std::string_view server_name, const DomainError& error);

struct Counts {
    std::size_t updated = 0;
    std::size_t managed = 0;
    bool operator==(const Counts&) const = default;
};

// The whole command after decoding and the lock gate, its audit event included; `worker` (the
// sync worker's control block, null without one) is nudged once the edit is committed.
std::expected<Counts, DomainError> run(SharedDatabase& db, sync_worker::Worker* worker,
                                       const std::vector<std::string>& server_ids,
                                       const BulkEdit& edit);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::servers::bulk_edit

template <>
struct klv::records::Schema<klv::commands::servers::bulk_edit::SshOptionsPatch> {
    using R = klv::commands::servers::bulk_edit::SshOptionsPatch;
    static constexpr std::string_view name = "SshOptionsPatch";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("compression", &R::compression), field("forward_agent", &R::forward_agent),
                   field("legacy_algorithms", &R::legacy_algorithms),
                   field("keepalive_secs", &R::keepalive_secs)};
};

template <>
struct klv::records::Schema<klv::commands::servers::bulk_edit::BulkEdit> {
    using R = klv::commands::servers::bulk_edit::BulkEdit;
    static constexpr std::string_view name = "BulkEdit";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("add_tags", &R::add_tags),
                                              field("remove_tags", &R::remove_tags),
                                              field("group_name", &R::group_name),
                                              field("environment", &R::environment),
                                              field("port", &R::port),
                                              field("username", &R::username),
                                              field("identity_id", &R::identity_id),
                                              field("route", &R::route),
                                              field("ssh_options", &R::ssh_options)};
};

template <>
struct klv::records::Schema<klv::commands::servers::bulk_edit::Counts> {
    using R = klv::commands::servers::bulk_edit::Counts;
    static constexpr std::string_view name = "BulkEditCounts";
    static constexpr auto fields =
        std::tuple{field("updated", &R::updated), field("managed", &R::managed)};
};

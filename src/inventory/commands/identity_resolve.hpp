#pragma once
// A server's effective login. A server may take its user name, authentication and key file from a
// reusable identity, and the fields it does not keep as its own from the defaults of its folder.
// These functions work that out whenever a server is saved, moved or rewritten because its
// identity or folder changed, and re-save the servers an identity change touches.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "inventory/identities.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/keyring/os_secrets.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::identities {

namespace rows = klv::identities;

// Identity passwords already read in one pass over many servers, by identity id, so that a
// rewrite of a thousand servers asks the keyring once per identity.
using SecretCache = std::map<std::string, std::string, std::less<>>;

// Completes `input` from its identity and its folder's defaults and gives the links to store:
// the links' own identity (not one inherited from the folder) and their known override names.
// Reads an identity's password into input.secret when `reload_secret` is set or when the server
// was not using that identity before. Takes the database lock itself; the keyring is read
// without it.
std::expected<rows::ServerLinks, DomainError> resolve(
    SharedDatabase& db, const sync_secrets::OsSecrets& secrets, models::ServerInput& input,
    const rows::ServerLinks& links, bool reload_secret, SecretCache* cache = nullptr);

// The editable profile of a stored server, without secret, route or time stamps.
models::ServerInput input_from(const models::Server& server);

// The server's name, or the id itself when no name can be read.
std::string server_name(SharedDatabase& db, std::string_view server_id);

// The normal form of a folder path given in `field`, or the validation error on that field.
std::expected<std::string, DomainError> folder_path(std::string_view field, std::string_view raw);

// The first edit refusal among these servers, each checked with the environment its links and
// folder defaults would give it.
std::expected<void, DomainError> require_rewritable(database::Connection& c,
                                                    const std::vector<std::string>& server_ids);

struct RewriteFailure {
    std::string server_id;
    std::string name;
    std::string message;

    bool operator==(const RewriteFailure&) const = default;
};

struct RewriteReport {
    std::vector<std::string> updated;
    std::vector<RewriteFailure> failed;

    bool operator==(const RewriteReport&) const = default;

    // "4 servers updated" or "4 servers updated, 1 not updated".
    static std::string summary(std::size_t updated, std::size_t failed);
    std::string summary() const { return summary(updated.size(), failed.size()); }
};

// Re-saves each server with the values its stored links give it now (identity, folder defaults,
// the identity's password). A server that fails is reported and the others go on; each one saved
// nudges `worker` (the sync worker's control block; null: none).
RewriteReport rewrite_servers(SharedDatabase& db, sync_worker::Worker* worker,
                              const std::vector<std::string>& server_ids);

// The proxy of the folder's effective default options, or nothing (also when the lookup fails).
std::optional<models::SshProxy> group_proxy(SharedDatabase& db, std::string_view folder);

}  // namespace klv::commands::identities

template <>
struct klv::records::Schema<klv::commands::identities::RewriteFailure> {
    using R = klv::commands::identities::RewriteFailure;
    static constexpr std::string_view name = "RewriteFailure";
    static constexpr auto fields = std::tuple{
        field("server_id", &R::server_id), field("name", &R::name), field("message", &R::message)};
};

template <>
struct klv::records::Schema<klv::commands::identities::RewriteReport> {
    using R = klv::commands::identities::RewriteReport;
    static constexpr std::string_view name = "RewriteReport";
    static constexpr auto fields =
        std::tuple{field("updated", &R::updated), field("failed", &R::failed)};
};

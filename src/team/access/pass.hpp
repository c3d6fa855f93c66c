#pragma once
// The member access pass: the team vaults synced for every organisation the member belongs to,
// summed up for the page and the sync worker. Member keys, access copies, granted servers and the
// administrator's work on servers join it later; their seams are declared here.
//
// Module klv_team_access (src/team/access/): the member access pass (`pass.hpp`:
// `team_access::team_pass` (memberships, one team sync, a rotation audited as `vault.rekey` "{n}
// vault(s)"), the seams `KeyGenerator` and `ScriptRunner`, the records `TeamPassSummary` (thirteen
// keys) and `WorkOutcome` (seven keys, absent values null)); `SshRunner` (`runner.hpp`: script mode
// over the server's route, 300 s, a cancel flag nobody raises); the administrator's work pass
// (`work.hpp`: `run_admin_work` (pending then revoking grants of administered organisations; the
// service's mode and level must equal the sealed grant item's before any lease; a provision takes
// the item only from the inventory vault, a revocation also from the member's access vault),
// `WorkOutcome::skipped`, `service_grants` (every grant of an organisation), `script_error`,
// `retire_grant_items`, `tombstone`, `work_detail`); member keys (`keygen.hpp`: `SshKeygen` over
// `ssh-keygen` without a shell, its files removed; `member_keys.hpp`: `key_record`,
// `org_key_mappings`, `generate_member_key` (ssh-keygen before the lock is taken),
// `choose_member_key` (a stored key whose file is gone and was never pushed sealed is replaced),
// `publish_member_key`); the members' access copies (`inventory.hpp`, `team_inventory::`:
// `live_server`, `removed_from_inventory`, `shareable_ssh_options`, `reconcile_access_copies` (a
// copy only for a grant the service holds for that vault's member on that server and the
// inventory's sealed grant item vouches for)); the inventory as local profiles feed it
// (`inventory.hpp`: `org_server_from`, `comparable_host` (brackets and final dots in either order),
// `LinkMismatch`, `link_mismatch`, `propagate_edit` (a linked profile's edit into every entry this
// device writes, keys read again only for a new address, an unreadable key store a warning that
// writes nothing, one nudge) and `install()`, which start-up calls); granted servers as local rows
// (`materialize.hpp`: `materialize` (nothing written for an unchanged grant), `MaterializeResult`,
// `shared_ssh_options`, `trust_shared_host_keys`); the vault steps of asking for access and saving
// a grant (`writes.hpp`: `record_request`, `withdraw_request`, `key_verified`,
// `grant_inventory_vault`, `inventory_servers`, `inventory_server`, `member_access_vault`,
// `write_grant`, `retire_refused_grant`); the pass itself (`team_pass`: memberships, team sync,
// member keys, access copies, a second sync after writes, materialisation, admin work, a third sync
// after a revoke); the grant form (`grants.hpp`: `GrantInput`, `validate_grant_input` (UUIDs, user
// name, mode and level, just in time, catalogue capabilities, in that order),
// `needs_verified_key`); the archive choice of a revocation (`revoke.hpp`: `set_archive_choice`, on
// the grant's inventory item only when it differs).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "team/sync/session.hpp"

namespace klv::team_access {

// A key pair as made: the private key file's whole text and the public key line, trimmed.
struct GeneratedKey {
    std::string private_key;
    std::string public_key;
};

// Makes this device's member SSH key pair for an organisation, in a folder of its own.
class KeyGenerator {
  public:
    virtual ~KeyGenerator() = default;
    virtual Result<GeneratedKey> generate(const std::filesystem::path& folder,
                                          std::string_view comment) const = 0;
};

// Runs the server access script on an organisation server: its output, or an error when the run
// could not be carried out at all.
class ScriptRunner {
  public:
    virtual ~ScriptRunner() = default;
    virtual Result<models::CommandOutput> run(const models::Server& server,
                                              std::string_view script) const = 0;
};

// The administrator's work on one grant.
struct WorkOutcome {
    std::string org_id;
    std::string grant_id;
    std::string op;       // "provision" or "revoke"
    std::string outcome;  // "ok", "failed" or "skipped"
    std::optional<std::string> code;
    std::vector<std::string> warnings;
    std::optional<std::string> message;
    bool operator==(const WorkOutcome&) const = default;

    // The outcome with that code; it stays "skipped".
    static WorkOutcome skipped(WorkOutcome outcome, std::string code);
};

struct TeamPassSummary {
    std::uint64_t vaults = 0;
    std::uint64_t pulled = 0;
    std::uint64_t pushed = 0;
    std::uint64_t failures = 0;
    std::uint64_t sealed = 0;
    std::uint64_t rekeyed = 0;
    std::vector<std::string> errors;
    std::vector<std::string> key_alerts;
    // People whose account key waits for this device's user to verify it.
    std::vector<std::string> unverified;
    std::uint64_t managed_servers = 0;
    std::vector<std::string> removed_servers;
    std::vector<std::string> stopped_tunnels;  // the caller stops them
    bool access_changed = false;
    std::vector<WorkOutcome> work;
    bool operator==(const TeamPassSummary&) const = default;
};

// Memberships, then one team sync of them; a rotation audited as "vault.rekey" "{n} vault(s)".
team_sync::TeamResult<TeamPassSummary> team_pass(team_sync::TeamSession& session,
                                                 const std::filesystem::path& keys_folder,
                                                 const KeyGenerator& keys,
                                                 const ScriptRunner& runner);

}  // namespace klv::team_access

template <>
struct klv::records::Schema<klv::team_access::WorkOutcome> {
    using R = klv::team_access::WorkOutcome;
    static constexpr std::string_view name = "WorkOutcome";
    static constexpr auto fields = std::tuple{field("org_id", &R::org_id, kRequired),
                                              field("grant_id", &R::grant_id, kRequired),
                                              field("op", &R::op, kRequired),
                                              field("outcome", &R::outcome, kRequired),
                                              field("code", &R::code),
                                              field("warnings", &R::warnings),
                                              field("message", &R::message)};
};

template <>
struct klv::records::Schema<klv::team_access::TeamPassSummary> {
    using R = klv::team_access::TeamPassSummary;
    static constexpr std::string_view name = "TeamPassSummary";
    static constexpr auto fields = std::tuple{field("vaults", &R::vaults),
                                              field("pulled", &R::pulled),
                                              field("pushed", &R::pushed),
                                              field("failures", &R::failures),
                                              field("sealed", &R::sealed),
                                              field("rekeyed", &R::rekeyed),
                                              field("errors", &R::errors),
                                              field("key_alerts", &R::key_alerts),
                                              field("unverified", &R::unverified),
                                              field("managed_servers", &R::managed_servers),
                                              field("removed_servers", &R::removed_servers),
                                              field("stopped_tunnels", &R::stopped_tunnels),
                                              field("access_changed", &R::access_changed),
                                              field("work", &R::work)};
};

#pragma once
// The member access pass: the team vaults synced for every organisation the member belongs to,
// summed up for the page and the sync worker. Member keys, access copies, granted servers and the
// administrator's work on servers join it later; their seams are declared here.
//
// Module klv_team_access (src/team/access/): the member access pass (`pass.hpp`); `SshRunner`
// (`runner.hpp`); the administrator's work pass (`work.hpp`); member keys (`keygen.hpp`,
// `member_keys.hpp`); the members' access copies (`inventory.hpp`); the inventory as local profiles
// feed it (`inventory.hpp`); granted servers as local rows (`materialize.hpp`); the vault steps of
// asking for access and saving a grant (`writes.hpp`); the pass itself (`team_pass`: memberships,
// team sync, member keys, access copies, a second sync after writes, materialisation, admin work, a
// third sync after a revoke); the grant form (`grants.hpp`); the archive choice of a revocation
// (`revoke.hpp`).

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

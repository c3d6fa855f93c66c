// The host-key commands: an operator reads a machine's current key fingerprints, trusts the ones
// he checked, or removes what the store trusts, for a server and for each bastion of its route.
// Without them nothing outside a test could ever pass require_trusted_host_identity.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/host_identity_check.hpp"
#include "inventory/commands/host_scan.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"
#include "inventory/host_identity/target.hpp"
#include "ssh/route_proxy.hpp"
#include "store/rows/servers.hpp"

namespace klv::commands::host_identity {
namespace {
namespace hi = klv::host_identity;
using Json = nlohmann::ordered_json;
using audit_log::AuditAction;
using audit_log::AuditEvent;

constexpr std::string_view kNoSuchHop = "this server's route has no such hop";
constexpr std::string_view kNoMatch =
    "none of these fingerprints matches the host's current keys; inspect it again";

// One machine of a server's connection and the names its keys are kept under.
struct Subject {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::optional<models::SshProxy> proxy;
    std::size_t hops_before = 0;
    std::string name;          // the known_hosts name as it is reached
    std::string removed_name;  // its entry in the removed-keys file
    std::string audit_target;  // its route target
};

struct Key {
    std::string type;
    std::string key;
};

std::expected<Subject, DomainError> subject_of(const models::Server& server,
                                               std::optional<std::uint32_t> hop) {
    const models::Server* machine = &server;
    std::size_t before = server.route.size();
    std::optional<models::SshProxy> proxy = server.ssh_options.proxy;
    if (hop) {
        if (*hop >= server.route.size())
            return std::unexpected(DomainError::validation("hop", kNoSuchHop));
        machine = &server.route[*hop].server;
        before = *hop;
        // The first bastion is reached through the server's proxy, else through its own.
        if (!proxy) proxy = machine->ssh_options.proxy;
    }
    std::vector<hi::Endpoint> hops;
    for (std::size_t i = 0; i < before; ++i)
        hops.push_back({server.route[i].server.host, server.route[i].server.port});
    Subject s;
    s.host = machine->host;
    s.port = machine->port;
    s.user = machine->username;
    s.proxy = std::move(proxy);
    s.hops_before = before;
    s.name = hi::reached_name(s.host, s.port, std::span<const hi::Endpoint>(hops));
    s.audit_target = hi::route_target(s.host, s.port);
    s.removed_name = hops.empty() ? s.audit_target : s.name;
    return s;
}

std::expected<std::vector<Key>, DomainError> scan(const Subject& s, const models::Server& server) {
    // Names from imports or sync must not reach a command line as options.
    if (auto why = hi::validate_target(s.host, s.port, s.user))
        return std::unexpected(DomainError::validation("host", *why));
    if (auto safe = database::validate_connection_target(s.host, s.user); !safe)
        return std::unexpected(DomainError::validation("host", safe.error().message()));
    ScanTarget target{s.host, s.port, s.user, s.proxy, std::nullopt};
    if (s.hops_before > 0) {
        // A machine behind bastions is reached through the hops before it, which must be
        // trusted first; its key is kept under the name it is reached as.
        KLV_TRY(require_trusted_hops(server, s.hops_before));
        const ssh_manager::Route before(server.route.begin(),
                                        server.route.begin() + static_cast<long>(s.hops_before));
        auto command = route::hop_command(before, before.size() - 1, s.host, s.port, false,
                                          server.ssh_options.proxy);
        if (!command) return std::unexpected(DomainError::remote(command.error().display()));
        target.proxy.reset();
        target.proxy_command = std::move(*command);
        target.reached_name = s.name;
    }
    const auto lines = KLV_TRY(connect_server::remote_err(scan_host_keys(target)));
    std::vector<Key> keys;
    for (const auto& line : lines) {
        const auto a = line.find(' ');
        const auto b = line.find(' ', a + 1);
        keys.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return keys;
}

bool is_stored(const Key& k, const std::vector<hi::TrustedLine>& stored) {
    return std::any_of(stored.begin(), stored.end(),
                       [&](const auto& line) { return line.type == k.type && line.key == k.key; });
}

Json report(const Subject& s, const std::vector<Key>& listed,
            const std::vector<hi::TrustedLine>& stored, bool removed) {
    Json keys = Json::array();
    bool any_trusted = false;
    for (const auto& k : listed) {
        const bool trusted = is_stored(k, stored);
        any_trusted = any_trusted || trusted;
        Json key;
        key["type"] = k.type;
        key["fingerprint"] = hi::fingerprint(k.key).value_or("");
        key["trusted"] = trusted;
        keys.push_back(std::move(key));
    }
    Json out;
    out["target"] = s.name;
    out["host"] = s.host;
    out["port"] = s.port;
    out["keys"] = std::move(keys);
    out["status"] = any_trusted       ? "trusted"
                    : !stored.empty() ? "changed"
                    : removed         ? "removed"
                                      : "unknown";
    return out;
}

std::expected<Json, DomainError> internal_or(Result<Json> r) {
    if (!r) return std::unexpected(DomainError::internal(r.error()));
    return std::move(*r);
}

// The report of the subject against the store as it is now.
Result<Json> compare(const Subject& s, const std::vector<Key>& listed) {
    const auto store = KLV_TRY(hi::store());
    const auto stored = KLV_TRY(store.lines_for(s.name));
    const bool removed = KLV_TRY(store.is_removed(s.removed_name));
    return report(s, listed, stored, removed);
}

std::expected<Json, DomainError> inspect(AppState& state, const std::string& server_id,
                                         std::optional<std::uint32_t> hop) {
    KLV_TRY(require_unlocked(state));
    const auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, {"protocols.ssh"}, connect_server::GrantCapability::terminal));
    const auto subject = KLV_TRY(subject_of(server, hop));
    const auto keys = KLV_TRY(scan(subject, server));
    return internal_or(compare(subject, keys));
}

std::expected<Json, DomainError> trust(AppState& state, const std::string& server_id,
                                       std::optional<std::uint32_t> hop,
                                       const std::vector<std::string>& fingerprints) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event(AuditAction::kHostKeyTrust);
    event.server_id = server_id;
    auto body = [&]() -> std::expected<Json, DomainError> {
        const auto server = KLV_TRY(connect_server::connect_server(
            state, server_id, {"protocols.ssh"}, connect_server::GrantCapability::terminal));
        const auto subject = KLV_TRY(subject_of(server, hop));
        event.target = subject.audit_target;
        const auto scanned = KLV_TRY(scan(subject, server));
        // Only a key the operator saw is ever trusted.
        std::vector<Key> chosen;
        std::vector<std::string> prints;
        for (const auto& k : scanned) {
            const auto print = hi::fingerprint(k.key).value_or("");
            if (std::find(fingerprints.begin(), fingerprints.end(), print) != fingerprints.end()) {
                chosen.push_back(k);
                prints.push_back(print);
            }
        }
        if (chosen.empty())
            return std::unexpected(DomainError::validation("fingerprints", kNoMatch));
        {
            std::lock_guard lock(hi::known_hosts_mutation_lock());
            auto store = hi::store();
            if (!store) return std::unexpected(DomainError::internal(store.error()));
            auto stored = store->lines_for(subject.name);
            if (!stored) return std::unexpected(DomainError::internal(stored.error()));
            std::vector<hi::TrustedLine> keep;
            for (const auto& k : chosen)
                keep.push_back({"", k.type, k.key});
            const auto is_kept = [&](const hi::TrustedLine& line) {
                return std::any_of(keep.begin(), keep.end(), [&](const auto& k) {
                    return k.type == line.type && k.key == line.key;
                });
            };
            if (!std::all_of(stored->begin(), stored->end(), is_kept)) {
                event.action = AuditAction::kHostKeyReplace;
                auto dropped = store->drop_name(subject.name, keep);
                if (!dropped) return std::unexpected(DomainError::internal(dropped.error()));
            }
            std::vector<std::string> add;
            for (const auto& k : chosen) {
                const bool present =
                    std::any_of(stored->begin(), stored->end(),
                                [&](const auto& l) { return l.type == k.type && l.key == k.key; });
                if (!present) add.push_back(subject.name + " " + k.type + " " + k.key);
            }
            if (auto st = store->append_trusted(add); !st)
                return std::unexpected(DomainError::internal(st.error()));
            if (auto st = store->unmark_removed(subject.removed_name); !st)
                return std::unexpected(DomainError::internal(st.error()));
        }
        event.detail = fmt::format("{} key(s): {}", chosen.size(), fmt::join(prints, ", "));
        return internal_or(compare(subject, scanned));
    };
    auto result = body();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<Json, DomainError> remove(AppState& state, const std::string& server_id,
                                        std::optional<std::uint32_t> hop) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event(AuditAction::kHostKeyRemove);
    event.server_id = server_id;
    auto body = [&]() -> std::expected<Json, DomainError> {
        const auto server = KLV_TRY(connect_server::load_server(state, server_id));
        const auto subject = KLV_TRY(subject_of(server, hop));
        event.target = subject.audit_target;
        std::vector<Key> removed;
        {
            std::lock_guard lock(hi::known_hosts_mutation_lock());
            auto store = hi::store();
            if (!store) return std::unexpected(DomainError::internal(store.error()));
            auto dropped = store->drop_name(subject.name);
            if (!dropped) return std::unexpected(DomainError::internal(dropped.error()));
            for (const auto& line : *dropped)
                removed.push_back({line.type, line.key});
            if (auto st = store->mark_removed(subject.removed_name); !st)
                return std::unexpected(DomainError::internal(st.error()));
        }
        event.detail = fmt::format("{} key(s) removed", removed.size());
        return report(subject, removed, {}, true);
    };
    auto result = body();
    return audit_log::observe(std::move(event), std::move(result));
}

// "Cannot connect to [10.0.0.5]:2222: the connection was refused", from the scan's failure
// "no host key was received from [10.0.0.5]:2222: <cause>".
std::string unreachable_text(const std::string& name, const std::string& scan_failure) {
    const std::string prefix = fmt::format("no host key was received from {}: ", name);
    if (scan_failure.rfind(prefix, 0) == 0)
        return fmt::format("Cannot connect to {}: {}", name, scan_failure.substr(prefix.size()));
    return fmt::format("Cannot connect to {}: {}", name, scan_failure);
}

}  // namespace

std::expected<void, DomainError> require_current_host_identity(const models::Server& server) {
    const auto trusted = require_trusted_host_identity(server);
    if (!trusted) {
        const auto& context = trusted.error().context();
        const auto field = context.find("field");
        if (field == context.end() || field->second != "host_identity") return trusted;
    }
    for (std::size_t i = 0; i <= server.route.size(); ++i) {
        const bool is_server = i == server.route.size();
        const auto subject =
            KLV_TRY(subject_of(server, is_server ? std::nullopt : std::optional<std::uint32_t>(i)));
        auto store = hi::store();
        if (!store) return std::unexpected(DomainError::internal(store.error()));
        auto stored = store->lines_for(subject.name);
        if (!stored) return std::unexpected(DomainError::internal(stored.error()));
        auto keys = scan(subject, server);
        if (stored->empty()) {
            // Nothing to review when the machine does not answer: say why it cannot be reached.
            if (!keys && keys.error().code() == "remote.operation_failed")
                return std::unexpected(
                    DomainError::remote(unreachable_text(subject.name, keys.error().message())));
            if (!keys) return std::unexpected(keys.error());
            return trusted;
        }
        // Unreachable, or refused before a key was seen: ssh reports that in the terminal.
        if (!keys) return {};
        if (std::any_of(keys->begin(), keys->end(),
                        [&](const Key& k) { return is_stored(k, *stored); }))
            continue;
        if (is_server)
            return std::unexpected(DomainError::validation("host_identity", kChangedServerMessage));
        return std::unexpected(DomainError::validation(
            "host_identity",
            fmt::format(fmt::runtime(kChangedBastionFormat), server.route[i].server.name, i + 1)));
    }
    return trusted;
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking("ssh_host_identity_inspect",
                       [](AppState& state, Arg<"server_id", std::string> id) {
                           return inspect(state, *id, std::nullopt);
                       });
    table.add_blocking("ssh_host_identity_trust",
                       [](AppState& state, Arg<"server_id", std::string> id,
                          Arg<"fingerprints", std::vector<std::string>> fingerprints) {
                           return trust(state, *id, std::nullopt, *fingerprints);
                       });
    table.add("ssh_host_identity_remove", [](AppState& state, Arg<"server_id", std::string> id) {
        return remove(state, *id, std::nullopt);
    });
    table.add_blocking("ssh_route_hop_identity_inspect",
                       [](AppState& state, Arg<"server_id", std::string> id,
                          Arg<"hop", std::uint32_t> hop) { return inspect(state, *id, *hop); });
    table.add_blocking(
        "ssh_route_hop_identity_trust",
        [](AppState& state, Arg<"server_id", std::string> id, Arg<"hop", std::uint32_t> hop,
           Arg<"fingerprints", std::vector<std::string>> fingerprints) {
            return trust(state, *id, *hop, *fingerprints);
        });
    table.add("ssh_route_hop_identity_remove",
              [](AppState& state, Arg<"server_id", std::string> id, Arg<"hop", std::uint32_t> hop) {
                  return remove(state, *id, *hop);
              });
}

}  // namespace klv::commands::host_identity

// kelvantrim add: saves a new SSH server from a terminal through the same save as the window's
// server form, so that validation, folder defaults, policy, sync marking and the audit event are
// the application's own. A bastion given with --jump is checked first and stored as the
// server's one-hop route afterwards. Passwords are never taken here.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "audit_log/outcome.hpp"
#include "audit_log/store.hpp"
#include "base/utf8.hpp"
#include "cli/cli.hpp"
#include "inventory/commands/route_commands.hpp"
#include "inventory/commands/server_commands.hpp"
#include "inventory/route.hpp"
#include "models/text_rules.hpp"
#include "policy/effective.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"

namespace klv::cli {
namespace {
namespace fs = std::filesystem;

std::string trimmed(std::string_view text) {
    return std::string(models::text::trim(text));
}

// The key file as an absolute path, checked before the database is touched.
std::expected<std::string, std::string> key_file(const std::string& typed) {
    const std::string expanded = database::expand_home_in_key_path(typed);
    if (expanded.empty())
        return std::unexpected(fmt::format("--key {}: cannot make an empty path absolute", typed));
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(expanded), ec);
    if (ec) return std::unexpected(fmt::format("--key {}: {}", typed, ec.message()));
    // "." parts and doubled separators go; ".." stays, as the path was given.
    fs::path clean;
    for (const auto& part : absolute) {
        if (part == "." || part.empty()) continue;
        clean /= part;
    }
    struct stat info {};
    if (::stat(clean.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("--key {}: no such file", typed));
    std::string text = clean.string();
    if (!utf8::is_valid(text))
        return std::unexpected(fmt::format("--key {}: the path is not valid text", typed));
    return text;
}

// The name ssh itself would sign in with when none is given: this account's login name.
std::string local_login_name() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return entry->pw_name;
    return {};
}

}  // namespace

void record_audit(SharedDatabase& database, const audit_log::AuditEvent& event) {
    auto c = database.lock();
    auto stored = audit_log::store::store_row(*c, audit_log::sanitize(event));
    if (!stored) {
        print_error("could not write the audit log: " + stored.error().display());
        return;
    }
    audit_log::chain::refresh_head(*c);
}

std::expected<void, DomainError> check_bastion(database::Connection& c,
                                               std::string_view bastion_id) {
    // A bastion an organisation granted is refused: it may reach only what the grant allows.
    auto hops = route::resolve(c, std::vector<std::string>{std::string(bastion_id)}, false);
    if (!hops) return std::unexpected(DomainError::validation("jump", hops.error().display()));
    for (std::size_t i = 0; i < hops->size(); ++i) {
        const auto& hop = (*hops)[i];
        if (auto valid = route::validate_hop(hop.server, i); !valid)
            return std::unexpected(DomainError::validation("jump", valid.error().display()));
        if (auto allowed = policy::require_server_access(c, hop.server, {}); !allowed)
            return std::unexpected(std::move(allowed.error()));
    }
    return {};
}

CommandResult add(const AddArgs& args) {
    std::optional<std::string> key;
    if (args.key) {
        auto checked = key_file(*args.key);
        if (!checked) return std::unexpected(checked.error());
        key = std::move(*checked);
    }
    auto opened = open_database();
    if (!opened) return std::unexpected(opened.error());
    SharedDatabase& db = **opened;

    identities::ServerLinksInput links;
    if (args.user) links.overrides.push_back("username");
    if (args.port) links.overrides.push_back("port");
    if (args.user || args.key) links.overrides.push_back("identity");

    models::ServerInput input;
    input.name = trimmed(args.name);
    input.host = trimmed(args.host);
    // Without --user the server signs in as ssh would, with this account's name; folder
    // defaults and identities still replace it, since the name is not kept as the server's own.
    input.username = args.user ? trimmed(*args.user) : local_login_name();
    input.port = args.port.value_or(22);
    input.protocols = {"ssh"};
    input.auth_type = "key";
    input.private_key_path = key;
    input.tags = tag_list(args.tags);
    input.group_name = args.group;
    input.environment = "dev";

    std::optional<std::string> bastion_id;
    {
        auto c = db.lock();
        auto servers = database::list_servers(*c);
        if (!servers) return std::unexpected(servers.error().display());
        const std::string folded = lower(input.name);
        for (const auto& server : *servers)
            if (lower(server.name) == folded)
                return std::unexpected(
                    fmt::format("a server named \"{}\" already exists", server.name));
        if (args.jump) {
            auto bastion = find_server(*servers, *args.jump);
            if (!bastion) return std::unexpected(bastion.error());
            bastion_id = bastion->id;
        }
    }
    if (bastion_id) {
        std::expected<void, DomainError> checked;
        {
            auto c = db.lock();
            checked = check_bastion(*c, *bastion_id);
        }
        if (!checked) {
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kServerRouteSave)
                             .with_target(input.name)
                             .with_detail("command line");
            record_audit(db, audit_log::with_result(std::move(event), checked));
            return std::unexpected("--jump: " + checked.error().message());
        }
    }

    auto [event, saved] = commands::servers::save_server(db, nullptr, input, links);
    event.detail = "command line";
    record_audit(db, audit_log::with_result(std::move(event), saved));
    if (!saved) return std::unexpected(saved.error().message());

    if (bastion_id) {
        std::optional<audit_log::AuditEvent> completed;
        std::optional<std::string> refused;
        {
            auto c = db.lock();
            auto [route_event, routed] = commands::routes::save_route(
                *c, *saved, std::vector<std::string>{*bastion_id}, true);
            if (!routed) refused = routed.error().message();
            completed = audit_log::with_result(std::move(route_event), routed);
        }
        record_audit(db, *completed);
        if (refused)
            return std::unexpected(
                fmt::format("{} was saved without its bastion: {}. Set its route in Kelvantrim.",
                            input.name, *refused));
    }

    std::optional<models::Server> profile;
    {
        auto c = db.lock();
        if (auto loaded = database::load_profile(*c, *saved); loaded && *loaded)
            profile = std::move(**loaded);
    }
    if (profile)
        (void)write_stdout(fmt::format("Saved {} ({}).\n", profile->name, target_text(*profile)));
    else
        (void)write_stdout(fmt::format("Saved {}.\n", input.name));
    return kExitOk;
}

}  // namespace klv::cli

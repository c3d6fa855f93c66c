#include "ssh/askpass_env.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "inventory/host_identity/names.hpp"
#include "ssh/askpass_client.hpp"
#include "ssh/password_prompt.hpp"

extern char** environ;

namespace klv::ssh_manager {
namespace {

struct ExecutableOverride {
    std::mutex mutex;
    std::optional<std::string> program;
};

ExecutableOverride& executable_override() {
    static ExecutableOverride o;
    return o;
}

Result<std::string> askpass_executable() {
    {
        auto& o = executable_override();
        std::lock_guard lock(o.mutex);
        if (o.program) return *o.program;
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(
            fmt::format("cannot locate Kelvantrim for the askpass helper: {}", ec.message()));
    return path.string();
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    return env;
}

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
    env.push_back(fmt::format("{}={}", name, value));
}

bool has_var(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (name_of(e) == name) return true;
    return false;
}

std::string missing_password(std::string_view name) {
    return fmt::format("No stored password for {}; save it in the server profile", name);
}

// The stored password of a password profile, or nothing when none is kept. Keyring and manager
// failures are the run's error.
Result<std::optional<vault_crypto::SecretString>> stored_password(
    const models::Server& profile, const external_secrets::CredentialRefLookup& lookup) {
    static const external_secrets::CredentialRefLookup kOwnReference =
        [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
    return external_secrets::server_password(profile, lookup ? lookup : kOwnReference);
}

}  // namespace

std::string prompt_asker(const models::Server& profile, const Route& before) {
    if (before.empty()) return profile.username + "@" + profile.host;
    return profile.username + "@" + host_identity::reached_name(profile.host, profile.port, before);
}

Result<auth_prompt::AuthGuard> apply_auth_env_via(
    SshCommand& command, const models::Server& server, const Route& route, bool unattended,
    const external_secrets::CredentialRefLookup& lookup) {
    const auto version = openssh_client_version();
    // An unknown version means ssh was not found; the run fails on its own then.
    const bool takes_require = !version || *version >= kAskpassRequireVersion;
    const auto program = KLV_TRY(askpass_executable());

    std::vector<password_prompt::StoredPassword> stored;
    auto collect = [&](const models::Server& profile, const Route& before) -> Status {
        auto password = KLV_TRY(stored_password(profile, lookup));
        if (!password) {
            if (unattended) return fail(missing_password(profile.name));
            return {};
        }
        stored.push_back(
            password_prompt::StoredPassword{prompt_asker(profile, before), std::move(*password)});
        return {};
    };
    if (server.auth_type == "password") KLV_TRY(collect(server, route));
    for (std::size_t i = 0; i < route.size(); ++i) {
        if (models::RouteHop::auth(route[i]).kind != models::HopAuth::Kind::password) continue;
        KLV_TRY(collect(route[i].server, Route(route.begin(), route.begin() + i)));
        break;  // a route has at most one password hop
    }

    auto routing = std::make_shared<password_prompt::StoredPasswordRouting>(
        std::move(stored),
        password_prompt::RunIdentity{
            server.id.empty() ? std::nullopt : std::optional<std::string>(server.id),
            server.name.empty() ? std::nullopt : std::optional<std::string>(server.name)},
        unattended);
    auto guard = KLV_TRY(auth_prompt::AuthGuard::start(
        [routing](const auth_prompt::Request& request) { return routing->answer(request); }));
    guard.set_on_release([routing] { auth_prompt::withdraw(routing->run()); });

    auto env = command.env ? std::move(*command.env) : current_environment();
    set_var(env, kAskpassVar, program);
    if (takes_require) {
        set_var(env, kAskpassRequireVar, "force");
    } else {
        std::erase_if(env, [](const std::string& e) { return name_of(e) == kAskpassRequireVar; });
        if (!has_var(env, "DISPLAY")) set_var(env, "DISPLAY", ":0");
        // Older ssh reads a terminal when it has one, whatever SSH_ASKPASS says.
        command.new_session = true;
    }
    set_var(env, askpass::kEndpointVar, guard.endpoint());
    set_var(env, askpass::kTokenVar, guard.token());
    command.env = std::move(env);
    return guard;
}

Result<auth_prompt::AuthGuard> apply_local_auth_env(SshCommand& command) {
    return apply_auth_env_via(command, models::Server{}, Route{});
}

Result<PromptedChild> spawn_with_prompts(SshCommand prepared, const models::Server& server,
                                         bool unattended,
                                         const external_secrets::CredentialRefLookup& lookup) {
    auto guard = KLV_TRY(apply_auth_env_via(prepared, server, server.route, unattended, lookup));
    std::vector<std::string> argv;
    argv.reserve(prepared.args.size() + 1);
    argv.push_back(prepared.program);
    argv.insert(argv.end(), prepared.args.begin(), prepared.args.end());
    auto child = KLV_TRY(spawn_piped(argv, std::move(prepared.env), prepared.new_session));
    return PromptedChild{std::move(child), std::move(guard)};
}

bool keyboard_interactive_names_host(const Version& version) {
    // From 8.4 ssh puts "(user@host)" in front of keyboard-interactive prompts.
    return version >= Version{8, 4};
}

Result<std::optional<InteractivePassword>> interactive_password(
    const models::Server& server, const external_secrets::CredentialRefLookup& lookup) {
    if (server.auth_type == "password") {
        auto password = KLV_TRY(stored_password(server, lookup));
        if (!password) return std::nullopt;
        return InteractivePassword{std::move(*password), std::nullopt};
    }
    const Route& route = server.route;
    for (std::size_t i = 0; i < route.size(); ++i) {
        if (models::RouteHop::auth(route[i]).kind != models::HopAuth::Kind::password) continue;
        const models::Server& hop = route[i].server;
        auto password = KLV_TRY(stored_password(hop, lookup));
        if (!password) return std::nullopt;
        // The password method names the asking account in every supported version, so the
        // terminal can tell the bastion's prompt from the target's.
        std::vector<std::string> targets{
            prompt_asker(hop, Route(route.begin(), route.begin() + i))};
        return InteractivePassword{std::move(*password), std::move(targets)};
    }
    return std::nullopt;
}

namespace testing {
void set_askpass_executable(std::optional<std::string> program) {
    auto& o = executable_override();
    std::lock_guard lock(o.mutex);
    o.program = std::move(program);
}
}  // namespace testing

}  // namespace klv::ssh_manager
